// The content tests' payloads and fixtures: a torrent written into a folder of the test's own,
// and the two runs of a download whose resume file the second run reads.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/BASE/engine_fixture.h"

using namespace engine_test;

// A payload with nested folders, a zero-length file in the middle, pieces straddling files and
// an odd last piece.
inline std::vector<PayloadFile> MixedPayload() {
  return {{"a.bin", Bytes(100000, 1)},
          {"sub/b.bin", Bytes(65536 + 123, 2)},
          {"sub/empty.txt", ""},
          {"sub/deeper/c.txt", Bytes(4321, 3)},
          {"d.bin", Bytes(70001, 4)}};
}

inline std::string Joined(const std::vector<PayloadFile> &files) {
  std::string all;
  for (const auto &file : files) all += file.Data;
  return all;
}

inline std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

inline int CountFiles(const std::string &folder) { return std::stoi(RunCommand("find '" + folder + "' -type f | wc -l")); }

class ContentTest : public testing::Test {
 public:
  std::string Torrent(const std::string &text) {
    std::string path = Folder.File("t.torrent");
    WriteFile(path, text);
    return path;
  }
  TempFolder Folder;
};

class ResumeTest : public ContentTest {
 public:
  void SetUp() override {
    Files = {{"a.bin", Bytes(70000, 1)}, {"sub/b.bin", Bytes(50001, 2)}};
    Out = Folder.File("out");
    Metainfo = Torrent(MakeTorrent("resumed", Files, 16384));
  }
  // A first run that fetches the pieces given and closes, leaving its resume file.
  void FirstRun(const std::vector<int> &pieces) {
    Engine engine(Folder.Path, {"writeback", 1 << 20, 1});
    Kickstart_SetEnabled(engine.Kick, 1);
    ASSERT_EQ(1, engine.Open(Metainfo, Out));
    ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
    std::string all = Joined(Files);
    for (int piece : pieces) {
      int32_t size = 0;
      Content_GetPieceSize(engine.Content, piece, &size);
      Content_WriteBlock(engine.Content, all.data() + piece * 16384, piece, 0, size);
      uint32_t corrupt = 0;
      ASSERT_EQ(1, Content_AcceptPiece(engine.Content, piece, &corrupt));
    }
    char name[kKickstartPathSize];
    Kickstart_GetFileName(engine.Kick, engine.Base, name, sizeof(name));
    ResumeFile = name;
  }
  // A second run's check: the pieces it took as present and whether it hashed.
  std::vector<int> SecondRun(LogCapture &log) {
    Engine engine(Folder.Path);
    Kickstart_SetEnabled(engine.Kick, 1);
    EXPECT_EQ(1, engine.Open(Metainfo, Out));
    EXPECT_EQ(1, Content_ScanExisting(engine.Content, 1));
    (void)log;
    ResumeLeftAfterCheck = Exists(ResumeFile);
    return engine.HavePieces();
  }
  std::vector<PayloadFile> Files;
  std::string Out, Metainfo, ResumeFile;
  bool ResumeLeftAfterCheck = false;
};
