// A manager with one download for the disk-side tests: payloads of deterministic bytes, a v1
// metainfo builder, and a writer that feeds every block of a torrent through the content in
// random order, accepting each piece once its last block is in.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/kickstrt.h"
#include "BASE/manager.h"
#include "BASE/storage.h"
#include "runtime/bitfield.h"
#include "runtime/sha1.h"
#include "tests/support/sockets.h"
#include "tests/support/support.h"

namespace engine_test {

inline std::string BStr(const std::string &text) { return std::to_string(text.size()) + ":" + text; }
inline std::string BInt(int64_t value) { return "i" + std::to_string(value) + "e"; }

// Deterministic bytes of one file, different for every seed.
inline std::string Bytes(int64_t count, uint32_t seed) {
  std::string data(static_cast<size_t>(count), '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (int64_t i = 0; i < count; i++) {
    state = state * 1103515245u + 12345u;
    data[static_cast<size_t>(i)] = static_cast<char>(state >> 16);
  }
  return data;
}

inline std::string Sha1(const std::string &data) {
  SHA1Struct *context = nullptr;
  SHA1_Create(&context);
  SHA1_Update(context, data.data(), static_cast<int64_t>(data.size()));
  SHA1_Final(context);
  uint8_t digest[20];
  SHA1_GetDigest(context, digest, sizeof(digest));
  SHA1_Destroy(&context);
  return std::string(reinterpret_cast<char *>(digest), 20);
}

struct PayloadFile {
  std::string Path;  // relative, '/'-separated
  std::string Data;
};

// The info dictionary's "pieces" over the files laid end to end.
inline std::string PieceHashes(const std::vector<PayloadFile> &files, int64_t pieceLength) {
  std::string all;
  for (const auto &file : files) all += file.Data;
  std::string hashes;
  for (size_t at = 0; at < all.size(); at += static_cast<size_t>(pieceLength)) {
    hashes += Sha1(all.substr(at, static_cast<size_t>(pieceLength)));
  }
  return hashes;
}

// A v1 metainfo: one file gives a single-file torrent named by its path, several a folder.
inline std::string MakeTorrent(const std::string &name, const std::vector<PayloadFile> &files, int64_t pieceLength,
                               const std::string &announce = "http://127.0.0.1:6969/announce") {
  std::string info = "d";
  if (files.size() == 1) {
    info += BStr("length") + BInt(static_cast<int64_t>(files[0].Data.size()));
  } else {
    info += BStr("files") + "l";
    for (const auto &file : files) {
      info += "d" + BStr("length") + BInt(static_cast<int64_t>(file.Data.size())) + BStr("path") + "l";
      size_t start = 0;
      for (;;) {
        size_t slash = file.Path.find('/', start);
        info += BStr(file.Path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      info += "ee";
    }
    info += "e";
  }
  info += BStr("name") + BStr(name) + BStr("piece length") + BInt(pieceLength) + BStr("pieces") +
          BStr(PieceHashes(files, pieceLength)) + "e";
  return "d" + BStr("announce") + BStr(announce) + BStr("info") + info + "e";
}

// Paths are UTF-8, as the program's are (a narrow name is the system's code page on Windows).
inline std::filesystem::path Utf8Path(const std::string &path) {
  return std::filesystem::path(reinterpret_cast<const char8_t *>(path.c_str()));
}

inline void WriteFile(const std::string &path, const std::string &data) {
  std::error_code ignored;
  std::filesystem::create_directories(Utf8Path(path.substr(0, path.rfind('/'))), ignored);
  std::ofstream out(Utf8Path(path), std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(Utf8Path(path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string &path) {
  std::error_code ignored;
  return std::filesystem::exists(Utf8Path(path), ignored);
}

struct CacheMode {
  const char *Name;
  uint32_t Bytes;  // 0: off
  int WriteBack;
};

// One manager and one download, alerts on; the resume folder lies inside the test's folder.
struct Engine {
  explicit Engine(const std::string &folder, CacheMode mode = {"off", 0, 0}) {
    Alert_Init();
    Manager_Create(&Manager);
    Manager_GetStorage(Manager, &Storage);
    Manager_GetCache(Manager, &Cache);
    Manager_GetKickstart(Manager, &Kick);
    Storage_SetExtension(Storage, ".partial");
    Cache_SetWriteBack(Cache, mode.WriteBack);
    if (mode.Bytes > 0) Cache_SetBufferSize(Cache, mode.Bytes);
    Kickstart_SetPath(Kick, (folder + "/resume").c_str());
    Kickstart_SetFlags(Kick, kKickstartPerDownload);
    Manager_AddMember(Manager, &Member);
    Manager_GetMemberBase(Manager, Member, &Base);
    Base_GetContent(Base, &Content);
    Content_GetFileList(Content, &List);
  }
  ~Engine() {
    Manager_RemoveMember(Manager, Member);
    Manager_ReleaseMember(Manager, &Member);
    Manager_Destroy(&Manager);
    Alert_Free();
  }
  // Reads the metainfo file and sets the output folder; 1 when the content accepted it.
  int Open(const std::string &torrentPath, const std::string &outputFolder) {
    Content_SetSource(Content, kContentSourceFile, torrentPath.c_str());
    if (!Content_Initialize(Content)) return 0;
    Content_SetOutputPath(Content, outputFolder.c_str());
    return 1;
  }
  int32_t PieceCount() {
    int32_t count = 0;
    Content_GetPieceCount(Content, &count);
    return count;
  }
  int32_t PieceLength() {
    int32_t length = 0;
    Content_GetPieceLength(Content, &length);
    return length;
  }
  std::vector<int> HavePieces() {
    std::vector<int> pieces;
    for (int32_t piece = 0; piece < PieceCount(); piece++) {
      if (Content_HasPiece(Content, piece)) pieces.push_back(piece);
    }
    return pieces;
  }
  uint64_t BytesLeft() {
    uint64_t left = 0;
    Content_GetBytesLeft(Content, &left);
    return left;
  }
  ManagerStruct *Manager = nullptr;
  ManagerMemberStruct *Member = nullptr;
  BaseStruct *Base = nullptr;
  ContentStruct *Content = nullptr;
  FileListStruct *List = nullptr;
  StorageStruct *Storage = nullptr;
  CacheStruct *Cache = nullptr;
  KickstartStruct *Kick = nullptr;
};

// Copies length bytes of the payload (the files laid end to end) from a torrent offset.
using PayloadSource = std::function<void(uint64_t offset, char *buffer, int32_t length)>;

inline PayloadSource FromMemory(const std::string &all) {
  return [&all](uint64_t offset, char *buffer, int32_t length) { memcpy(buffer, all.data() + offset, length); };
}

// Every block of the payload written in random order; a piece is accepted as soon as its last
// block is in, and afterPiece runs after each acceptance. Returns the number of pieces accepted
// (a block the content refuses is counted in refused).
inline int WriteAllBlocks(Engine &engine, const PayloadSource &source, uint32_t seed, int32_t blockSize,
                          const std::function<void(int32_t)> &afterPiece = nullptr, int *refused = nullptr) {
  struct Block {
    int32_t Piece, Offset, Length;
  };
  std::vector<Block> blocks;
  std::vector<int> missing;
  for (int32_t piece = 0; piece < engine.PieceCount(); piece++) {
    int32_t size = 0;
    Content_GetPieceSize(engine.Content, piece, &size);
    int count = 0;
    for (int32_t offset = 0; offset < size; offset += blockSize, count++) {
      blocks.push_back({piece, offset, std::min(blockSize, size - offset)});
    }
    missing.push_back(count);
  }
  std::mt19937 random(seed);
  std::shuffle(blocks.begin(), blocks.end(), random);
  std::vector<char> buffer(static_cast<size_t>(blockSize));
  int accepted = 0;
  for (const Block &block : blocks) {
    uint64_t at = static_cast<uint64_t>(block.Piece) * static_cast<uint64_t>(engine.PieceLength()) + block.Offset;
    source(at, buffer.data(), block.Length);
    if (!Content_WriteBlock(engine.Content, buffer.data(), block.Piece, block.Offset, block.Length) &&
        refused != nullptr) {
      (*refused)++;
    }
    if (--missing[block.Piece] == 0) {
      uint32_t corrupt = 0;
      if (Content_AcceptPiece(engine.Content, block.Piece, &corrupt)) accepted++;
      if (afterPiece) afterPiece(block.Piece);
    }
  }
  return accepted;
}

inline int WriteAllBlocks(Engine &engine, const std::string &all, uint32_t seed, int32_t blockSize,
                          const std::function<void(int32_t)> &afterPiece = nullptr, int *refused = nullptr) {
  return WriteAllBlocks(engine, FromMemory(all), seed, blockSize, afterPiece, refused);
}

// After each accepted piece: every file lies under its final name exactly when all its pieces
// are verified, and under its temporary name until then.
inline void ExpectFinalNamesExactlyWhenComplete(Engine &engine, const std::string &out) {
  FileListMemberStruct *entry = nullptr;
  for (FileList_GetFirstMember(engine.List, &entry); entry != nullptr;
       FileList_GetNextMember(engine.List, entry, &entry)) {
    bool complete = true;
    for (int32_t piece = std::max(entry->FirstPiece, 0); piece <= std::min(entry->LastPiece, engine.PieceCount() - 1);
         piece++) {
      complete = complete && Content_HasPiece(engine.Content, piece);
    }
    std::string final = out + "/" + entry->Name;
    EXPECT_EQ(complete, Exists(final)) << entry->Name;
    EXPECT_EQ(!complete, Exists(final + ".partial")) << entry->Name;
  }
}

// An HTTP server on loopback that accepts one connection and never answers it.
struct SilentServer {
  int Listener = -1, Peer = -1;
  uint16_t Port = 0;
  SilentServer() {
    Listener = test_net::TcpListen(&Port, 4);
    if (Listener < 0) ADD_FAILURE() << "no loopback listener";
  }
  ~SilentServer() {
    test_net::Close(Peer);
    test_net::Close(Listener);
  }
  std::string Url(const std::string &name) const { return "http://127.0.0.1:" + std::to_string(Port) + "/" + name; }
  // Waits for the client's connection and keeps it open.
  bool Accept(int timeoutMs = 5000) {
    if (!test_net::WaitReadable(Listener, timeoutMs)) return false;
    Peer = test_net::Accept(Listener);
    return Peer >= 0;
  }
};

}  // namespace engine_test
