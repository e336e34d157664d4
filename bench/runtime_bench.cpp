// Throughput of the runtime's hashes and cipher beside the reference implementations: SHA-1 and
// RC4 beside OpenSSL, CRC-32 beside zlib. After the runs one line per pair gives the ratio of our
// throughput to the reference's.
#include <benchmark/benchmark.h>
// OpenSSL keeps RC4 only as a deprecated low-level call; it is the reference here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/rc4.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "runtime/core.h"
#include "runtime/crc32.h"
#include "runtime/rc4.h"
#include "runtime/sha1.h"
#include "runtime/str.h"

namespace {

constexpr int kMiB = 1 << 20;

// One shared pseudo-random buffer, made on the first call and never resized, so pointers into it
// stay valid. Code that writes in place works on a copy, which keeps the input the same for the
// other runs.
const std::vector<uint8_t> &Data() {
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(kMiB);
    uint32_t x = 12345;
    for (uint8_t &byte : bytes) {
      x = x * 1103515245 + 12345;
      // Takes bits 16 to 23, because the low bits of such a generator repeat after very few steps.
      byte = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
  }();
  return data;
}

void Sha1Ours(benchmark::State &state) {
  bool hardware = state.range(0) == 1;
  // The call's result is compared with the state asked for. Asking for 1 and getting 0 skips the
  // run, so the portable code is never timed under the hardware name.
  if (SHA1_SetHardwareEnabled(hardware) != (hardware ? 1 : 0)) {
    state.SkipWithError("no SHA extensions on this CPU");
    return;
  }
  SHA1Struct *context = nullptr;
  SHA1_Create(&context);
  uint8_t digest[20];
  for (auto _ : state) {
    // One context serves all iterations; the reset starts a new digest, so creation and
    // destruction stay outside the timing.
    SHA1_Reset(context);
    SHA1_Update(context, Data().data(), kMiB);
    SHA1_Final(context);
    SHA1_GetDigest(context, digest, sizeof(digest));
    benchmark::DoNotOptimize(digest);
  }
  // Yields the bytes_per_second counter that RatioReporter collects; without it the ratio line
  // would say "not measured".
  state.SetBytesProcessed(state.iterations() * kMiB);
  SHA1_Destroy(&context);
  // The switch takes no context, so it outlives this run; it is turned on again for those that
  // follow.
  SHA1_SetHardwareEnabled(1);
}
// The argument becomes part of the run's name, here "sha1/ours/1", and main looks the run up by
// that full name.
BENCHMARK(Sha1Ours)->Name("sha1/ours")->Arg(1);
BENCHMARK(Sha1Ours)->Name("sha1/ours-portable")->Arg(0);

// Mirrors our side: the context is allocated once and initialised again for each 1 MiB digest.
void Sha1OpenSsl(benchmark::State &state) {
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
    EVP_DigestUpdate(context, Data().data(), kMiB);
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
  EVP_MD_CTX_free(context);
}
BENCHMARK(Sha1OpenSsl)->Name("sha1/openssl");

// range(0) is the buffer size and range(1) selects the hardware path, so a run is named like
// "crc32/ours/4096/1". The small sizes show the cost per call, which 1 MiB hides.
void Crc32Ours(benchmark::State &state) {
  bool hardware = state.range(1) == 1;
  if (Crc32_SetHardwareEnabled(hardware) != (hardware ? 1 : 0)) {
    state.SkipWithError("no PCLMULQDQ on this CPU");
    return;
  }
  int64_t size = state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(Memory_Crc32(Data().data(), size));
  state.SetBytesProcessed(state.iterations() * size);
  Crc32_SetHardwareEnabled(1);
}
BENCHMARK(Crc32Ours)->Name("crc32/ours")->Args({kMiB, 1})->Args({4096, 1})->Args({256, 1});
BENCHMARK(Crc32Ours)->Name("crc32/ours-tables")->Args({kMiB, 0});

void Crc32Zlib(benchmark::State &state) {
  int64_t size = state.range(0);
  // Zero is zlib's starting value for a new checksum, so each iteration is a whole checksum and
  // not a continued one.
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, Data().data(), static_cast<uInt>(size)));
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(Crc32Zlib)->Name("crc32/zlib")->Arg(kMiB)->Arg(4096)->Arg(256);

// The buffer sizes of a peer connection's reads (16 KiB) and of a bulk pass (1 MiB); each call
// continues the stream, as a connection's does.
constexpr int kRc4Sizes[] = {16 << 10, kMiB};
// The text has 13 characters and the array also holds a terminator; the key calls pass 13 to leave
// that out.
constexpr unsigned char kRc4Key[] = "benchmark key";

void Rc4Ours(benchmark::State &state) {
  const int size = static_cast<int>(state.range(0));
  RC4Struct *rc4 = nullptr;
  RC4_Create(&rc4);
  RC4_SetKey(rc4, kRc4Key, 13);
  // A copy, because the cipher overwrites its buffer and Data() has to stay unchanged.
  std::vector<uint8_t> buffer(Data().begin(), Data().begin() + size);
  for (auto _ : state) {
    RC4_Crypt(rc4, buffer.data(), size);
    // Counts the buffer's new contents as visible to other code, so the writes can't be removed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * size);
  RC4_Destroy(&rc4);
}
BENCHMARK(Rc4Ours)->Name("rc4/ours")->Arg(kRc4Sizes[0])->Arg(kRc4Sizes[1]);

void Rc4OpenSsl(benchmark::State &state) {
  const int size = static_cast<int>(state.range(0));
  RC4_KEY key;
  RC4_set_key(&key, 13, kRc4Key);
  std::vector<uint8_t> buffer(Data().begin(), Data().begin() + size);
  for (auto _ : state) {
    // Input and output are the same buffer, as on our side.
    RC4(&key, static_cast<size_t>(size), buffer.data(), buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(Rc4OpenSsl)->Name("rc4/openssl")->Arg(kRc4Sizes[0])->Arg(kRc4Sizes[1]);

// The ratio itself: ours and OpenSSL's in turn over many short rounds, the best round of each, so
// that other work on a shared machine slows both alike instead of whichever ran alone at the time.
struct Rc4Pair {
  RC4Struct *Ours = nullptr;
  RC4_KEY Theirs;
  std::vector<uint8_t> Buffer;
  // Both ciphers get the same key bytes and later work on the one Buffer, so neither side has a
  // different memory layout.
  explicit Rc4Pair(int size) : Buffer(Data().begin(), Data().begin() + size) {
    RC4_Create(&Ours);
    RC4_SetKey(Ours, kRc4Key, 13);
    RC4_set_key(&Theirs, 13, kRc4Key);
  }
  ~Rc4Pair() { RC4_Destroy(&Ours); }
};

// Times whole rounds by hand, outside the benchmark library, so a benchmark filter doesn't turn
// this line off.
void PrintRc4Ratio(int size) {
  constexpr int kRounds = 40;
  constexpr int64_t kBytesPerRound = 8 << 20;
  Rc4Pair pair(size);
  // Keeps the bytes of a round equal for every size: 8 MiB is 512 calls of 16 KiB or 8 calls of 1
  // MiB. The lower bound of one covers sizes beyond 8 MiB.
  const int calls = static_cast<int>(std::max<int64_t>(1, kBytesPerRound / size));
  double best[2] = {0, 0};
  for (int round = 0; round < kRounds; round++) {
    for (int side = 0; side < 2; side++) {
      const auto start = std::chrono::steady_clock::now();
      for (int call = 0; call < calls; call++) {
        if (side == 0) {
          RC4_Crypt(pair.Ours, pair.Buffer.data(), size);
        } else {
          RC4(&pair.Theirs, static_cast<size_t>(size), pair.Buffer.data(), pair.Buffer.data());
        }
      }
      benchmark::ClobberMemory();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Keeps the highest throughput in bytes per second; a round slowed by other work simply
      // loses to a better one.
      best[side] = std::max(best[side], static_cast<double>(calls) * size / seconds);
    }
  }
  printf("rc4 ratio vs openssl (%d bytes, best of %d rounds in turn): %.3f (%.0f MB/s vs %.0f MB/s)\n", size, kRounds,
         best[0] / best[1], best[0] / 1e6, best[1] / 1e6);
}

}  // namespace

int main(int argc, char **argv) {
  Memory_Init(kMemoryNoLimit);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "sha1 ratio vs openssl", "sha1/ours/1", "sha1/openssl");
  PrintRatio(reporter, "sha1 portable ratio vs openssl", "sha1/ours-portable/0", "sha1/openssl");
  // Kept as text because they are pasted into run names; they must match the sizes registered for
  // both CRC-32 benchmarks.
  const char *sizes[] = {"1048576", "4096", "256"};
  for (const char *size : sizes) {
    std::string label = std::string("crc32 ratio vs zlib (") + size + " bytes)";
    PrintRatio(reporter, label.c_str(), std::string("crc32/ours/") + size + "/1", std::string("crc32/zlib/") + size);
  }
  // The table run exists for 1 MiB only, and its trailing 0 is the hardware argument.
  PrintRatio(reporter, "crc32 tables ratio vs zlib", "crc32/ours-tables/1048576/0", "crc32/zlib/1048576");
  for (int size : kRc4Sizes) PrintRc4Ratio(size);
  benchmark::Shutdown();
  return 0;
}
