// Linux only: the download runs in forked children that are killed with SIGKILL.
// A download killed with SIGKILL at random moments while it writes through the write-back
// cache, round after round with resume files on: the existing-data check that follows never
// takes a piece as verified that is not intact on disk, a file under its final name is always
// whole, and a resume file older than the data it describes is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "tests/BASE/engine_fixture.h"

using namespace engine_test;

namespace {

constexpr int32_t kPieceLength = 65536;
constexpr int32_t kBlock = 16384;

std::vector<PayloadFile> CrashPayload() {
  return {{"a.bin", Bytes(1500001, 31)}, {"sub/b.bin", Bytes(700000, 32)}, {"c.bin", Bytes(900007, 33)}};
}

CacheMode WriteBack() { return {"writeback", 1 << 20, 1}; }

// The child: checks what is there, then writes the missing pieces block by block in random
// order, slowly enough to be killed in the middle.
[[noreturn]] void RunDownload(const std::string &folder, const std::string &torrent, const std::string &out,
                              const std::string &all, uint32_t seed) {
  {
    Engine engine(folder, WriteBack());
    Kickstart_SetEnabled(engine.Kick, 1);
    if (!engine.Open(torrent, out) || !Content_ScanExisting(engine.Content, 1)) _exit(2);
    std::vector<std::pair<int32_t, int32_t>> blocks;
    for (int32_t piece = 0; piece < engine.PieceCount(); piece++) {
      if (Content_HasPiece(engine.Content, piece)) continue;
      int32_t size = 0;
      Content_GetPieceSize(engine.Content, piece, &size);
      for (int32_t offset = 0; offset < size; offset += kBlock) blocks.push_back({piece, offset});
    }
    std::mt19937 random(seed);
    std::shuffle(blocks.begin(), blocks.end(), random);
    std::vector<int> left(engine.PieceCount(), 0);
    for (const auto &block : blocks) left[block.first]++;
    for (const auto &[piece, offset] : blocks) {
      int32_t size = 0;
      Content_GetPieceSize(engine.Content, piece, &size);
      int32_t length = std::min(kBlock, size - offset);
      Content_WriteBlock(engine.Content, all.data() + static_cast<int64_t>(piece) * kPieceLength + offset, piece,
                         offset, length);
      if (--left[piece] == 0) {
        uint32_t corrupt = 0;
        Content_AcceptPiece(engine.Content, piece, &corrupt);
      }
      usleep(150);
    }
  }
  _exit(0);
}

void KillAtRandom(pid_t child, int maxMs, std::mt19937 &random) {
  usleep(std::uniform_int_distribution<int>(0, maxMs)(random) * 1000);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

int64_t ModifyTime(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_mtime) : -1;
}

// The check after a crash; every piece it takes as present is compared with the payload.
struct CheckResult {
  std::vector<int> Have;
  bool UsedResume;
  std::string Log;
};

CheckResult CheckAfterCrash(const std::string &folder, const std::string &torrent, const std::string &out,
                            const std::string &all, const std::vector<PayloadFile> &files) {
  CheckResult result{};
  LogCapture log;
  Engine engine(folder, WriteBack());
  Kickstart_SetEnabled(engine.Kick, 1);
  EXPECT_EQ(1, engine.Open(torrent, out));
  EXPECT_EQ(1, Content_ScanExisting(engine.Content, 1));
  result.Have = engine.HavePieces();
  result.UsedResume = log.Contains("Base accelerator used");
  result.Log = log.Text;
  std::string disk;
  for (const auto &file : files) {
    std::string final = out + "/" + file.Path;
    std::string data = Exists(final) ? ReadFile(final) : ReadFile(final + ".partial");
    if (Exists(final)) {
      EXPECT_EQ(file.Data, data) << file.Path << " has its final name but is not whole";
    }
    data.resize(file.Data.size());
    disk += data;
  }
  for (int piece : result.Have) {
    EXPECT_EQ(all.substr(static_cast<size_t>(piece) * kPieceLength, kPieceLength),
              disk.substr(static_cast<size_t>(piece) * kPieceLength, kPieceLength))
        << "piece " << piece << " taken as verified but not intact";
  }
  return result;
}

TEST(ContentCrash, KilledWhileWritingNeverLeavesAPieceTakenAsVerifiedThatIsNotIntact) {
  TempFolder folder;
  std::vector<PayloadFile> files = CrashPayload();
  std::string all;
  for (const auto &file : files) all += file.Data;
  std::string torrent = folder.File("crash.torrent");
  WriteFile(torrent, MakeTorrent("crash", files, kPieceLength));
  std::string out = folder.File("out");
  std::mt19937 random(20261219);
  size_t had = 0;
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE(round);
    // Every third round starts over, so that kills keep landing in the middle of writing.
    if (round % 3 == 0) {
      RunCommand("rm -rf '" + out + "' '" + folder.File("resume") + "'");
      had = 0;
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) RunDownload(folder.Path, torrent, out, all, round + 1);
    KillAtRandom(child, 40, random);
    CheckResult check = CheckAfterCrash(folder.Path, torrent, out, all, files);
    EXPECT_GE(check.Have.size(), had) << "a piece verified before was lost";
    had = check.Have.size();
  }
}

TEST(ContentCrash, ResumeFileOlderThanTheDataIsRefused) {
  TempFolder folder;
  std::vector<PayloadFile> files = CrashPayload();
  std::string all;
  for (const auto &file : files) all += file.Data;
  std::string torrent = folder.File("crash.torrent");
  WriteFile(torrent, MakeTorrent("crash", files, kPieceLength));
  std::string out = folder.File("out");
  // A first run and a check leave a resume file; it is kept aside.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunDownload(folder.Path, torrent, out, all, 1);
  std::mt19937 random(7);
  KillAtRandom(child, 30, random);
  CheckAfterCrash(folder.Path, torrent, out, all, files);
  std::string resume = RunCommand("ls " + folder.File("resume") + "/*.kick | head -1");
  resume.erase(resume.find_last_not_of('\n') + 1);
  ASSERT_TRUE(Exists(resume));
  std::string saved = ReadFile(resume);
  int64_t savedTime = ModifyTime(resume);
  // A later run writes more data (in a later second), and is killed.
  sleep(1);
  child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunDownload(folder.Path, torrent, out, all, 2);
  // Killed once it has written something (or after ten seconds).
  auto changed = [&] {
    for (const auto &file : files) {
      std::string final = out + "/" + file.Path;
      if (std::max(ModifyTime(final), ModifyTime(final + ".partial")) > savedTime) return true;
    }
    return false;
  };
  for (int wait = 0; wait < 2000 && !changed(); wait++) usleep(5000);
  KillAtRandom(child, 5, random);
  // The old resume file comes back, with its old time.
  WriteFile(resume, saved);
  struct timespec times[2] = {{savedTime, 0}, {savedTime, 0}};
  utimensat(AT_FDCWD, resume.c_str(), times, 0);
  CheckResult check = CheckAfterCrash(folder.Path, torrent, out, all, files);
  ASSERT_TRUE(changed()) << "the second run wrote nothing before it was killed";
  EXPECT_FALSE(check.UsedResume);
  EXPECT_NE(std::string::npos, check.Log.find("File changed after its accelerator was written")) << check.Log;
}

}  // namespace
