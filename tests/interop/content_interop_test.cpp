// Torrents made by mktorrent and by libtorrent over real payloads, downloaded block by block in
// random order through the content with the cache off and with write-back on: every piece
// verifies against the tool's hashes, every file equals its payload byte for byte, and each file
// loses ".partial" exactly when its last piece is verified. A 2.5 GiB sparse payload puts
// pieces and files beyond every 32-bit offset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/BASE/engine_fixture.h"

using namespace engine_test;

namespace {

// The 64-bit type carries into the products below: 2 * kGiB is already 2147483648, one past the
// largest signed 32-bit value.
constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// Runs the command with its output discarded and judges by exit status alone, so a probe has to be
// a command that exits with zero when the tool is usable.
bool HaveTool(const std::string &command) {
  int status = 0;
  RunCommand(command + " >/dev/null 2>&1", &status);
  return status == 0;
}

struct Payload {
  const char *Name;
  std::vector<PayloadFile> Files;  // in the order the tools list them (sorted by path)
  int64_t SparseSize;              // above 0: one sparse file of this size, data only at a few places
  int PieceLog;                    // piece length 2^PieceLog
};

struct Maker {
  const char *Name;
  const char *Probe;
  // Builds the shell command only; the test runs it. pieceLog is an exponent, which each maker
  // turns into its tool's own form.
  std::string (*Command)(const std::string &payload, int pieceLog, const std::string &out);
};

// The -l option takes the exponent itself, so 15 means pieces of 32768 bytes. Both paths stand in
// single quotes for the shell and must not contain one.
std::string Mktorrent(const std::string &payload, int pieceLog, const std::string &out) {
  return "mktorrent -l " + std::to_string(pieceLog) + " -a http://127.0.0.1:6969/announce -o '" + out + "' '" +
         payload + "'";
}

// The script is itself a single-quoted shell argument, so its Python strings use double quotes
// only. It takes the payload as argv[1] and the output as argv[2]. Hashing gets the payload's
// parent folder, because the names in the file storage already begin with the payload's last path
// component.
std::string Libtorrent(const std::string &payload, int pieceLog, const std::string &out) {
  return "/usr/bin/python3 -c 'import libtorrent as lt, os, sys\n"
         "fs = lt.file_storage()\n"
         "lt.add_files(fs, sys.argv[1])\n"
         "t = lt.create_torrent(fs, " +
         std::to_string(1 << pieceLog) +
         ", flags=lt.create_torrent.v1_only)\n"
         "t.add_tracker(\"http://127.0.0.1:6969/announce\")\n"
         "lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(sys.argv[1])))\n"
         "open(sys.argv[2], \"wb\").write(lt.bencode(t.generate()))\n' '" +
         payload + "' '" + out + "'";
}

const Maker kMakers[] = {{"mktorrent", "mktorrent -h", Mktorrent},
                         {"libtorrent", "/usr/bin/python3 -c 'import libtorrent'", Libtorrent}};

std::vector<Payload> Payloads() {
  return {
      {"single", {{"single.bin", Bytes(1234567, 11)}}, 0, 15},
      {"multi",
       {{"a.bin", Bytes(300001, 1)},
        {"empty.txt", ""},
        {"sub/b.bin", Bytes(65536 + 123, 2)},
        {"sub/deeper/c.txt", Bytes(4321, 3)},
        {"z.bin", Bytes(99999, 4)}},
       0,
       15},
      {"sparse", {{"big.bin", ""}, {"tail.bin", Bytes(777777, 5)}}, 5 * kGiB / 2, 22},
  };
}

// The places of the sparse file that hold data: its start, around 2 GiB and 2^31 + 4 KiB, its end.
std::vector<std::pair<int64_t, std::string>> SparseData(int64_t size) {
  // The middle run covers 50000 bytes on each side of 2^31, which with 4 MiB pieces is the
  // boundary between pieces 511 and 512. The last run ends exactly at size, so writing it doesn't
  // lengthen the file.
  return {{0, Bytes(100000, 21)}, {2 * kGiB - 50000, Bytes(100000, 22)}, {size - 12345, Bytes(12345, 23)}};
}

void MakeSparse(const std::string &path, int64_t size) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Sets the full length first; the ranges not written afterwards are holes that read as zeros.
  ASSERT_EQ(0, ftruncate(fd, size));
  for (const auto &[offset, data] : SparseData(size)) {
    ASSERT_EQ(static_cast<ssize_t>(data.size()), pwrite(fd, data.data(), data.size(), offset));
  }
  close(fd);
}

// Reads the payload's bytes in torrent order straight from the payload files.
struct PayloadReader {
  explicit PayloadReader(const std::vector<std::pair<std::string, int64_t>> &files) {
    int64_t offset = 0;
    for (const auto &[path, size] : files) {
      Parts.push_back({open(path.c_str(), O_RDONLY), offset, size});
      // Offsets are running totals, so an empty file shares its offset with the next one: in the
      // multi payload, empty.txt and sub/b.bin both start at 300001.
      offset += size;
    }
  }
  ~PayloadReader() {
    // The reader owns these descriptors, so a copy of it would close them twice; the test passes
    // it on by reference.
    for (auto &part : Parts) close(part.Fd);
  }
  // Fills one request from as many files as it spans. In the multi payload, offset 300000 with
  // length 10 takes 1 byte from a.bin, skips empty.txt and takes 9 from sub/b.bin.
  void Read(uint64_t offset, char *buffer, int32_t length) {
    for (auto &part : Parts) {
      int64_t at = static_cast<int64_t>(offset);
      if (length == 0) return;
      if (at >= part.Offset + part.Size || part.Size == 0) continue;
      int64_t inside = at - part.Offset;
      // The minimum is taken in 64 bits because the rest of a file may exceed 32 bits; the result
      // never exceeds length, so narrowing it later loses nothing.
      int64_t chunk = std::min<int64_t>(length, part.Size - inside);
      ASSERT_EQ(chunk, pread(part.Fd, buffer, chunk, inside));
      buffer += chunk;
      offset += chunk;
      length -= static_cast<int32_t>(chunk);
    }
  }
  struct Part {
    int Fd;
    int64_t Offset, Size;
  };
  std::vector<Part> Parts;
};

class ContentInterop : public testing::TestWithParam<std::tuple<Maker, Payload, CacheMode>> {};

TEST_P(ContentInterop, EveryBlockInRandomOrderGivesThePayloadUnderItsFinalNames) {
  const auto &[maker, payload, mode] = GetParam();
  FAIL_WITHOUT(HaveTool(maker.Probe), maker.Name);
  // Declared first and so destroyed last, after the engine and the reader have let go of the files
  // inside it.
  TempFolder folder;
  std::string source = folder.File("payload");
  std::vector<std::pair<std::string, int64_t>> inOrder;
  // A lone file is handed to the tool directly, while several are handed over as their folder.
  std::string top = payload.Files.size() == 1 ? source + "/" + payload.Files[0].Path : source + "/" + payload.Name;
  for (const auto &file : payload.Files) {
    std::string path = payload.Files.size() == 1 ? top : top + "/" + file.Path;
    // The sparse file has empty Data as a placeholder; a truly empty file such as empty.txt takes
    // the other branch.
    if (payload.SparseSize > 0 && file.Data.empty() && file.Path == "big.bin") {
      RunCommand("mkdir -p '" + path.substr(0, path.rfind('/')) + "'");
      MakeSparse(path, payload.SparseSize);
      inOrder.push_back({path, payload.SparseSize});
    } else {
      WriteFile(path, file.Data);
      inOrder.push_back({path, static_cast<int64_t>(file.Data.size())});
    }
  }
  std::string torrent = folder.File("made.torrent");
  int status = 0;
  std::string said = RunCommand(maker.Command(top, payload.PieceLog, torrent) + " 2>&1", &status);
  ASSERT_EQ(0, status) << said;
  std::string out = folder.File("out");
  Engine engine(folder.Path, mode);
  ASSERT_EQ(1, engine.Open(torrent, out));
  // The tool's file order is the one the content reads.
  std::vector<std::pair<std::string, int64_t>> listed;
  FileListMemberStruct *entry = nullptr;
  for (FileList_GetFirstMember(engine.List, &entry); entry != nullptr;
       FileList_GetNextMember(engine.List, entry, &entry)) {
    std::string path = payload.Files.size() == 1 ? top : top + "/" + entry->Name;
    // A single-file torrent maps to the payload path itself, otherwise the listed name is joined
    // to the folder.
    listed.push_back({path, entry->Size});
  }
  ASSERT_EQ(inOrder.size(), listed.size()) << "the tool added or dropped files";
  ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
  PayloadReader reader(listed);
  auto fromFiles = [&](uint64_t offset, char *buffer, int32_t length) { reader.Read(offset, buffer, length); };
  int refused = 0;
  // Larger blocks keep the sparse run short: 10243 blocks instead of 163888.
  const int32_t block = payload.SparseSize > 0 ? 262144 : 16384;
  EXPECT_EQ(engine.PieceCount(), WriteAllBlocks(
                                     engine, fromFiles, 42, block,
                                     [&](int32_t) { ExpectFinalNamesExactlyWhenComplete(engine, out); }, &refused));
  EXPECT_EQ(0, refused);
  EXPECT_EQ(0u, engine.BytesLeft());
  uint32_t complete = 0;
  FileList_IsComplete(engine.List, &complete);
  EXPECT_EQ(1u, complete);
  for (FileList_GetFirstMember(engine.List, &entry); entry != nullptr;
       FileList_GetNextMember(engine.List, entry, &entry)) {
    std::string mine = out + "/" + entry->Name;
    std::string theirs = payload.Files.size() == 1 ? top : top + "/" + entry->Name;
    // The path has no ".partial", so this also needs the rename to have happened. The engine is
    // still open here, so the data must be readable from the file before any shutdown.
    RunCommand("cmp '" + mine + "' '" + theirs + "'", &status);
    EXPECT_EQ(0, status) << entry->Name;
  }
}

// Gives nine cases: five for mktorrent and four for libtorrent, which skips the sparse payload.
std::vector<std::tuple<Maker, Payload, CacheMode>> Cases() {
  std::vector<std::tuple<Maker, Payload, CacheMode>> cases;
  const CacheMode modes[] = {{"cacheoff", 0, 0}, {"writeback", 8 << 20, 1}};
  for (const Maker &maker : kMakers) {
    for (const Payload &payload : Payloads()) {
      for (const CacheMode &mode : modes) {
        // One maker and one cache mode are enough for the large payload.
        if (payload.SparseSize > 0 && (std::string(maker.Name) != "mktorrent" || mode.Bytes != 0)) continue;
        cases.push_back({maker, payload, mode});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Made, ContentInterop, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<std::tuple<Maker, Payload, CacheMode>> &info) {
                           // Test names must be unique and limited to letters, digits and
                           // underscores, which binds the Name fields too; one result is
                           // mktorrent_sparse_cacheoff.
                           return std::string(std::get<0>(info.param).Name) + "_" + std::get<1>(info.param).Name + "_" +
                                  std::get<2>(info.param).Name;
                         });

}  // namespace
