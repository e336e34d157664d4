// The existing-data check of a 4 GiB payload (four 1 GiB files, 4 MiB pieces) beside `sha1sum`
// over the same files, in one run with the page cache warm for both (every file is read once
// first, and each side runs three times, the best run counting). Prints both throughputs and the
// ratio of ours to sha1sum's, with the block cache off and through a 32 MiB cache; the target
// is >= 0.9x.
// Usage: content_check_bench [folder]   (default $TMPDIR or /tmp; needs 4 GiB free there)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "runtime/bitfield.h"
#include "runtime/core.h"
#include "runtime/sha1.h"
#include "bench/bench_engine.h"

namespace {

// Writes a pseudo-random payload to disk, then compares the time the engine takes to verify it
// with the time sha1sum takes to read and hash the same files. MakePayload hashes each piece as it
// writes it, and Metainfo wraps those hashes in a torrent description that RunOurs loads from
// memory. main repeats the three measurements in turn, keeps the best of each and removes the
// payload before printing. File order, file size and piece length must agree between the writer
// and the description, or pieces will not verify.
constexpr int64_t kFileSize = 1LL << 30;
constexpr int kFiles = 4;
constexpr int32_t kPieceLength = 4 << 20;
constexpr int kRuns = 3;
constexpr uint32_t kCacheBytes = 32 << 20;

// A bencoded string is its byte count, a colon and the bytes: "f0.bin" becomes "6:f0.bin".
std::string BStr(const std::string &text) { return std::to_string(text.size()) + ":" + text; }

double Seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Writes the payload and returns the info dictionary's piece hashes.
std::string MakePayload(const std::string &folder) {
  std::vector<uint8_t> piece(kPieceLength);
  SHA1Struct *sha1 = nullptr;
  SHA1_Create(&sha1);
  std::string hashes;
  // The xorshift state must start nonzero, because zero would only ever produce zero. It carries
  // on across pieces and files, and the fixed seed gives the same payload every time.
  uint64_t state = 88172645463325252ULL;
  for (int file = 0; file < kFiles; file++) {
    std::string path = folder + "/payload/f" + std::to_string(file) + ".bin";
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    // A file holds exactly 256 pieces of 4 MiB, so no piece spans two files and hashing one buffer
    // gives a whole piece hash.
    for (int64_t at = 0; at < kFileSize; at += kPieceLength) {
      auto *words = reinterpret_cast<uint64_t *>(piece.data());
      for (size_t i = 0; i < piece.size() / 8; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
      }
      // A short write also ends the program, since the hashes would no longer match the files.
      if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
        std::fprintf(stderr, "cannot write the payload\n");
        std::exit(1);
      }
      uint8_t digest[20];
      // One hash object serves all pieces, so it is reset before each.
      SHA1_Reset(sha1);
      SHA1_Update(sha1, piece.data(), static_cast<int64_t>(piece.size()));
      SHA1_Final(sha1);
      SHA1_GetDigest(sha1, digest, sizeof(digest));
      hashes.append(reinterpret_cast<char *>(digest), sizeof(digest));
    }
    close(fd);
  }
  SHA1_Destroy(&sha1);
  return hashes;
}

// Bencoded dictionary keys must be in sorted order: length before path, and files, name, piece
// length, pieces. The files are listed in the order MakePayload hashed them.
std::string Metainfo(const std::string &hashes) {
  std::string files;
  for (int file = 0; file < kFiles; file++) {
    files += "d6:lengthi" + std::to_string(kFileSize) + "e4:pathl" + BStr("f" + std::to_string(file) + ".bin") + "ee";
  }
  return "d4:infod5:filesl" + files + "e4:name" + BStr("payload") + "12:piece lengthi" + std::to_string(kPieceLength) +
         "e6:pieces" + BStr(hashes) + "ee";
}

// Each call builds a new manager, so no verified pieces carry over from an earlier run. Returns -1
// if the content is refused or the scan fails; a cacheBytes of 0 leaves the cache size unset.
double RunOurs(const std::string &folder, const std::string &metainfo, uint32_t cacheBytes, int *found) {
  ManagerStruct *manager = nullptr;
  Manager_Create(&manager);
  CacheStruct *cache = nullptr;
  Manager_GetCache(manager, &cache);
  if (cacheBytes > 0) Cache_SetBufferSize(cache, cacheBytes);
  ManagerMemberStruct *member = nullptr;
  Manager_AddMember(manager, &member);
  BaseStruct *base = nullptr;
  ContentStruct *content = nullptr;
  Manager_GetMemberBase(manager, member, &base);
  Base_GetContent(base, &content);
  Content_SetSource(content, kContentSourceMemory, "bench");
  Content_SetMemorySource(content, metainfo.data(), static_cast<int64_t>(metainfo.size()));
  double seconds = -1;
  if (Content_Initialize(content)) {
    Content_SetOutputPath(content, (folder + "/payload").c_str());
    // Only the scan is timed, not the setup or the parsing of the metainfo.
    double start = Seconds();
    if (Content_ScanExisting(content, 1)) seconds = Seconds() - start;
    // The bitfield is fetched and counted under the content's state lock.
    Content_LockState(content);
    BitFieldStruct *have = nullptr;
    Content_GetBitfield(content, &have);
    BitField_GetSetCount(have, found);
    Content_UnlockState(content);
  }
  Manager_RemoveMember(manager, member);
  Manager_ReleaseMember(manager, &member);
  Manager_Destroy(&manager);
  return seconds;
}

// The time includes starting the shell and sha1sum, small beside hashing 4 GiB. A nonzero exit
// status gives -1.
double RunSha1sum(const std::string &folder) {
  std::string command = "sha1sum";
  for (int file = 0; file < kFiles; file++) command += " '" + folder + "/payload/f" + std::to_string(file) + ".bin'";
  command += " > /dev/null";
  double start = Seconds();
  if (std::system(command.c_str()) != 0) return -1;
  return Seconds() - start;
}

}  // namespace

int main(int argc, char **argv) {
  const char *tmp = std::getenv("TMPDIR");
  std::string parent = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  // The process id keeps the folders of simultaneous runs apart.
  std::string folder = parent + "/content-check-bench-" + std::to_string(getpid());
  std::system(("mkdir -p '" + folder + "/payload'").c_str());
  BenchStartQuietRuntime();
  std::printf("Writing a %d GiB payload in %s ...\n", kFiles, folder.c_str());
  std::string metainfo = Metainfo(MakePayload(folder));
  RunSha1sum(folder);  // warms the page cache
  double ours = 1e9;
  double cached = 1e9;
  double reference = 1e9;
  int found = 0;
  // The three measurements alternate, so a slow spell on the machine does not fall on one side
  // only.
  for (int run = 0; run < kRuns; run++) {
    double mine = RunOurs(folder, metainfo, 0, &found);
    // This call overwrites found, so the count printed at the end comes from the last run through
    // the cache.
    double throughCache = RunOurs(folder, metainfo, kCacheBytes, &found);
    double theirs = RunSha1sum(folder);
    if (mine < 0 || throughCache < 0 || theirs < 0) {
      std::printf("a run failed (ours %.2f s, through the cache %.2f s, sha1sum %.2f s)\n", mine, throughCache, theirs);
      std::system(("rm -rf '" + folder + "'").c_str());
      return 1;
    }
    ours = std::min(ours, mine);
    cached = std::min(cached, throughCache);
    reference = std::min(reference, theirs);
  }
  // Frees the 4 GiB before the report; the failure path above does its own removal.
  std::system(("rm -rf '" + folder + "'").c_str());
  Alert_Free();
  double bytes = static_cast<double>(kFiles) * kFileSize;
  std::printf(
      "Existing-data check: %.0f MB/s, through a %d MiB cache %.0f MB/s (%d/%d pieces found), sha1sum: %.0f MB/s\n",
      bytes / ours / 1e6, static_cast<int>(kCacheBytes >> 20), bytes / cached / 1e6, found,
      static_cast<int>(bytes / kPieceLength), bytes / reference / 1e6);
  // Times are inverted to compare speeds: 2.0 s for ours against 1.8 s for sha1sum gives 0.90x.
  // Missing the target does not change the exit status.
  std::printf("Ratio ours/sha1sum: %.2fx with the cache off, %.2fx through the cache (target >= 0.9x)\n",
              reference / ours, reference / cached);
  return 0;
}
