// Linux only: the checks that need the Linux kernel: a resume folder others may write to
// (its mode bits), file times set with utimes, a file-size limit (setrlimit), full tmpfs disks in
// mount namespaces of forked children, and a dangling symbolic link under a final name.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/BASE/content_fixture.h"
#include "tests/BASE/disk_posix_fixture.h"

namespace {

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

}  // namespace
