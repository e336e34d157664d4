// Content and file list: metainfo that must be refused before any file is touched, piece
// geometry, range I/O across file boundaries, downloads written block by block in random order
// (files lose ".partial" exactly when complete), the existing-data check over damaged data and
// its abort, write faults, and resume files that must not be trusted once their files changed.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "BASE/urllist.h"
#include "tests/BASE/engine_fixture.h"

using namespace engine_test;

namespace {

// A payload with nested folders, a zero-length file in the middle, pieces straddling files and
// an odd last piece.
std::vector<PayloadFile> MixedPayload() {
  return {{"a.bin", Bytes(100000, 1)},
          {"sub/b.bin", Bytes(65536 + 123, 2)},
          {"sub/empty.txt", ""},
          {"sub/deeper/c.txt", Bytes(4321, 3)},
          {"d.bin", Bytes(70001, 4)}};
}

std::string Joined(const std::vector<PayloadFile> &files) {
  std::string all;
  for (const auto &file : files) all += file.Data;
  return all;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

int CountFiles(const std::string &folder) { return std::stoi(RunCommand("find '" + folder + "' -type f | wc -l")); }

class ContentTest : public testing::Test {
 public:
  std::string Torrent(const std::string &text) {
    std::string path = Folder.File("t.torrent");
    WriteFile(path, text);
    return path;
  }
  TempFolder Folder;
};

// ---- metainfo -------------------------------------------------------------------------------

TEST_F(ContentTest, HostileMetainfoIsRefusedBeforeAnyFileIsTouched) {
  const std::string hashes = Sha1("x");
  auto ManyFiles = [](int count, int64_t length) {
    std::string files;
    for (int i = 0; i < count; i++) files += "d6:length" + BInt(length) + "4:pathl" + BStr(std::to_string(i)) + "ee";
    return files;
  };
  auto single = [&](const std::string &name, const std::string &length, const std::string &pieceLength,
                    const std::string &pieces) {
    return "d4:infod6:length" + length + "4:name" + name + "12:piece length" + pieceLength + "6:pieces" + pieces + "ee";
  };
  auto multi = [&](const std::string &files) {
    return "d4:infod5:filesl" + files + "e4:name3:dir12:piece length" + BInt(16384) + "6:pieces" + BStr(hashes) + "ee";
  };
  struct Case {
    const char *What;
    std::string Metainfo;
    const char *Line;
  } cases[] = {
      {"name ..", single("2:..", "i1e", "i16384e", BStr(hashes)), "Refused name"},
      {"name with a slash", single("5:a/b.c", "i1e", "i16384e", BStr(hashes)), "Refused name"},
      {"name with a backslash", single("5:a\\b.c", "i1e", "i16384e", BStr(hashes)), "Refused name"},
      {"name with NUL", single(std::string("3:a\0b", 5), "i1e", "i16384e", BStr(hashes)), "Refused name"},
      {"empty name", single("0:", "i1e", "i16384e", BStr(hashes)), "Refused name"},
      {"path element ..",
       multi("d6:lengthi1e4:pathl2:..5:x.bine"
             "e"),
       "Refused path element"},
      {"empty path element",
       multi("d6:lengthi1e4:pathl0:5:x.bine"
             "e"),
       "Refused path element"},
      {"separator in element", multi("d6:lengthi1e4:pathl" + BStr("../x.bin") + "ee"), "Refused path element"},
      {"absolute element", multi("d6:lengthi1e4:pathl" + BStr("/x.bin") + "ee"), "Refused path element"},
      {"empty path", multi("d6:lengthi1e4:pathlee"), "Empty path"},
      {"one path twice", multi("d6:lengthi1e4:pathl1:aeed6:lengthi1e4:pathl1:aee"), "one path for two files [a]"},
      {"a file where a folder is needed", multi("d6:lengthi1e4:pathl1:aeed6:lengthi1e4:pathl1:a1:bee"),
       "one path for two files [a/b]"},
      {"a folder where a file is", multi("d6:lengthi1e4:pathl1:a1:beed6:lengthi1e4:pathl1:aee"),
       "one path for two files [a]"},
      {"another file's temporary name", multi("d6:lengthi1e4:pathl1:aeed6:lengthi1e4:pathl9:a.partialee"),
       "after another's temporary name [a.partial]"},
      {"over-long path",
       multi("d6:lengthi1e4:pathl" + BStr(std::string(200, 'a')) + BStr(std::string(200, 'b')) + "ee"),
       "Out of path space"},
      {"negative length", single("1:f", "i-5e", "i16384e", BStr(hashes)), "Invalid file length"},
      {"length beyond 64 bits", single("1:f", "i99999999999999999999e", "i16384e", BStr(hashes)),
       "Unable to load meta file"},
      {"sum beyond 64 bits", multi(ManyFiles(1000, 9999999999999999)), "overflows"},
      {"piece length 0", single("1:f", "i1e", "i0e", BStr(hashes)), "Piece length is invalid"},
      {"negative piece length", single("1:f", "i1e", "i-16384e", BStr(hashes)), "Piece length is invalid"},
      {"piece length 2^31", single("1:f", "i1e", "i2147483648e", BStr(hashes)), "Piece length is invalid"},
      {"piece length over 256 MiB", single("1:f", "i1e", "i268435457e", BStr(hashes)), "Piece length is invalid"},
      {"no pieces", single("1:f", "i1e", "i16384e", "0:"), "holds no pieces"},
      {"41 hash bytes", single("1:f", "i1e", "i16384e", BStr(std::string(41, 'h'))),
       "Hash lookup size invalid (41 mod 20)"},
      {"piece count mismatch", single("1:f", "i40000e", "i16384e", BStr(hashes)), "Mismatch on partial left [3 != 1]"},
      {"no info", "d8:announce3:urle", "holds no info"},
      {"two info dictionaries",
       "d4:infod6:lengthi1e4:name1:f12:piece lengthi16384e6:pieces" + BStr(hashes) + "e4:infod6:lengthi1eee",
       "more than one info dictionary"},
      {"length beside files",
       "d4:infod5:filesld6:lengthi1e4:pathl1:aeee6:lengthi1e4:name1:d12:piece lengthi16384e"
       "6:pieces" +
           BStr(hashes) + "ee",
       "more than one table of files"},
      {"info not a dictionary", "d4:info3:abce", "Unable to"},
      {"root is a list", "l4:infoe", "Unexpected first member type"},
      {"cut input", "d4:infod6:lengthi1e4:name1:f", "Unable to process meta info"},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.What);
    TempFolder out;
    LogCapture log;
    {
      Engine engine(Folder.Path);
      EXPECT_EQ(0, engine.Open(Torrent(test.Metainfo), out.Path));
      EXPECT_TRUE(log.Contains(test.Line)) << log.Text;
    }
    EXPECT_EQ(0, CountFiles(out.Path));
    EXPECT_EQ(1, CountFiles(Folder.Path));  // the torrent itself
  }
}

TEST_F(ContentTest, MetainfoKeysFillTheUrlListsAndPassOverEmptyTiers) {
  std::vector<PayloadFile> files = {{"f", Bytes(1000, 9)}};
  std::string info = MakeTorrent("f", files, 16384);
  info = info.substr(info.find("4:info"));
  std::string metainfo = "d8:ANNOUNCE" + BStr("http://t/a") + "13:announce-listll" + BStr("http://T/A") +
                         BStr("http://t/b") + "e" + "le" + "l" + BStr("") + "e" + "e" + "8:reliable" +
                         BStr("http://w/1/") + "8:reliable" + BStr("http://w/2/") + "11:reliable-id" + BStr("second") +
                         info;
  Engine engine(Folder.Path);
  ASSERT_EQ(1, engine.Open(Torrent(metainfo), Folder.Path));
  UrlListStruct *announce = nullptr;
  UrlListStruct *reliable = nullptr;
  Content_GetAnnounceList(engine.Content, &announce);
  Content_GetReliableList(engine.Content, &reliable);
  int count = 0;
  UrlList_GetCount(announce, &count);
  EXPECT_EQ(2, count);  // "http://T/A" is the same URL
  UrlListMemberStruct *last = nullptr;
  UrlList_Last(reliable, &last);
  EXPECT_STREQ("second", last->Text);
  int32_t slice = 0;
  Content_GetSliceSize(engine.Content, &slice);
  EXPECT_EQ(16384, slice);
  EXPECT_EQ(0, Content_SetSliceSize(engine.Content, 4095));
  EXPECT_EQ(0, Content_SetSliceSize(engine.Content, 131073));
  EXPECT_EQ(1, Content_SetSliceSize(engine.Content, 131072));
}

TEST_F(ContentTest, PieceGeometry) {
  struct Case {
    int64_t Total;
    int64_t PieceLength;
    int32_t Count;
    int32_t Last;
  } cases[] = {
      {1000001, 262144, 4, 1000001 - 3 * 262144},
      {1048576, 262144, 4, 262144},
      {1, 16384, 1, 1},
      {16385, 16384, 2, 1},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.Total);
    std::vector<PayloadFile> files = {{"f", Bytes(test.Total, 5)}};
    Engine engine(Folder.Path);
    ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("f", files, test.PieceLength)), Folder.Path));
    EXPECT_EQ(test.Count, engine.PieceCount());
    int32_t size = 0;
    EXPECT_EQ(1, Content_GetPieceSize(engine.Content, test.Count - 1, &size));
    EXPECT_EQ(test.Last, size);
    EXPECT_EQ(0, Content_GetPieceSize(engine.Content, test.Count, &size));
    EXPECT_EQ(static_cast<uint64_t>(test.Total), engine.BytesLeft());
  }
}

// Without "piece length" the default holds for the pieces and for the files alike: a file laid
// out by another length could be taken as complete while none of its pieces is verified.
TEST_F(ContentTest, MetainfoWithoutPieceLengthMapsFilesWithTheSameDefault) {
  std::vector<PayloadFile> files = {{"a", Bytes(300000, 1)}, {"b", Bytes(100000, 2)}};
  std::string text = MakeTorrent("dir", files, 262144);
  const std::string key = BStr("piece length") + BInt(262144);
  text.erase(text.find(key), key.size());
  Engine engine(Folder.Path);
  ASSERT_EQ(1, engine.Open(Torrent(text), Folder.File("out")));
  ASSERT_EQ(262144, engine.PieceLength());
  FileListMemberStruct *entry = nullptr;
  FileList_GetFirstMember(engine.List, &entry);
  FileList_GetNextMember(engine.List, entry, &entry);
  int32_t first = 0, last = 0;
  FileList_GetMemberPieces(engine.List, entry, &first, &last);
  EXPECT_EQ(1, first);
  EXPECT_EQ(1, last);
  ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
  EXPECT_TRUE(Exists(Folder.File("out/b.partial")));
  EXPECT_FALSE(Exists(Folder.File("out/b")));
}

// ---- range I/O ------------------------------------------------------------------------------

TEST_F(ContentTest, RangesSplitAtFileBoundariesAndStayInsideTheTorrent) {
  std::vector<PayloadFile> files = {{"one", Bytes(10, 1)}, {"none", ""}, {"two", Bytes(20, 2)}};
  Engine engine(Folder.Path);
  ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("x", files, 16384)), Folder.File("out")));
  ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
  std::string all = Joined(files);
  EXPECT_EQ(1, FileList_Write(engine.List, all.data(), 0, all.size()));
  std::string back(all.size(), '\0');
  EXPECT_EQ(1, FileList_Read(engine.List, back.data(), 0, back.size()));
  EXPECT_EQ(all, back);
  LogCapture log;
  EXPECT_EQ(0, FileList_Read(engine.List, back.data(), 1, all.size()));
  EXPECT_TRUE(log.Contains("Location exceeds total size (31 > 30)"));
  FileListMemberStruct *two = nullptr;
  ASSERT_EQ(1, FileList_FindMemberByName(engine.List, "two", &two));
  EXPECT_EQ(0, FileList_ReadMember(engine.List, two, back.data(), 5, 16));
  EXPECT_TRUE(log.Contains("Length beyond file size (16 > (20 - 5)"));
  // Names compare exactly, and the zero-length file holds no piece of its own.
  EXPECT_EQ(0, FileList_FindMemberByName(engine.List, "TWO", &two));
  FileListMemberStruct *holder = nullptr;
  ASSERT_EQ(1, FileList_FindMemberByPiece(engine.List, 0, &holder));
  EXPECT_STREQ("one", holder->Name);
  // A block must lie inside its piece.
  EXPECT_EQ(0, Content_WriteBlock(engine.Content, all.data(), 0, 25, 10));
  EXPECT_EQ(0, Content_WriteBlock(engine.Content, all.data(), 1, 0, 1));
}

// ---- downloading ----------------------------------------------------------------------------

class ContentDownloadTest : public ContentTest, public testing::WithParamInterface<CacheMode> {};

TEST_P(ContentDownloadTest, BlocksInRandomOrderGiveTheFilesWithFinalNamesWhenComplete) {
  std::vector<PayloadFile> files = MixedPayload();
  std::string all = Joined(files);
  std::string out = Folder.File("out");
  Engine engine(Folder.Path, GetParam());
  ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("mixed", files, 32768)), out));
  ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
  auto checkNames = [&](int32_t) { ExpectFinalNamesExactlyWhenComplete(engine, out); };
  int refused = 0;
  EXPECT_EQ(engine.PieceCount(), WriteAllBlocks(engine, all, 7, 16384, checkNames, &refused));
  EXPECT_EQ(0, refused);
  EXPECT_EQ(0u, engine.BytesLeft());
  uint32_t complete = 0;
  FileList_IsComplete(engine.List, &complete);
  EXPECT_EQ(1u, complete);
  for (const auto &file : files) EXPECT_EQ(file.Data, ReadFile(out + "/" + file.Path)) << file.Path;
  // Accepting again changes nothing; a block of bad data fails the piece and counts a failure.
  uint32_t corrupt = 0;
  EXPECT_EQ(1, Content_AcceptPiece(engine.Content, 0, &corrupt));
  EXPECT_EQ(0u, corrupt);
  // A late copy of a block of a verified piece (end game, a hostile source) never reaches its data.
  std::string late(16384, 'x');
  EXPECT_EQ(1, Content_WriteBlock(engine.Content, late.data(), 0, 16384, 16384));
  std::string back(16384, 0);
  ASSERT_EQ(1, Content_ReadBlock(engine.Content, back.data(), 0, 16384, 16384));
  EXPECT_EQ(all.substr(16384, 16384), back);
  EXPECT_EQ(0, Content_VerifyPiece(engine.Content, 0));
}

TEST_P(ContentDownloadTest, CorruptPieceIsRefusedAndCounted) {
  std::vector<PayloadFile> files = {{"f", Bytes(50000, 3)}};
  std::string all = Joined(files);
  all[20000] ^= 1;
  Engine engine(Folder.Path, GetParam());
  ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("f", files, 16384)), Folder.File("out")));
  ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
  EXPECT_EQ(engine.PieceCount() - 1, WriteAllBlocks(engine, all, 3, 16384));
  EXPECT_EQ(std::vector<int>({0, 2, 3}), engine.HavePieces());
  uint32_t failures = 0;
  Content_GetHashFailures(engine.Content, &failures);
  EXPECT_EQ(1u, failures);
  EXPECT_EQ(16384u, engine.BytesLeft());
  EXPECT_TRUE(Exists(Folder.File("out/f.partial")));
}

// Verification gives the same answer in whatever order a piece's blocks arrive, also when a
// block is written again over bytes that were hashed on their way in, and when the piece's bytes
// are handed in (as a web seed does): what was stored decides, never the bytes at hand.
TEST_P(ContentDownloadTest, VerificationHoldsForEveryOrderOfArrival) {
  struct Write {
    int Block;
    bool Corrupt;
  };
  enum HandIn { kNone, kGoodBytes, kCorruptBytes };
  struct Case {
    const char *Name;
    std::vector<Write> Writes;
    bool Good;
    HandIn Bytes = kNone;
  };
  const Case cases[] = {
      {"in order", {{0, false}, {1, false}, {2, false}, {3, false}}, true},
      {"in order, one corrupt", {{0, false}, {1, false}, {2, true}, {3, false}}, false},
      {"out of order", {{1, false}, {0, false}, {3, false}, {2, false}}, true},
      {"out of order, one corrupt", {{2, true}, {0, false}, {1, false}, {3, false}}, false},
      {"hashed, then written again corrupt", {{0, false}, {1, false}, {1, true}, {2, false}, {3, false}}, false},
      {"corrupt, then written again good", {{0, false}, {1, true}, {1, false}, {2, false}, {3, false}}, true},
      {"the first block again, corrupt", {{0, false}, {1, false}, {2, false}, {3, false}, {0, true}}, false},
      {"stored good, corrupt bytes handed in", {{0, false}, {1, false}, {2, false}, {3, false}}, true, kCorruptBytes},
      {"stored corrupt, good bytes handed in", {{0, false}, {1, true}, {2, false}, {3, false}}, false, kGoodBytes},
  };
  const int kBlock = 16384, kPiece = 4 * kBlock;
  const int count = static_cast<int>(sizeof(cases) / sizeof(cases[0]));
  std::vector<PayloadFile> files = {{"f", Bytes(static_cast<int64_t>(count) * kPiece, 6)}};
  std::string all = Joined(files);
  Engine engine(Folder.Path, GetParam());
  ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("f", files, kPiece)), Folder.File("out")));
  ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
  for (int piece = 0; piece < count; piece++) {
    const Case &c = cases[piece];
    for (const Write &write : c.Writes) {
      std::string block = all.substr(static_cast<size_t>(piece) * kPiece + write.Block * kBlock, kBlock);
      if (write.Corrupt) block[100] ^= 1;
      ASSERT_EQ(1, Content_WriteBlock(engine.Content, block.data(), piece, write.Block * kBlock, kBlock)) << c.Name;
    }
    uint32_t corrupt = 0;
    std::string bytes = all.substr(static_cast<size_t>(piece) * kPiece, kPiece);
    if (c.Bytes == kCorruptBytes) bytes[100] ^= 1;
    int accepted = c.Bytes == kNone ? Content_AcceptPiece(engine.Content, piece, &corrupt)
                                    : Content_AcceptPieceBytes(engine.Content, piece, bytes.data(), &corrupt);
    EXPECT_EQ(c.Good ? 1 : 0, accepted) << c.Name;
    EXPECT_EQ(c.Good ? 0u : 1u, corrupt) << c.Name;
    EXPECT_EQ(c.Good ? 1 : 0, Content_HasPiece(engine.Content, piece)) << c.Name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cache, ContentDownloadTest,
                         testing::Values(CacheMode{"off", 0, 0}, CacheMode{"writeback", 1 << 20, 1},
                                         CacheMode{"writethrough", 1 << 20, 0}),
                         [](const testing::TestParamInfo<CacheMode> &info) { return std::string(info.param.Name); });

// ---- the existing-data check ----------------------------------------------------------------

TEST_F(ContentTest, CheckFindsExactlyThePiecesPresent) {
  std::vector<PayloadFile> files = MixedPayload();
  const int32_t pieceLength = 16384;
  struct Case {
    const char *What;
    std::function<void(const std::string &)> Damage;
    std::vector<int> Lost;  // pieces that must not be found
  } cases[] = {
      {"intact", [](const std::string &) {}, {}},
      {"missing file", [](const std::string &out) { unlink((out + "/sub/deeper/c.txt").c_str()); }, {10}},
      {"truncated file", [](const std::string &out) { truncate((out + "/d.bin").c_str(), 30000); }, {12, 13, 14, 15}},
      {"one byte flipped",
       [](const std::string &out) {
         std::string data = ReadFile(out + "/a.bin");
         data[40000] ^= 0x20;
         WriteFile(out + "/a.bin", data);
       },
       {2}},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.What);
    TempFolder run;
    std::string out = run.File("out");
    for (const auto &file : files) WriteFile(out + "/" + file.Path, file.Data);
    test.Damage(out);
    Engine engine(run.Path);
    ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("mixed", files, pieceLength)), out));
    ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
    std::vector<int> expected;
    for (int piece = 0; piece < engine.PieceCount(); piece++) {
      if (std::find(test.Lost.begin(), test.Lost.end(), piece) == test.Lost.end()) expected.push_back(piece);
    }
    EXPECT_EQ(expected, engine.HavePieces());
    uint64_t left = 0;
    for (int piece : test.Lost) {
      int32_t size = 0;
      Content_GetPieceSize(engine.Content, piece, &size);
      left += size;
    }
    EXPECT_EQ(left, engine.BytesLeft());
    // Only files whose pieces are all there are complete; a damaged one goes back to ".partial"
    // only when it was made fresh, and otherwise keeps its name but stays incomplete.
    uint32_t complete = 0;
    FileList_IsComplete(engine.List, &complete);
    EXPECT_EQ(test.Lost.empty(), complete == 1);
  }
}

TEST_F(ContentTest, CheckAbortedHalfWayGoesOnWhereItStopped) {
  std::vector<PayloadFile> files = {{"f", Bytes(300 * 16384 + 5, 8)}};
  std::string out = Folder.File("out");
  WriteFile(out + "/f", files[0].Data);
  Engine engine(Folder.Path);
  ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("f", files, 16384)), out));
  EventStruct *abort = nullptr;
  Base_GetAbortEvent(engine.Base, &abort);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    int32_t position = 0;
    while (!done && position < 100) {
      Content_GetScanProgress(engine.Content, &position);
    }
    Event_Set(abort, 1);
  });
  int first = Content_ScanExisting(engine.Content, 1);
  done = true;
  watcher.join();
  ASSERT_EQ(0, first) << "the check ended before the abort";
  int32_t stopped = 0;
  uint32_t scanning = 0;
  Content_GetScanProgress(engine.Content, &stopped);
  Content_IsScanning(engine.Content, &scanning);
  EXPECT_EQ(1u, scanning);
  EXPECT_GE(stopped, 100);
  EXPECT_LT(stopped, engine.PieceCount());
  EXPECT_EQ(static_cast<size_t>(stopped), engine.HavePieces().size());
  Event_Set(abort, 0);
  LogCapture log;
  ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
  EXPECT_EQ(static_cast<size_t>(engine.PieceCount()), engine.HavePieces().size());
  EXPECT_EQ(0u, engine.BytesLeft());
  EXPECT_FALSE(log.Contains("Check block:     0/")) << "pieces before the stop were hashed again";
}

// A metainfo server that accepts and never answers holds neither way of fetching past the
// download's abort event.
TEST_F(ContentTest, AStalledMetainfoFetchEndsOnTheAbortEvent) {
  for (int fromUrl : {0, 1}) {
    SCOPED_TRACE(fromUrl ? "download URL" : "metainfo URL");
    SilentServer server;
    Engine engine(Folder.Path);
    LogCapture log;
    EventStruct *abort = nullptr;
    Base_GetAbortEvent(engine.Base, &abort);
    std::atomic<bool> accepted{false};
    std::thread stopper([&] {
      accepted = server.Accept();
      Event_Set(abort, 1);
    });
    auto start = std::chrono::steady_clock::now();
    int result = 0;
    if (fromUrl) {
      result = Content_InitializeFromURL(engine.Content, server.Url("big.iso").c_str(), "id");
    } else {
      Content_SetSource(engine.Content, kContentSourceURL, server.Url("t.torrent").c_str());
      result = Content_Initialize(engine.Content);
    }
    auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(0, result);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(log.Contains("Meta info fetch aborted")) << log.Text;
  }
}

TEST_F(ContentTest, CheckAndAcceptanceAtOnceCountEveryPieceOnce) {
  // The first half lies on disk; the engine fetches the second half while the check runs.
  std::vector<PayloadFile> files = {{"f", Bytes(400 * 16384, 12)}};
  std::string all = Joined(files);
  std::string out = Folder.File("out");
  std::string half = all.substr(0, all.size() / 2) + std::string(all.size() / 2, '\0');
  WriteFile(out + "/f", half);
  Engine engine(Folder.Path, {"writeback", 4 << 20, 1});
  ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("f", files, 16384)), out));
  std::thread check([&] { EXPECT_EQ(1, Content_ScanExisting(engine.Content, 1)); });
  int32_t position = 0;
  while (position == 0) Content_GetScanProgress(engine.Content, &position);
  for (int32_t piece = engine.PieceCount() - 1; piece >= engine.PieceCount() / 2; piece--) {
    Content_WriteBlock(engine.Content, all.data() + static_cast<int64_t>(piece) * 16384, piece, 0, 16384);
    uint32_t corrupt = 0;
    EXPECT_EQ(1, Content_AcceptPiece(engine.Content, piece, &corrupt));
  }
  check.join();
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(engine.Content, &have);
  Content_LockState(engine.Content);
  EXPECT_EQ(1, BitField_IsFull(have));
  Content_UnlockState(engine.Content);
  EXPECT_EQ(0u, engine.BytesLeft());
}

// ---- resume files ---------------------------------------------------------------------------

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

TEST_F(ResumeTest, UsableResumeFileSkipsHashingAndIsThenDeleted) {
  FirstRun({0, 2, 5});
  ASSERT_TRUE(Exists(ResumeFile));
  std::string text = ReadFile(ResumeFile);
  EXPECT_NE(std::string::npos, text.find("<OutputPath>" + Out + "/</OutputPath>")) << text;
  LogCapture log;
  EXPECT_EQ(std::vector<int>({0, 2, 5}), SecondRun(log));
  EXPECT_TRUE(log.Contains("Base accelerator used"));
  EXPECT_FALSE(log.Contains("Check block:"));
  EXPECT_FALSE(ResumeLeftAfterCheck);
  EXPECT_TRUE(Exists(ResumeFile)) << "closing after the check writes it again";
}

TEST_F(ResumeTest, OutputPathAndManagerDocument) {
  FirstRun({0});
  Engine engine(Folder.Path);
  ASSERT_EQ(1, engine.Open(Metainfo, Out));
  char path[kKickstartPathSize];
  EXPECT_EQ(1, Kickstart_LoadOutputPath(engine.Kick, engine.Base, path, sizeof(path)));
  EXPECT_EQ(Out + "/", std::string(path));
  // A record in a folder others may write to could have been planted: its folder is not taken.
  chmod(Folder.File("resume").c_str(), 0777);
  EXPECT_EQ(0, Kickstart_LoadOutputPath(engine.Kick, engine.Base, path, sizeof(path)));
  EXPECT_EQ("", std::string(path));
  chmod(Folder.File("resume").c_str(), 0700);
  // The manager document is written only with its flag.
  std::string manager = Folder.File("resume/manager.kick");
  EXPECT_EQ(1, Kickstart_SaveManager(engine.Kick, engine.Manager));
  EXPECT_FALSE(Exists(manager));
  Kickstart_SetFlags(engine.Kick, kKickstartPerDownload | kKickstartManagerDocument);
  EXPECT_EQ(1, Kickstart_SaveManager(engine.Kick, engine.Manager));
  std::string text = ReadFile(manager);
  EXPECT_NE(std::string::npos, text.find("<OriginalName>sub/b.bin</OriginalName>")) << text;
}

TEST_F(ResumeTest, ResumeFileIsRefusedWhenItsFilesNoLongerMatch) {
  struct Case {
    const char *What;
    std::function<void(ResumeTest &)> Change;
    const char *Line;
  } cases[] = {
      {"file written after",
       [](ResumeTest &t) {
         struct timeval later[2] = {{time(nullptr) + 5, 0}, {time(nullptr) + 5, 0}};
         utimes((t.Out + "/a.bin.partial").c_str(), later);
       },
       "File changed after its accelerator was written"},
      {"file touched 10 minutes later",
       [](ResumeTest &t) {
         struct timeval later[2] = {{time(nullptr) + 600, 0}, {time(nullptr) + 600, 0}};
         utimes((t.Out + "/a.bin.partial").c_str(), later);
       },
       "Last modified does not match on"},
      {"other info hash",
       [](ResumeTest &t) {
         std::string text = ReadFile(t.ResumeFile);
         size_t at = text.find("<InfoHash>") + 10;
         text[at] = text[at] == 'A' ? 'B' : 'A';
         WriteFile(t.ResumeFile, text);
       },
       "Info hash mismatch - skipping accelerator"},
      {"output path in other case",
       [](ResumeTest &t) {
         std::string text = ReadFile(t.ResumeFile);
         size_t at = text.find("/out/</OutputPath>");
         text.replace(at, 5, "/OUT/");
         WriteFile(t.ResumeFile, text);
       },
       "Save path mismatch"},
      {"bit field of another size",
       [](ResumeTest &t) {
         std::string text = ReadFile(t.ResumeFile);
         size_t at = text.find("Size=\"");
         text.replace(at, 8, "Size=\"9\"");
         WriteFile(t.ResumeFile, text);
       },
       "Bit sizes do not match"},
      {"folder open to others", [](ResumeTest &t) { chmod(t.Folder.File("resume").c_str(), 0777); },
       "Resume folder is not private"},
      {"a file left out",
       [](ResumeTest &t) {
         std::string text = ReadFile(t.ResumeFile);
         size_t from = text.find("<File>");
         size_t to = text.find("</File>") + 7;
         text.erase(from, to - from);
         WriteFile(t.ResumeFile, text);
       },
       "Accelerator incomplete"},
      {"a file listed twice, another left out",
       [](ResumeTest &t) {
         std::string text = ReadFile(t.ResumeFile);
         size_t from = text.find("<File>");
         std::string first = text.substr(from, text.find("</File>") + 7 - from);
         size_t second = text.find("<File>", from + 1);
         text.replace(second, text.find("</File>", second) + 7 - second, first);
         WriteFile(t.ResumeFile, text);
       },
       "Accelerator lists a file twice"},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.What);
    RunCommand("rm -rf '" + Out + "' '" + Folder.File("resume") + "'");
    FirstRun({1, 3});
    test.Change(*this);
    // The data of piece 3 is damaged behind the record's back: only hashing may find piece 1.
    std::string a = ReadFile(Out + "/a.bin.partial");
    a[3 * 16384 + 7] ^= 1;
    struct stat before;
    stat((Out + "/a.bin.partial").c_str(), &before);
    WriteFile(Out + "/a.bin.partial", a);
    struct timeval same[2] = {{before.st_atime, 0}, {before.st_mtime, 0}};
    utimes((Out + "/a.bin.partial").c_str(), same);
    LogCapture log;
    EXPECT_EQ(std::vector<int>({1}), SecondRun(log));
    EXPECT_TRUE(log.Contains(test.Line)) << log.Text;
    EXPECT_TRUE(log.Contains("Check block:"));
  }
}

// ---- faults ---------------------------------------------------------------------------------

// Writes beyond this size fail with EFBIG while the limit holds.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &Saved);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = Saved;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &Saved); }
  struct rlimit Saved;
};

TEST_F(ContentTest, WritesThatFailNeverLeaveAPieceTakenAsVerified) {
  const CacheMode modes[] = {{"off", 0, 0}, {"writeback", 1 << 20, 1}};
  for (const CacheMode &mode : modes) {
    SCOPED_TRACE(mode.Name);
    TempFolder run;
    std::vector<PayloadFile> files = {{"f", Bytes(200000, 4)}};
    std::string all = Joined(files);
    Engine engine(run.Path, mode);
    ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("f", files, 16384)), run.File("out")));
    ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
    {
      LogCapture log;
      FileSizeLimit limit(100000);
      WriteAllBlocks(engine, all, 5, 16384);
      // Dropping the files' blocks gives up what could not be written.
      FileList_CacheReleaseAll(engine.List);
      Content_CheckLostWrites(engine.Content);
    }
    // Whatever the cache did, every piece still in have is on disk as it should be.
    std::string disk = ReadFile(run.File("out/f.partial"));
    for (int piece : engine.HavePieces()) {
      EXPECT_EQ(all.substr(piece * 16384, 16384), disk.substr(piece * 16384, 16384)) << piece;
    }
    EXPECT_LT(engine.HavePieces().size(), static_cast<size_t>(engine.PieceCount()));
    uint64_t left = 0;
    for (int piece = 0; piece < engine.PieceCount(); piece++) {
      int32_t size = 0;
      Content_GetPieceSize(engine.Content, piece, &size);
      if (!Content_HasPiece(engine.Content, piece)) left += size;
    }
    EXPECT_EQ(left, engine.BytesLeft());
    EXPECT_FALSE(Exists(run.File("out/f")));
    // Refused for its size, not for want of room.
    uint32_t fault = 0;
    char reason[kContentTextSize];
    Content_GetWriteFault(engine.Content, &fault, reason, sizeof(reason));
    EXPECT_EQ(kContentWriteFaultError, fault);
    EXPECT_NE(nullptr, strstr(reason, "Unable to write data to disk"));
    EXPECT_EQ(nullptr, strstr(reason, "disk is full")) << reason;
  }
}

// The cache gives up the first blocks of a piece still in progress (its disk refused them), and
// the loss is taken while that piece holds no have bit to take back. Its last blocks then
// arrive in order: the hash of the bytes as they came is no longer what the disk holds, so the
// piece must not pass.
TEST_F(ContentTest, BlocksTheCacheGaveUpKeepTheirPieceFromPassing) {
  const int kBlock = 16384, kPiece = 4 * kBlock;
  std::vector<PayloadFile> files = {{"f", Bytes(3 * kPiece, 8)}};
  std::string all = Joined(files);
  Engine engine(Folder.Path, {"writeback", 1 << 20, 1});
  ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("f", files, kPiece)), Folder.File("out")));
  ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
  auto write = [&](int32_t piece, int block) {
    return Content_WriteBlock(engine.Content, all.data() + piece * kPiece + block * kBlock, piece, block * kBlock,
                              kBlock);
  };
  {
    LogCapture quiet;
    FileSizeLimit limit(2 * kPiece);  // piece 2 cannot reach the disk
    ASSERT_EQ(1, write(2, 0));
    ASSERT_EQ(1, write(2, 1));
    FileList_CacheReleaseAll(engine.List);
    // Taken while piece 2 is in nobody's have set (here directly; the acceptance of any other
    // piece would do the same).
    Content_CheckLostWrites(engine.Content);
  }
  ASSERT_EQ(1, write(2, 2));
  ASSERT_EQ(1, write(2, 3));
  uint32_t corrupt = 0;
  EXPECT_EQ(0, Content_AcceptPiece(engine.Content, 2, &corrupt));
  EXPECT_EQ(1u, corrupt);
  EXPECT_EQ(0, Content_HasPiece(engine.Content, 2));
  // Fetched again, it passes from what is then stored.
  for (int block = 0; block < 4; block++) ASSERT_EQ(1, write(2, block));
  EXPECT_EQ(1, Content_AcceptPiece(engine.Content, 2, &corrupt));
  std::string stored(kPiece, '\0');
  ASSERT_EQ(1, Content_ReadBlock(engine.Content, stored.data(), 2, 0, kPiece));
  EXPECT_TRUE(all.substr(2 * kPiece) == stored);
}

// In a child with a mount namespace of its own, a download into a 256 KiB tmpfs: the disk fills
// up and no piece stays taken as verified that is not on disk. Exit 77: the mount was refused.
int DownloadIntoSmallDisk(const std::string &folder, const std::string &torrent, const std::string &all,
                          CacheMode mode) {
  std::string disk = folder + "/disk";
  if (!MountSmallDisk(disk, "256k")) return 77;
  int failures = 0;
  LogCapture quiet;
  {
    Engine engine(folder, mode);
    if (!engine.Open(torrent, disk + "/out") || !Content_ScanExisting(engine.Content, 1)) return 2;
    WriteAllBlocks(engine, all, 9, 16384);
    FileList_CacheReleaseAll(engine.List);
    Content_CheckLostWrites(engine.Content);
    std::string written = ReadFile(disk + "/out/f.partial");
    written.resize(all.size());
    for (int piece : engine.HavePieces()) {
      if (written.compare(piece * 16384, 16384, all, piece * 16384, 16384) != 0) failures++;
    }
    if (engine.HavePieces().size() == static_cast<size_t>(engine.PieceCount()) || Exists(disk + "/out/f")) failures++;
    uint32_t fault = 0;
    char reason[kContentTextSize];
    Content_GetWriteFault(engine.Content, &fault, reason, sizeof(reason));
    if (fault != kContentWriteFaultDiskFull || strstr(reason, "(the disk is full)") == nullptr) failures++;
  }
  return failures == 0 ? 0 : 3;
}

TEST_F(ContentTest, FullDiskNeverLeavesAPieceTakenAsVerifiedThatIsNotOnDisk) {
  std::vector<PayloadFile> files = {{"f", Bytes(1 << 20, 13)}};
  std::string torrent = Torrent(MakeTorrent("f", files, 16384));
  const CacheMode modes[] = {{"off", 0, 0}, {"writeback", 2 << 20, 1}};
  for (const CacheMode &mode : modes) {
    SCOPED_TRACE(mode.Name);
    TempFolder run;
    int status = ExitOfChild([&] { return DownloadIntoSmallDisk(run.Path, torrent, Joined(files), mode); });
    if (status == 77) GTEST_SKIP() << "cannot mount a small tmpfs here (needs a mount namespace)";
    EXPECT_EQ(0, status);
  }
}

// Writes one block of the payload and, when asked, accepts its piece.
void WriteBlock(Engine &engine, const std::string &all, int32_t piece, int32_t offset, int32_t length, bool accept) {
  uint64_t at = static_cast<uint64_t>(piece) * static_cast<uint64_t>(engine.PieceLength()) + offset;
  Content_WriteBlock(engine.Content, all.data() + at, piece, offset, length);
  uint32_t corrupt = 0;
  if (accept) Content_AcceptPiece(engine.Content, piece, &corrupt);
}

// Fills the disk that holds path: a file there grown until the disk refuses more.
void FillDisk(const std::string &path) {
  FILE *filler = fopen(path.c_str(), "wb");
  if (filler == nullptr) return;
  std::string chunk(4096, 'x');
  while (fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() && fflush(filler) == 0) {
  }
  fclose(filler);
}

// The disk fills up just before the last piece arrives, whose part in the second file is then
// only in the cache: that file cannot be written out when it completes. The download stops
// with the disk's reason instead of reporting completion; once there is room and it is switched
// on again, it completes with every file under its final name. Bit n of the result: check n.
int FinishOnAFullDisk(const std::string &folder, const std::string &disk, const std::string &torrent,
                      const std::string &all) {
  LogCapture quiet;
  Engine engine(folder, {"writeback", 1 << 20, 1});
  if (!engine.Open(torrent, disk + "/out") || !Content_ScanExisting(engine.Content, 1)) return 1;
  Base_SetActive(engine.Base, 1);
  // Pieces of 16384 bytes over a (24576 bytes) and b (16384): piece 1 is a's tail and b's head.
  WriteBlock(engine, all, 1, 0, 8192, false);
  WriteBlock(engine, all, 0, 0, 16384, true);
  WriteBlock(engine, all, 2, 0, 8192, true);
  FillDisk(disk + "/filler");
  WriteBlock(engine, all, 1, 8192, 8192, true);
  int result = 0;
  Base_Process(engine.Base);
  double completed = 0;
  uint32_t active = 1, fault = 0;
  char reason[kContentTextSize] = {};
  Base_GetCompleteTime(engine.Base, &completed);
  Base_IsActive(engine.Base, &active);
  Content_GetWriteFault(engine.Content, &fault, reason, sizeof(reason));
  if (completed != 0 || active != 0) result |= 2;
  if (fault != kContentWriteFaultDiskFull) result |= 4;
  if (!quiet.Contains("Download stopped: Unable to write data to disk")) result |= 8;
  unlink((disk + "/filler").c_str());
  Base_SetActive(engine.Base, 1);
  Base_Process(engine.Base);
  Base_GetCompleteTime(engine.Base, &completed);
  if (completed == 0) result |= 16;
  if (ReadFile(disk + "/out/a") + ReadFile(disk + "/out/b") != all) result |= 32;
  Base_SetActive(engine.Base, 0);
  return result;
}

TEST_F(ContentTest, AFileThatCannotBeWrittenOutAtTheEndStopsTheDownloadUntilThereIsRoom) {
  std::vector<PayloadFile> files = {{"a", Bytes(24576, 21)}, {"b", Bytes(16384, 22)}};
  std::string torrent = Torrent(MakeTorrent("set", files, 16384));
  int result = ExitOfChild([&] {
    std::string disk = Folder.Path + "/disk";
    if (!MountSmallDisk(disk, "256k")) return 77;
    return FinishOnAFullDisk(Folder.Path, disk, torrent, Joined(files));
  });
  if (result == 77) GTEST_SKIP() << "cannot mount a small tmpfs here (needs a mount namespace)";
  EXPECT_EQ(0, result) << "2: reported complete, 4: no disk-full fault, 8: no stop line, 16: not complete "
                          "with room, 32: the files on disk are not the payload";
}

TEST_F(ContentTest, FileWhoseRenameFailsStaysIncompleteUntilTheNextPass) {
  std::vector<PayloadFile> files = {{"f", Bytes(40000, 6)}};
  std::string out = Folder.File("out");
  Engine engine(Folder.Path);
  ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("f", files, 16384)), out));
  ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
  // A dangling link under the final name: the temporary file cannot take it.
  ASSERT_EQ(0, symlink("nowhere", (out + "/f").c_str()));
  LogCapture log;
  WriteAllBlocks(engine, Joined(files), 1, 16384);
  uint32_t complete = 1;
  FileList_IsComplete(engine.List, &complete);
  EXPECT_EQ(0u, complete);
  EXPECT_TRUE(log.Contains("could not take its final name"));
  EXPECT_TRUE(Exists(out + "/f.partial"));
  unlink((out + "/f").c_str());
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(engine.Content, &have);
  FileList_MarkCompleted(engine.List, have, 0, 0);
  FileList_IsComplete(engine.List, &complete);
  EXPECT_EQ(1u, complete);
  EXPECT_EQ(files[0].Data, ReadFile(out + "/f"));
}

TEST_F(ContentTest, EraseRemovesTheFilesAndTheFoldersLeftEmpty) {
  std::vector<PayloadFile> files = MixedPayload();
  std::string out = Folder.File("out");
  Engine engine(Folder.Path);
  ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("mixed", files, 16384)), out));
  ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
  WriteFile(out + "/keep.txt", "mine");
  EXPECT_EQ(1, Content_Erase(engine.Content));
  EXPECT_EQ("keep.txt", Trim(RunCommand("cd '" + out + "' && find . -mindepth 1 | sed 's|^./||'")));
}

}  // namespace
