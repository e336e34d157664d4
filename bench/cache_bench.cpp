// The disk side of a download at full speed: every 16 KiB block of a 4 GiB download written once
// in random order into a sparse file, as peers deliver them, each piece read back through the
// same road once its last block is in (as verification does). Three runs over the same order:
// through the block cache with write-back, with the cache off (storage alone), and plain pwrite
// calls as the reference. Prints GB/s for each and our ratio to the reference (best of two runs
// each). The files live beside this program (the build folder) and are removed after each run.
// Usage: cache_bench [gibibytes]   (default 4)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "BASE/alert.h"
#include "BASE/cache.h"
#include "BASE/storage.h"
#include "runtime/core.h"

namespace {

constexpr uint32_t kBlock = 16384;
constexpr uint32_t kPiece = 256 * 1024;
constexpr uint32_t kBlocksPerPiece = kPiece / kBlock;
constexpr uint32_t kCacheBytes = 64u << 20;

struct Order {
  std::vector<uint32_t> Blocks;  // block numbers in arrival order
  uint64_t Size;
};

Order MakeOrder(uint64_t size) {
  Order order;
  order.Size = size;
  order.Blocks.resize(size / kBlock);
  for (uint32_t i = 0; i < order.Blocks.size(); i++) order.Blocks[i] = i;
  std::shuffle(order.Blocks.begin(), order.Blocks.end(), std::mt19937(20261219));
  return order;
}

// Payload bytes that differ per block, so nothing can be skipped by accident.
void FillBlock(std::vector<uint8_t> &block, uint32_t number) {
  uint64_t *words = reinterpret_cast<uint64_t *>(block.data());
  for (size_t i = 0; i < block.size() / 8; i++) words[i] = (static_cast<uint64_t>(number) << 32) | i;
}

std::string ProgramFolder() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return ".";
  path[length] = 0;
  std::string text(path);
  return text.substr(0, text.rfind('/'));
}

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Processor seconds (user and system) of this process so far.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// cacheOn 1: through the cache with write-back; 0: the storage alone. -1 on a failure.
double RunOurs(const Order &order, const std::string &path, int cacheOn) {
  StorageStruct *storage = nullptr;
  CacheStruct *cache = nullptr;
  Storage_Open(&storage);
  Cache_Open(&cache);
  Cache_SetStorage(cache, storage);
  if (cacheOn) Cache_SetBufferSize(cache, kCacheBytes);
  Storage_SetSparse(storage, path.c_str());
  Storage_SetFileSize(storage, path.c_str(), static_cast<int64_t>(order.Size));
  Cache_SetFileInfo(cache, path.c_str(), order.Size, kPiece);

  std::vector<uint8_t> block(kBlock), piece(kPiece);
  std::vector<uint8_t> have(order.Size / kPiece, 0);
  double start = Seconds();
  int ok = 1;
  for (uint32_t number : order.Blocks) {
    FillBlock(block, number);
    uint64_t offset = static_cast<uint64_t>(number) * kBlock;
    ok &= Cache_Write(cache, path.c_str(), offset, block.data(), kBlock);
    uint32_t index = number / kBlocksPerPiece;
    if (++have[index] == kBlocksPerPiece) {
      uint64_t pieceOffset = static_cast<uint64_t>(index) * kPiece;
      ok &= Cache_Read(cache, path.c_str(), pieceOffset, piece.data(), kPiece);
      ok &= Cache_FlushRange(cache, path.c_str(), pieceOffset, pieceOffset + 1);
    }
  }
  ok &= Cache_FlushAll(cache);
  double elapsed = Seconds() - start;
  Cache_Close(&cache);
  Storage_Rename(storage, path.c_str(), kStorageRenameFinal);
  Storage_Close(&storage);
  unlink(path.c_str());
  return ok ? elapsed : -1;
}

double RunReference(const Order &order, const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(order.Size)) != 0) return -1;
  std::vector<uint8_t> block(kBlock), piece(kPiece);
  std::vector<uint8_t> have(order.Size / kPiece, 0);
  double start = Seconds();
  bool ok = true;
  for (uint32_t number : order.Blocks) {
    FillBlock(block, number);
    ok &= pwrite(fd, block.data(), kBlock, static_cast<off_t>(number) * kBlock) == kBlock;
    uint32_t index = number / kBlocksPerPiece;
    if (++have[index] == kBlocksPerPiece) {
      ok &= pread(fd, piece.data(), kPiece, static_cast<off_t>(index) * kPiece) == kPiece;
    }
  }
  double elapsed = Seconds() - start;
  close(fd);
  unlink(path.c_str());
  return ok ? elapsed : -1;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t gibibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
  if (gibibytes == 0) gibibytes = 4;
  Core_CreateLock();
  Memory_Init(kMemoryNoLimit);
  Alert_Init();
  Order order = MakeOrder(gibibytes << 30);
  std::string folder = ProgramFolder();
  double gigabytes = static_cast<double>(order.Size) / 1e9;

  // Each run starts with nothing dirty in the page cache, and the three alternate twice: the
  // best of two stands, so one run's write-back does not weigh on the next.
  // The processor time of each run is printed too: on a busy machine the wall clock measures
  // the disk's write-back as much as the code.
  struct Row {
    const char *Name;
    double Seconds;
    double Cpu;
  } rows[] = {{"cache (write-back 64 MiB)", 0, 0}, {"storage alone (cache off)", 0, 0}, {"pwrite reference", 0, 0}};
  for (int round = 0; round < 2; round++) {
    for (int run = 0; run < 3; run++) {
      sync();
      double cpu = CpuSeconds();
      double seconds = run == 0   ? RunOurs(order, folder + "/cache_bench.cache.bin", 1)
                       : run == 1 ? RunOurs(order, folder + "/cache_bench.storage.bin", 0)
                                  : RunReference(order, folder + "/cache_bench.reference.bin");
      cpu = CpuSeconds() - cpu;
      if (seconds < 0 || rows[run].Seconds < 0) {
        rows[run].Seconds = -1;
      } else if (rows[run].Seconds == 0 || seconds < rows[run].Seconds) {
        rows[run].Seconds = seconds;
        rows[run].Cpu = cpu;
      }
    }
  }
  double reference = rows[2].Seconds;
  std::printf("%llu GiB in random 16 KiB blocks, each 256 KiB piece read back when complete\n",
              static_cast<unsigned long long>(gibibytes));
  std::printf("%-28s %10s %10s %10s\n", "run", "GB/s", "ratio", "cpu s");
  int failed = 0;
  for (const Row &row : rows) {
    if (row.Seconds <= 0) {
      std::printf("%-28s %10s\n", row.Name, "failed");
      failed = 1;
      continue;
    }
    std::printf("%-28s %10.2f %9.2fx %10.2f\n", row.Name, gigabytes / row.Seconds,
                reference > 0 ? reference / row.Seconds : 0.0, row.Cpu);
  }
  Alert_Free();
  return failed;
}
