// Resource container: packed files read back by name, name keys, every refusal of a damaged
// container (each byte flipped in turn, each header check, chunks outside the container), the
// trailer search, sequential mode, codec lifetime, disk mode and the global container.
#include <gtest/gtest.h>

#include <functional>

#include "platform/selfexe.h"
#include "runtime/core.h"
#include "tests/skin/ffs_fixture.h"
#include "tests/support/support.h"

using namespace ffstest;

namespace {

// Tests the resource container end to end: files are packed in memory, written to a temporary
// folder, opened, and read back by name. Opened creates the handle, opens the path and only then
// registers the codec, because opening drops codecs registered earlier; its Load asks for the
// unpacked size before loading. Tests of damage edit words of the packed bytes at known offsets
// before writing them, then check both the refusal and the logged reason. The path and the list of
// files are shared through the fixture, and a test may replace the list before packing.
struct FFSContainer : testing::Test {
  TempFolder Folder;
  std::string Path = Folder.File("skin.ffs");
  std::vector<std::pair<std::string, Bytes>> Files = {
      {"main.lst", Text("main.xml\nlanguages.xml\n")},
      {"main.xml", SkinLike(70000, 1)},
      {"images/noise.jpg", Random(3000, 2)},
      {"images/raw.gif", Text("FFC@ a file that only looks compressed")},
      {"a", Text("1")},
  };
  Bytes Container() { return Pack(Files); }
};

TEST_F(FFSContainer, PackedFilesLoadByAnyFormOfTheirName) {
  Bytes container = Container();
  ASSERT_FALSE(container.empty());
  WriteFile(Path, container);
  Opened open(Path);
  ASSERT_EQ(open.Result, 1);
  // The directory has one entry per packed file, five here.
  EXPECT_EQ(open.Ffs->Count, Files.size());
  EXPECT_EQ(open.Ffs->Flags, kFFSProgramFlags);
  for (const auto &[name, bytes] : Files) {
    Bytes loaded;
    ASSERT_TRUE(open.Load(name, &loaded)) << name;
    EXPECT_TRUE(loaded == bytes) << name;
  }
  // Each spelling must reduce to the same key: letter case and slash direction are ignored, "."
  // parts are dropped, ".." removes the part before it, and a trailing slash doesn't count.
  const char *variants[] = {"IMAGES/NOISE.JPG", "images\\noise.jpg", "./images/./noise.jpg", "sounds/../images/noise.jpg",
                            "images/noise.jpg/"};
  for (const char *name : variants) {
    Bytes loaded;
    EXPECT_TRUE(open.Load(name, &loaded) && loaded == Files[2].second) << name;
  }
  // Random bytes are stored as they are, the text compressed.
  EXPECT_EQ(FFS_SeekChunk(open.Ffs, FFS_NameKey(open.Ffs, "images/noise.jpg")), 3000u);
  // FFS_SeekChunk returns the stored length, not the unpacked one, so the 70000 bytes of text must
  // take fewer than 17500 in the container.
  EXPECT_LT(FFS_SeekChunk(open.Ffs, FFS_NameKey(open.Ffs, "main.xml")), 70000u / 4);
}

TEST_F(FFSContainer, NameKeysFollowTheContainerRule) {
  // The key is the CRC-32 of the name after the flags have been applied. With the program flags
  // "img/a.bmp" is summed as "IMG\A.BMP", while with flags 0 the name is summed as it stands, so
  // "main.lst" and "MAIN.LST" differ. A leading ".." has no part to remove and stays.
  struct Case {
    const char *Name;
    uint32_t Flags;
    uint32_t Key;
  } cases[] = {
      {"main.lst", kFFSProgramFlags, 0x3EAFFCC7}, {"MAIN.LST", kFFSProgramFlags, 0x3EAFFCC7},
      {"Main.Lst", kFFSFlagUpperCase, 0x3EAFFCC7}, {"./main.lst", kFFSProgramFlags, 0x3EAFFCC7},
      {"x/../main.lst", kFFSProgramFlags, 0x3EAFFCC7}, {"MAIN.LST", 0, 0x3EAFFCC7},
      {"main.lst", 0, Memory_Crc32("main.lst", 8)},
      {"img/a.bmp", kFFSProgramFlags, Memory_Crc32("IMG\\A.BMP", 9)},
      {"img\\a.bmp\\", kFFSProgramFlags, Memory_Crc32("IMG\\A.BMP", 9)},
      {"../a", kFFSProgramFlags, Memory_Crc32("..\\A", 4)},
  };
  for (const Case &c : cases) EXPECT_EQ(FFS_KeyOfName(c.Name, c.Flags), c.Key) << c.Name << " flags " << c.Flags;
  // Names are cut to 319 bytes before keying.
  std::string longName(400, 'q');
  EXPECT_EQ(FFS_KeyOfName(longName.c_str(), 0), Memory_Crc32(longName.data(), 319));
}

TEST_F(FFSContainer, PackerRefusesWhatAContainerCannotHold) {
  // Names that differ only in case share a key, so a lookup couldn't tell them apart. Names over
  // 319 bytes are refused because the key is made from the first 319 only.
  struct Case {
    const char *Name;
    std::vector<std::pair<std::string, Bytes>> Files;
    const char *Log;
  } cases[] = {
      {"empty file", {{"a.txt", Text("x")}, {"empty.txt", Bytes()}}, "'empty.txt': empty file"},
      {"one key twice", {{"Logo.ico", Text("x")}, {"LOGO.ICO", Text("y")}}, "'Logo.ico' and 'LOGO.ICO' have the same key"},
      {"long name", {{std::string(320, 'n'), Text("x")}}, "name longer than 319 bytes"},
  };
  for (const Case &c : cases) {
    LogCapture log;
    EXPECT_TRUE(Pack(c.Files).empty()) << c.Name;
    EXPECT_TRUE(log.Contains(c.Log)) << c.Name << ": " << log.Text;
  }
  // 319 bytes is the longest name accepted, one less than the refused case above.
  EXPECT_FALSE(Pack({{std::string(319, 'n'), Text("x")}}).empty());
}

// The CRC covers everything but the last 4 bytes of the last chunk, which the packer fills with
// padding after a compressed stream, and the trailer's own offset word, which a caller that
// passes the offset itself never reads.
TEST_F(FFSContainer, EveryFlippedByteIsRefusedOrHarmless) {
  // The inputs are small because the loop below writes and opens the whole container once for
  // every byte in it.
  Files = {{"main.lst", Text("main.xml\n")}, {"main.xml", SkinLike(900, 4)}, {"logo.ico", Random(200, 3)}};
  Bytes container = Container();
  ASSERT_FALSE(container.empty());
  // The word at 12 holds the container's size without the trailer, so the trailer begins at this
  // offset.
  const size_t size = Word(container, 12);
  ASSERT_EQ(container.size(), size + kFFSTrailerSize);
  LogCapture quiet;
  for (size_t at = 0; at < container.size(); at++) {
    Bytes damaged = container;
    // Inverting all eight bits guarantees that the byte really changes.
    damaged[at] ^= 0xFF;
    WriteFile(Path, damaged);
    Opened open(Path);
    // Eight bytes in all: the last four before the trailer and the trailer's first four, its
    // offset word. The checksum that follows at size + 4 is not exempt, as changing it makes the
    // comparison fail.
    bool uncovered = at >= size - 4 && at < size + 4;
    if (!uncovered) {
      EXPECT_EQ(open.Result, 0) << "byte " << at;
      continue;
    }
    // Damage here must not only pass the open but also leave every file intact.
    ASSERT_EQ(open.Result, 1) << "byte " << at;
    for (const auto &[name, bytes] : Files) {
      Bytes loaded;
      EXPECT_TRUE(open.Load(name, &loaded) && loaded == bytes) << name << ", byte " << at;
    }
  }
}

TEST_F(FFSContainer, EmptyContainerOpensAndHoldsNothing) {
  // An empty list still gives a valid container with a header and trailer, unlike the empty result
  // that Pack returns on a refusal.
  WriteFile(Path, Pack({}));
  LogCapture log;
  Opened open(Path);
  ASSERT_EQ(open.Result, 1);
  EXPECT_EQ(FFS_IsOpen(open.Ffs), 1);
  Bytes loaded;
  EXPECT_FALSE(open.Load("main.lst", &loaded));
  // Closed by hand, before the destructor runs, so that the log can be checked for complaints from
  // closing.
  FFS_Close(open.Ffs);
  EXPECT_FALSE(log.Contains("not properly closed")) << log.Text;
}

TEST_F(FFSContainer, OpenRefusesDamagedHeadersWithTheirReason) {
  Bytes good = Container();
  const uint32_t size = Word(good, 12);
  // The header has its tag at 0, the entry count at 4 and the size at 12, with the complements of
  // the last two at 8 and 16. Cases that set a false count or size also set the matching
  // complement; otherwise the complement check would refuse them before the check being tested.
  // Spoiling the tag sends the open to the trailer, whose offset word lies 8 bytes before the end
  // of the file.
  struct Case {
    const char *Name;
    std::function<void(Bytes *)> Damage;
    const char *Log;
  } cases[] = {
      {"no container", [](Bytes *b) { b->assign(6, 'x'); }, "doesn't contain FFS data!"},
      {"trailer at 0", [](Bytes *b) { (*b)[0] = 'X'; }, "doesn't contain FFS data!"},
      {"trailer past the end", [](Bytes *b) { (*b)[0] = 'X'; SetWord(b, b->size() - 8, 1u << 30); },
       "doesn't contain FFS data!"},
      {"trailer at no tag", [](Bytes *b) { (*b)[0] = 'X'; SetWord(b, b->size() - 8, 4); },
       "FFS Does not contain proper tag (Read 4 from"},
      {"count complement", [](Bytes *b) { (*b)[8] ^= 1; }, "FFS: CMatch Fail 5 != "},
      {"size complement", [](Bytes *b) { (*b)[16] ^= 1; }, "FFS: SMatch Fail"},
      {"directory larger than the container", [](Bytes *b) { SetWord(b, 4, 0x20000000); SetWord(b, 8, ~0x20000000u); },
       "Directory of 536870912 entries does not fit"},
      {"size past the host", [size](Bytes *b) { SetWord(b, 12, size + 1); SetWord(b, 16, ~(size + 1)); },
       "runs past the end"},
      {"crc", [](Bytes *b) { (*b)[40] ^= 1; }, "FFS: CMatch2 Fail"},
  };
  for (const Case &c : cases) {
    Bytes damaged = good;
    c.Damage(&damaged);
    WriteFile(Path, damaged);
    LogCapture log;
    Opened open(Path);
    EXPECT_EQ(open.Result, 0) << c.Name;
    EXPECT_TRUE(log.Contains(c.Log)) << c.Name << ": " << log.Text;
    // A refused open must not leave the handle half open.
    EXPECT_EQ(FFS_IsOpen(open.Ffs), 0) << c.Name;
  }
  LogCapture log;
  Opened missing(Folder.File("missing.ffs"));
  EXPECT_EQ(missing.Result, 0);
  EXPECT_TRUE(log.Contains("Couldn't open flat file '" + Folder.File("missing.ffs") + "'!")) << log.Text;
  WriteFile(Path, good);
  // The offset is one more than the file's length, so it must be refused as out of range.
  Opened shortHost(Path, 0, static_cast<uint32_t>(good.size() + 1));
  EXPECT_EQ(shortHost.Result, 0);
  EXPECT_TRUE(log.Contains("Offset too large for flat file")) << log.Text;
}

TEST_F(FFSContainer, AppendedContainerIsFoundThroughItsTrailer) {
  Bytes host = Random(5000, 7);
  // The packer is told where the container will sit, 5000 bytes into the host, and its trailer
  // records that offset.
  Bytes container = Pack(Files, static_cast<uint32_t>(host.size()));
  host.insert(host.end(), container.begin(), container.end());
  WriteFile(Path, host);
  uint32_t offset = 0;
  ASSERT_EQ(Platform_ReadContainerOffset(Path.c_str(), &offset), 1);
  EXPECT_EQ(offset, 5000u);
  // Probe 0 lands on the host's own bytes, so the container has to be found through the trailer;
  // probe 5000 hits its start directly. Both must end at the same offset.
  for (uint32_t probe : {0u, 5000u}) {
    Opened open(Path, probe, 5000);
    ASSERT_EQ(open.Result, 1) << probe;
    EXPECT_EQ(open.Ffs->Offset, 5000u);
    Bytes loaded;
    EXPECT_TRUE(open.Load("main.xml", &loaded) && loaded == Files[1].second);
  }
  // The sum runs from the offset given, so a caller that verifies must pass the container's start.
  LogCapture log;
  Opened wrong(Path, 0, 0);
  EXPECT_EQ(wrong.Result, 0);
  EXPECT_TRUE(log.Contains("FFS: CMatch2 Fail")) << log.Text;
  // Seven bytes can't hold the 8-byte trailer, so there is no offset to read.
  WriteFile(Path, Bytes(7, 1));
  EXPECT_EQ(Platform_ReadContainerOffset(Path.c_str(), &offset), 0);
}

TEST_F(FFSContainer, ChunksAreHeldToTheContainer) {
  Bytes good = Container();
  // Finds where a name's directory entry lies by comparing keys. The loop ends only on a match, so
  // the name must be one of the packed files.
  auto entry = [&](const char *name) {
    uint32_t key = FFS_KeyOfName(name, kFFSProgramFlags);
    for (size_t at = kFFSHeaderSize;; at += kFFSEntrySize) {
      if (Word(good, at) == key) return at;
    }
  };
  // The second word of a directory entry is the chunk's offset, and the second word of the chunk
  // is its stored length. Offset 8 falls inside the header, and a length of 1 << 20 is far more
  // than the whole container. An entry that points at another file's chunk is in range, so it must
  // be caught by the position check instead.
  struct Case {
    const char *Name;
    std::function<void(Bytes *)> Damage;
    const char *Log;
  } cases[] = {
      {"entry into the directory", [&](Bytes *b) { SetWord(b, entry("a") + 4, 8); }, "lies outside the container"},
      {"entry past the end", [&](Bytes *b) { SetWord(b, entry("a") + 4, static_cast<uint32_t>(b->size() - 8)); },
       "lies outside the container"},
      {"entry at another chunk",
       [&](Bytes *b) { SetWord(b, entry("a") + 4, Word(*b, entry("main.lst") + 4)); }, "FFS: Pos Fail"},
      {"stored length past the end", [&](Bytes *b) { SetWord(b, Word(*b, entry("a") + 4) + 4, 1u << 20); },
       "lies outside the container"},
  };
  for (const Case &c : cases) {
    Bytes damaged = good;
    c.Damage(&damaged);
    WriteFile(Path, damaged);
    // Verification is off, because the checksum would otherwise refuse the file at open and the
    // checks made while loading would never run.
    Opened open(Path, 0, 0, 0);
    ASSERT_EQ(open.Result, 1) << c.Name;
    LogCapture log;
    Bytes loaded;
    EXPECT_FALSE(open.Load("a", &loaded)) << c.Name;
    EXPECT_TRUE(log.Contains(c.Log)) << c.Name << ": " << log.Text;
  }
}

TEST_F(FFSContainer, LoadsNeedTheUnpackedSizeExactly) {
  WriteFile(Path, Container());
  Opened open(Path);
  LogCapture log;
  // Larger than either file, so only the size passed in is wrong, not the memory behind it.
  uint8_t buffer[100000];
  EXPECT_EQ(FFS_LoadFile(open.Ffs, "images/noise.jpg", buffer, 2999), 0);
  EXPECT_TRUE(log.Contains("Incompatible sizes (3000 != 2999)")) << log.Text;
  // The file is compressed, so here the codec compares the sizes; for the stored file above, the
  // container does it.
  EXPECT_EQ(FFS_LoadFile(open.Ffs, "main.xml", buffer, 70001), 0);
  EXPECT_TRUE(log.Contains("[Comp2] Memory size not same (70000 != 70001)")) << log.Text;
  // The comparison below is with the whole log, so the earlier messages have to go first.
  log.Clear();
  uint32_t size = 0;
  EXPECT_EQ(FFS_GetFileSize(open.Ffs, "nothere.xml", &size), 0);
  EXPECT_EQ(FFS_LoadFile(open.Ffs, "nothere.xml", buffer, 1), 0);
  char expected[80];
  snprintf(expected, sizeof(expected), "Size [%.8X] [nothere.xml]\nLoad [%.8X] [nothere.xml]\n",
           FFS_KeyOfName("nothere.xml", kFFSProgramFlags), FFS_KeyOfName("nothere.xml", kFFSProgramFlags));
  EXPECT_EQ(log.Text, expected);
}

namespace fake {
// Counts the calls to Create and Destroy, which shows when the container starts and ends a codec's
// life. The address of the counter doubles as a non-null state.
int created = 0, destroyed = 0;
int Create(void **state) { *state = &created; created++; return 1; }
int Destroy(void **state) { *state = nullptr; destroyed++; return 1; }
// Returning 0 means this codec claims no chunk.
int Detect(void *, const uint8_t *) { return 0; }
int GetSize(void *, const uint8_t *, uint32_t, uint32_t *) { return 0; }
int Decompress(void *, const uint8_t *, uint32_t, uint8_t *, uint32_t) { return 0; }
}  // namespace fake

TEST_F(FFSContainer, OpeningDropsTheCodecsRegisteredBefore) {
  WriteFile(Path, Container());
  FFSStruct *ffs = nullptr;
  FFS_Create(&ffs);
  FFS_AddCodec(ffs, "Fake", "0.1", fake::Create, fake::Destroy, fake::Decompress, fake::GetSize, fake::Detect);
  FFS_AddCodec(ffs, "Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decompress, Comp2_GetSize, Comp2_Detect);
  EXPECT_EQ(fake::created, 1);
  ASSERT_EQ(FFS_Open(ffs, Path.c_str(), 0, 0, 1), 1);
  // Opening destroys the state of each codec it drops, not just the list entry.
  EXPECT_EQ(fake::destroyed, 1);
  EXPECT_EQ(ffs->Codecs, nullptr);
  // Without the codec a compressed chunk is taken for the file itself.
  LogCapture log;
  // Exactly the unpacked size, so the load would succeed if the chunk were decompressed; its
  // stored length is under a quarter of that, hence the mismatch.
  uint8_t buffer[70000];
  EXPECT_EQ(FFS_LoadFile(ffs, "main.xml", buffer, sizeof(buffer)), 0);
  EXPECT_TRUE(log.Contains("Incompatible sizes")) << log.Text;
  FFS_Destroy(&ffs);
  EXPECT_EQ(ffs, nullptr);
}

TEST_F(FFSContainer, SequentialModeSkipsTheDirectoryUntilTheFirstMiss) {
  Bytes container = Container();
  // The word at 20 holds the container's flags.
  SetWord(&container, 20, kFFSProgramFlags | kFFSFlagSequential);
  const uint32_t size = Word(container, 12);
  // The flags are covered by the checksum, so it must be computed again or the open would fail. It
  // spans size - 4 bytes and is kept in the trailer's second word.
  SetWord(&container, size + 4, Memory_Crc32(container.data(), size - 4));
  WriteFile(Path, container);
  Opened open(Path);
  ASSERT_EQ(open.Result, 1);
  // With the directory's offsets spoilt, only the sequential path can find the chunks.
  std::vector<FFSDirectoryEntry> saved(open.Ffs->Directory, open.Ffs->Directory + open.Ffs->Count);
  // Only the directory in memory is changed; the file on disk stays valid.
  for (uint32_t i = 0; i < open.Ffs->Count; i++) open.Ffs->Directory[i].Offset = 0;
  std::vector<std::pair<uint32_t, const Bytes *>> stored;
  for (const auto &[name, bytes] : Files) stored.push_back({FFS_KeyOfName(name.c_str(), kFFSProgramFlags), &bytes});
  // Chunks are asked for in ascending key order, the order in which the sequential path has to
  // meet them.
  std::sort(stored.begin(), stored.end());
  for (const auto &[key, bytes] : stored) {
    uint32_t size = 0;
    // Asking for the size must not move past the chunk, since the load that follows needs the same
    // one.
    ASSERT_EQ(FFS_GetChunkSize(open.Ffs, key, &size), 1);
    Bytes loaded(size);
    ASSERT_EQ(FFS_LoadChunk(open.Ffs, key, loaded.data(), size), 1);
    EXPECT_TRUE(loaded == *bytes);
  }
  EXPECT_NE(open.Ffs->Flags & kFFSFlagSequential, 0u);
  LogCapture log;
  // After the last chunk the first key is no longer next in line. This miss clears the flag and
  // falls back to the directory, where the zeroed offsets make the lookup fail.
  EXPECT_EQ(FFS_SeekChunk(open.Ffs, stored[0].first), 0u);
  EXPECT_EQ(open.Ffs->Flags & kFFSFlagSequential, 0u);
  // With the offsets restored, loading works through the directory, and sequential mode stays off.
  std::copy(saved.begin(), saved.end(), open.Ffs->Directory);
  Bytes loaded;
  EXPECT_TRUE(open.Load("main.lst", &loaded) && loaded == Files[0].second);
  EXPECT_EQ(open.Ffs->Flags & kFFSFlagSequential, 0u);
}

TEST_F(FFSContainer, EmptyPathReadsFilesFromDisk) {
  LogCapture log;
  // An empty path succeeds without a container: names are then taken as disk paths, and FFS_IsOpen
  // still reports 0.
  Opened open("");
  EXPECT_EQ(open.Result, 1);
  EXPECT_TRUE(log.Contains("Flat/Fast File System Bypassed...\n"));
  EXPECT_EQ(FFS_IsOpen(open.Ffs), 0);
  WriteFile(Folder.File("main.lst"), Text("main.xml\n"));
  Bytes loaded;
  ASSERT_TRUE(open.Load(Folder.File("main.lst"), &loaded));
  EXPECT_TRUE(loaded == Text("main.xml\n"));
  uint8_t buffer[20];
  // The file holds 9 bytes, so a request for 20 must fail rather than return a short read.
  EXPECT_EQ(FFS_LoadFile(open.Ffs, Folder.File("main.lst").c_str(), buffer, 20), 0);
  EXPECT_TRUE(log.Contains("Unable to read from file '" + Folder.File("main.lst") + "'")) << log.Text;
  uint32_t size = 0;
  EXPECT_EQ(FFS_GetFileSize(open.Ffs, Folder.File("none").c_str(), &size), 0);
}

TEST_F(FFSContainer, GlobalContainerLivesFromFirstOpenToDestroy) {
  WriteFile(Path, Container());
  FFSStruct *global = nullptr;
  FFS_GetGlobal(&global);
  EXPECT_EQ(global, nullptr);
  ASSERT_EQ(FFS_OpenGlobal(Path.c_str(), 0, 0, 1), 1);
  // Registered after the open, which would have dropped it; the unpacked size checked below
  // depends on it.
  FFS_AddCodecGlobal("Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decompress, Comp2_GetSize, Comp2_Detect);
  FFS_GetGlobal(&global);
  ASSERT_NE(global, nullptr);
  uint32_t size = 0;
  EXPECT_EQ(FFS_GetFileSize(global, "MAIN.XML", &size), 1);
  EXPECT_EQ(size, 70000u);
  LogCapture log;
  FFS_DestroyGlobal();
  EXPECT_TRUE(log.Contains("Flat/Fast File System Removed...\n"));
  // Fetched again because the local pointer still holds the old address; only the global one has
  // been reset.
  FFS_GetGlobal(&global);
  EXPECT_EQ(global, nullptr);
}

TEST(FFSContainerDeath, WrongHandlesAreFatal) {
  EXPECT_EXIT(FFS_NameKey(nullptr, "a"), testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
  FFSStruct *ffs = nullptr;
  FFS_Create(&ffs);
  const char *wrong = "other.c";
  // The address of a plain string pointer stands in for a container, and the handle check must
  // stop it before any field is used.
  EXPECT_EXIT(FFS_IsOpen(reinterpret_cast<FFSStruct *>(&wrong)), testing::ExitedWithCode(1),
              "ABORT: Struct mismatch pointer");
  EXPECT_EXIT(FFS_LoadFile(ffs, nullptr, &wrong, 1), testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
  // The calls above end only their child processes, so the parent still owns this handle and has
  // to release it.
  FFS_Destroy(&ffs);
}

}  // namespace
