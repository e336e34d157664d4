// Content and file list: metainfo that must be refused before any file is touched, piece
// geometry, range I/O across file boundaries, downloads written block by block in random order
// (files lose ".partial" exactly when complete), the existing-data check over damaged data and
// its abort, write faults, and resume files that must not be trusted once their files changed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "BASE/urllist.h"
#include "platform/file.h"
#include "tests/BASE/content_fixture.h"

namespace {

// ---- metainfo -------------------------------------------------------------------------------

TEST_F(ContentTest, HostileMetainfoIsRefusedBeforeAnyFileIsTouched) {
  // One 20-byte digest, so a torrent built on it describes exactly one piece. Cases aimed at a
  // name or path keep the total length to a byte or two, which fits that one piece and leaves the
  // named defect as the reason for refusal.
  const std::string hashes = Sha1("x");
  // Each file's path is its index, so no two clash and only the sum of the lengths can fail. With
  // 1000 files of 9999999999999999 bytes each length fits in 64 bits, but the sum passes the
  // signed maximum of about 9.22e18 at the 923rd file. The full sum, just under 1e19, would still
  // fit an unsigned 64-bit number.
  auto ManyFiles = [](int count, int64_t length) {
    std::string files;
    for (int i = 0; i < count; i++) files += "d6:length" + BInt(length) + "4:pathl" + BStr(std::to_string(i)) + "ee";
    return files;
  };
  // The arguments are pasted in as already encoded text, so a case can pass what an encoder would
  // not produce, such as a negative length or a pieces string whose size is no multiple of 20.
  auto single = [&](const std::string &name, const std::string &length, const std::string &pieceLength,
                    const std::string &pieces) {
    return "d4:infod6:length" + length + "4:name" + name + "12:piece length" + pieceLength + "6:pieces" + pieces + "ee";
  };
  // Takes the encoded file dictionaries and supplies a valid name, piece length and hash string
  // around them, so that a refusal must come from the file entries.
  auto multi = [&](const std::string &files) {
    return "d4:infod5:filesl" + files + "e4:name3:dir12:piece length" + BInt(16384) + "6:pieces" + BStr(hashes) + "ee";
  };
  struct Case {
    const char *What;
    // A std::string because one case carries a NUL byte inside the name. That case passes the
    // length 5 explicitly, since a plain literal would end at the NUL.
    std::string Metainfo;
    // Text the log must contain. Checking the return value alone would let a case pass when some
    // other rule refused it first.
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
    // Kept apart from Folder, where the torrent itself is written, so the output folder can be
    // required to stay completely empty.
    TempFolder out;
    LogCapture log;
    {
      // The engine lives in an inner scope so that it is closed before the files are counted, and
      // a file written on closing would be noticed too.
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
  // Cuts off the root's opening and any keys before the info dictionary but keeps the root's
  // closing "e", which then ends the string assembled below.
  info = info.substr(info.find("4:info"));
  // The announce list holds three tiers: two URLs, an empty list, and a list with one empty
  // string. Together with the upper-case ANNOUNCE key that gives four strings, of which one
  // repeats another and one is empty, so two URLs remain. The reliable key comes twice and a
  // single reliable-id follows.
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
  // The id stands after both reliable keys and is expected on the last entry of the list, the one
  // for the second URL.
  EXPECT_STREQ("second", last->Text);
  int32_t slice = 0;
  Content_GetSliceSize(engine.Content, &slice);
  EXPECT_EQ(16384, slice);
  // The upper limit is checked on both sides: 131072 is accepted and 131073 refused. It is
  // accepted although this torrent's pieces are only 16384 bytes long, so the limit does not
  // follow the piece length.
  EXPECT_EQ(0, Content_SetSliceSize(engine.Content, 4095));
  EXPECT_EQ(0, Content_SetSliceSize(engine.Content, 131073));
  EXPECT_EQ(1, Content_SetSliceSize(engine.Content, 131072));
}

// The cases cover a short last piece (1000001 - 786432 = 213569 bytes), an exact multiple that
// must not gain an empty fifth piece, a file smaller than one piece, and a last piece of a single
// byte.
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
    // Piece numbers start at 0, so the count itself is the first number out of range and must be
    // refused.
    EXPECT_EQ(0, Content_GetPieceSize(engine.Content, test.Count, &size));
    // Nothing has been scanned or fetched at this point, so opening alone must already set the
    // bytes left to the full length.
    EXPECT_EQ(static_cast<uint64_t>(test.Total), engine.BytesLeft());
  }
}

// Without "piece length" the default holds for the pieces and for the files alike: a file laid
// out by another length could be taken as complete while none of its pieces is verified.
TEST_F(ContentTest, MetainfoWithoutPieceLengthMapsFilesWithTheSameDefault) {
  // File b starts at byte 300000 and the torrent ends at 400000. With pieces of 262144 bytes there
  // are two, and b lies wholly in piece 1, which is why its first and last piece are both 1 below.
  std::vector<PayloadFile> files = {{"a", Bytes(300000, 1)}, {"b", Bytes(100000, 2)}};
  // Hashed with the very length that is expected as the default, so the number of hashes still
  // agrees once the key is gone.
  std::string text = MakeTorrent("dir", files, 262144);
  const std::string key = BStr("piece length") + BInt(262144);
  // Removes the key together with its value. Should the text not be found, erase throws for the
  // position npos, so the test cannot go on with the key still in place.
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
  // File "one" covers bytes 0 to 9 and "two" bytes 10 to 29, with the empty file between them at
  // offset 10. The 30 bytes form one short piece, and a transfer of the whole range has to cross
  // both boundaries.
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
  // Off by one on purpose: 30 bytes from offset 1 would end at 31, one past the total.
  EXPECT_EQ(0, FileList_Read(engine.List, back.data(), 1, all.size()));
  EXPECT_TRUE(log.Contains("Location exceeds total size (31 > 30)"));
  FileListMemberStruct *two = nullptr;
  ASSERT_EQ(1, FileList_FindMemberByName(engine.List, "two", &two));
  // Offsets here count from the start of the member, not of the torrent. From offset 5 only 15 of
  // the 20 bytes remain, so 16 is the smallest length that must be refused.
  EXPECT_EQ(0, FileList_ReadMember(engine.List, two, back.data(), 5, 16));
  EXPECT_TRUE(log.Contains("Length beyond file size (16 > (20 - 5)"));
  // Names compare as the file system compares them (exactly on Linux, without regard to case on
  // Windows), and the zero-length file holds no piece of its own.
  EXPECT_EQ(PlatformFile_NamesIgnoreCase(), FileList_FindMemberByName(engine.List, "TWO", &two));
  FileListMemberStruct *holder = nullptr;
  ASSERT_EQ(1, FileList_FindMemberByPiece(engine.List, 0, &holder));
  EXPECT_STREQ("one", holder->Name);
  // A block must lie inside its piece.
  EXPECT_EQ(0, Content_WriteBlock(engine.Content, all.data(), 0, 25, 10));
  // There is no piece 1, as 30 bytes fill only part of piece 0. The call before it names a real
  // piece but would end at 25 + 10 = 35, beyond that piece's 30 bytes.
  EXPECT_EQ(0, Content_WriteBlock(engine.Content, all.data(), 1, 0, 1));
}

// ---- downloading ----------------------------------------------------------------------------

class ContentDownloadTest : public ContentTest, public testing::WithParamInterface<CacheMode> {};

TEST_P(ContentDownloadTest, BlocksInRandomOrderGiveTheFilesWithFinalNamesWhenComplete) {
  // The payload is 239981 bytes, so pieces of 32768 give eight, the last of 10605 bytes. Piece 5
  // holds the end of sub/b.bin, all of sub/deeper/c.txt and the start of d.bin, so a single piece
  // can decide the names of several files.
  std::vector<PayloadFile> files = MixedPayload();
  std::string all = Joined(files);
  std::string out = Folder.File("out");
  Engine engine(Folder.Path, GetParam());
  ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("mixed", files, 32768)), out));
  ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
  // Handed to WriteAllBlocks as its callback, so the names are compared with the state of the
  // download along the way and not just at the end.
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
  // The write reports success although its bytes are dropped, so a return of 1 does not prove that
  // these bytes were stored. The read that follows shows what is really there.
  EXPECT_EQ(1, Content_WriteBlock(engine.Content, late.data(), 0, 16384, 16384));
  std::string back(16384, 0);
  ASSERT_EQ(1, Content_ReadBlock(engine.Content, back.data(), 0, 16384, 16384));
  EXPECT_EQ(all.substr(16384, 16384), back);
  // The expected answer for an intact piece is 0 here, so this result must not be read like the 1
  // that Content_AcceptPiece gives for a good piece.
  EXPECT_EQ(0, Content_VerifyPiece(engine.Content, 0));
}

TEST_P(ContentDownloadTest, CorruptPieceIsRefusedAndCounted) {
  std::vector<PayloadFile> files = {{"f", Bytes(50000, 3)}};
  std::string all = Joined(files);
  // Damages the bytes to be sent and not the files from which the torrent is hashed. Byte 20000
  // lies in piece 1 (20000 / 16384), so pieces 0, 2 and 3 still pass and exactly 16384 bytes stay
  // missing.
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
  // Chooses how the piece is accepted: kNone goes through Content_AcceptPiece, the other two
  // through Content_AcceptPieceBytes with a good or a damaged copy of the piece.
  enum HandIn { kNone, kGoodBytes, kCorruptBytes };
  struct Case {
    const char *Name;
    // Carried out in the order listed. A block may appear more than once, and then its last write
    // decides what is stored.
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
  // Every case gets a piece of its own, numbered like its place in the table. The payload is sized
  // from this count, so a new case needs no other change.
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
      // A corrupt block must be taken as well, because a single block cannot be checked against
      // the hash of the whole piece. The damage may show only on acceptance.
      ASSERT_EQ(1, Content_WriteBlock(engine.Content, block.data(), piece, write.Block * kBlock, kBlock)) << c.Name;
    }
    uint32_t corrupt = 0;
    std::string bytes = all.substr(static_cast<size_t>(piece) * kPiece, kPiece);
    // Byte 100 of the piece lies in its first block. In the case that uses this copy the stored
    // blocks are all good, so the piece must pass in spite of the damage.
    if (c.Bytes == kCorruptBytes) bytes[100] ^= 1;
    int accepted = c.Bytes == kNone ? Content_AcceptPiece(engine.Content, piece, &corrupt)
                                    : Content_AcceptPieceBytes(engine.Content, piece, bytes.data(), &corrupt);
    EXPECT_EQ(c.Good ? 1 : 0, accepted) << c.Name;
    // A refusal by itself does not say why, so the flag must also report bad data. It is set to 0
    // anew for each piece, which keeps one case from hiding the result of the next.
    EXPECT_EQ(c.Good ? 0u : 1u, corrupt) << c.Name;
    EXPECT_EQ(c.Good ? 1 : 0, Content_HasPiece(engine.Content, piece)) << c.Name;
  }
}

// Runs each of the suite's tests once per cache mode. The mode's name becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores, as GoogleTest
// requires.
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
      {"truncated file", [](const std::string &out) { std::filesystem::resize_file(out + "/d.bin", 30000); }, {12, 13, 14, 15}},
      {"one byte flipped",
       [](const std::string &out) {
         std::string data = ReadFile(out + "/a.bin");
         // a.bin is the first file, so an offset in it is also an offset in the torrent: 40000 /
         // 16384 gives piece 2, the one piece this case loses.
         data[40000] ^= 0x20;
         WriteFile(out + "/a.bin", data);
       },
       {2}},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.What);
    TempFolder run;
    std::string out = run.File("out");
    // Written under the final names, as a finished download would have left them, and damaged
    // before the engine opens them.
    for (const auto &file : files) WriteFile(out + "/" + file.Path, file.Data);
    test.Damage(out);
    Engine engine(run.Path);
    ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("mixed", files, pieceLength)), out));
    ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
    std::vector<int> expected;
    // Built in ascending order because the comparison with HavePieces is one of whole vectors,
    // where order counts as well.
    for (int piece = 0; piece < engine.PieceCount(); piece++) {
      if (std::find(test.Lost.begin(), test.Lost.end(), piece) == test.Lost.end()) expected.push_back(piece);
    }
    EXPECT_EQ(expected, engine.HavePieces());
    // Whole pieces are counted as missing, not damaged bytes. Losing the 4321 bytes of c.txt costs
    // all 16384 bytes of piece 10, which also holds the end of b.bin and the start of d.bin.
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
  // This makes 301 pieces, the last of 5 bytes, which leaves the watcher many pieces in which to
  // stop the check after the hundredth.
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
    // The second condition waits for piece 100. The flag ends the loop if the check returns before
    // that, as the join below would otherwise wait forever.
    while (!done && position < 100) {
      Content_GetScanProgress(engine.Content, &position);
    }
    Event_Set(abort, 1);
  });
  int first = Content_ScanExisting(engine.Content, 1);
  done = true;
  watcher.join();
  // Asserted only after the join: a fatal failure returns from the test, and destroying a thread
  // that is still joinable would terminate the whole program.
  ASSERT_EQ(0, first) << "the check ended before the abort";
  int32_t stopped = 0;
  uint32_t scanning = 0;
  Content_GetScanProgress(engine.Content, &stopped);
  Content_IsScanning(engine.Content, &scanning);
  // Still 1 although the scan call has returned, so it tells of a check that is unfinished and not
  // of one running at this moment.
  EXPECT_EQ(1u, scanning);
  // The check moves on between the watcher's reading and the event, so the stop can only be placed
  // in a range. All data is good, so the number of pieces found must equal the position reached.
  EXPECT_GE(stopped, 100);
  EXPECT_LT(stopped, engine.PieceCount());
  EXPECT_EQ(static_cast<size_t>(stopped), engine.HavePieces().size());
  // The event was set by the watcher and has to be cleared by hand before the check is called
  // again, which this time is to reach the end.
  Event_Set(abort, 0);
  // Started only now, so it holds lines of the second scan alone, and a line for block 0 would
  // mean that the check began again from the start.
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
    // Sets the event only after the server has accepted the connection, so the abort meets a fetch
    // that is already waiting for an answer and not one that has yet to begin.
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
    // The join comes before accepted is read, and after the time is taken, so that waiting for
    // this thread does not count towards the fetch.
    stopper.join();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(0, result);
    // A fetch that returned only after some long timeout would also give 0. The limit of three
    // seconds is there to tell the two apart.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(log.Contains("Meta info fetch aborted")) << log.Text;
  }
}

TEST_F(ContentTest, CheckAndAcceptanceAtOnceCountEveryPieceOnce) {
  // The first half lies on disk; the engine fetches the second half while the check runs.
  std::vector<PayloadFile> files = {{"f", Bytes(400 * 16384, 12)}};
  std::string all = Joined(files);
  std::string out = Folder.File("out");
  // The file has its full size from the start, but pieces 200 to 399 are zeros and fail their
  // hashes until the loop below delivers them.
  std::string half = all.substr(0, all.size() / 2) + std::string(all.size() / 2, '\0');
  WriteFile(out + "/f", half);
  Engine engine(Folder.Path, {"writeback", 4 << 20, 1});
  ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("f", files, 16384)), out));
  std::thread check([&] { EXPECT_EQ(1, Content_ScanExisting(engine.Content, 1)); });
  // Waits until the check has made progress, so that the acceptances really run beside it and not
  // before it.
  int32_t position = 0;
  while (position == 0) Content_GetScanProgress(engine.Content, &position);
  // Goes down from piece 399 to 200, starting far from where the check begins, so that the two
  // work towards each other and may meet on the same pieces.
  for (int32_t piece = engine.PieceCount() - 1; piece >= engine.PieceCount() / 2; piece--) {
    Content_WriteBlock(engine.Content, all.data() + static_cast<int64_t>(piece) * 16384, piece, 0, 16384);
    uint32_t corrupt = 0;
    EXPECT_EQ(1, Content_AcceptPiece(engine.Content, piece, &corrupt));
  }
  check.join();
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(engine.Content, &have);
  // The bit field is the engine's own and not a copy, so it is read under the state lock. The
  // check inside is an EXPECT because a failing ASSERT would return with the lock still held.
  Content_LockState(engine.Content);
  EXPECT_EQ(1, BitField_IsFull(have));
  Content_UnlockState(engine.Content);
  // A piece counted by both the check and the acceptance would take its 16384 bytes off twice, and
  // the amount left would not come out at 0.
  EXPECT_EQ(0u, engine.BytesLeft());
}

// ---- resume files ---------------------------------------------------------------------------

TEST_F(ResumeTest, UsableResumeFileSkipsHashingAndIsThenDeleted) {
  FirstRun({0, 2, 5});
  // The engine of the first run closed when FirstRun returned, and that wrote the file. A failed
  // ASSERT inside FirstRun leaves only that function, so this one stops the test when there is
  // nothing to resume from.
  ASSERT_TRUE(Exists(ResumeFile));
  std::string text = ReadFile(ResumeFile);
  EXPECT_NE(std::string::npos, text.find("<OutputPath>" + Out + "/</OutputPath>")) << text;
  // Created after the first run, whose own check would otherwise add lines to the log that is
  // searched for hashing below.
  LogCapture log;
  EXPECT_EQ(std::vector<int>({0, 2, 5}), SecondRun(log));
  EXPECT_TRUE(log.Contains("Base accelerator used"));
  EXPECT_FALSE(log.Contains("Check block:"));
  // Recorded inside SecondRun while its engine was still open. The file seen by the next check is
  // the one written when that engine closed.
  EXPECT_FALSE(ResumeLeftAfterCheck);
  EXPECT_TRUE(Exists(ResumeFile)) << "closing after the check writes it again";
}

// ---- faults ---------------------------------------------------------------------------------

TEST_F(ContentTest, EraseRemovesTheFilesAndTheFoldersLeftEmpty) {
  std::vector<PayloadFile> files = MixedPayload();
  std::string out = Folder.File("out");
  Engine engine(Folder.Path);
  ASSERT_EQ(1, engine.Open(Torrent(MakeTorrent("mixed", files, 16384)), out));
  ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
  // Belongs to no file of the torrent, so it must survive, and with it the output folder, which is
  // then not empty.
  WriteFile(out + "/keep.txt", "mine");
  EXPECT_EQ(1, Content_Erase(engine.Content));
  // The listing includes folders as well as files, so a single line proves that "sub" and
  // "sub/deeper" are gone too.
  EXPECT_EQ("keep.txt", Trim(RunCommand("cd '" + out + "' && find . -mindepth 1 | sed 's|^./||'")));
}

}  // namespace
