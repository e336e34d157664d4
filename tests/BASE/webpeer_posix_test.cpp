// Linux only: a web download into a disk too small for it, a tmpfs in a mount namespace of a
// forked child.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>

#include "tests/BASE/disk_posix_fixture.h"
#include "tests/BASE/web_fixture.h"

namespace {

using namespace web_test;

constexpr int kPieceLength = 32768;
constexpr int64_t kMinutes = 60 * 1000;

std::vector<PayloadFile> OneFile() { return {{"payload.bin", Bytes(10 * kPieceLength - 1234, 3)}}; }

struct WebSeedDiskTest : testing::Test {
  VirtualClock Clock;
  TempFolder Folder;
};

size_t Occurrences(const std::string &text, const std::string &what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
  return count;
}

// In a child with a mount namespace of its own, a web download into a tmpfs too small for it. A
// piece is hashed from the buffer it came in, but taken only when its write reached the content:
// every piece in have is on disk as it should be. The piece goes to the content in one write,
// yet a failed one counts an error for each of its blocks, as block writes would. Exit 77: the
// mount was refused.
int WebDownloadIntoSmallDisk(VirtualClock &clock, const std::string &folder) {
  std::string disk = folder + "/out";
  if (!MountSmallDisk(disk, "128k")) return 77;
  int failures = 0;
  LogCapture log;
  {
    auto files = OneFile();
    WebOrigin good;
    good.Serve("/seed/payload.bin", files[0].Data);
    WebRig rig(folder, "payload.bin", files, kPieceLength, {{good.Url("/seed/"), "good"}});
    WebBase_SetActive(rig.Set, 1);
    rig.Run(clock, [&] { return log.Contains("Deliver unable to write"); }, kMinutes);
    // Every piece here has two blocks; each failed write of one is one failed file-list write.
    size_t blockErrors = Occurrences(log.Text, "Deliver unable to write");
    if (blockErrors == 0 || blockErrors != 2 * Occurrences(log.Text, "I/O failed (payload.bin)")) failures++;
    rig.Run(clock, [] { return false; }, 2000);
    std::string written = ReadFile(disk + "/payload.bin.partial");
    written.resize(files[0].Data.size());
    auto have = rig.Download.HavePieces();
    for (int piece : have) {
      if (written.compare(piece * kPieceLength, kPieceLength, files[0].Data, piece * kPieceLength, kPieceLength) != 0) {
        failures++;
      }
    }
    if (have.empty() || have.size() == size_t(rig.Download.PieceCount()) || !log.Contains("Deliver unable to write")) {
      failures++;
    }
  }
  umount(disk.c_str());
  return failures == 0 ? 0 : 3;
}

TEST_F(WebSeedDiskTest, APieceWhoseWriteFailedIsNotTakenThoughItsBufferHashes) {
  int status = ExitOfChild([&] { return WebDownloadIntoSmallDisk(Clock, Folder.Path); });
  if (status == 77) GTEST_SKIP() << "cannot mount a small tmpfs here (needs a mount namespace)";
  EXPECT_EQ(0, status);
}

}  // namespace
