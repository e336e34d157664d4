// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value all ones, final
// complement), as in zlib and PNG. Long buffers are folded 64 bytes at a time with PCLMULQDQ
// (chosen once at run time from cpuid); the folded 128-bit remainder and every short buffer go
// through slicing-by-8 tables, which are also the whole engine on CPUs without the instruction.
#include <array>
#include <atomic>
#include <cstring>

#include "runtime/core.h"
#include "runtime/crc32.h"
#include "runtime/str.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVO_CRC32_X86 1
#endif

constexpr uint32_t kReflectedPolynomial = 0xEDB88320;
constexpr uint64_t kPolynomial = 0x104C11DB7;  // x^32 + ... + 1, high degree in the high bits

typedef std::array<std::array<uint32_t, 256>, 8> Crc32Tables;

static constexpr Crc32Tables MakeTables() {
  Crc32Tables tables{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
    tables[0][n] = c;
  }
  for (int t = 1; t < 8; t++) {
    for (int n = 0; n < 256; n++) tables[t][n] = (tables[t - 1][n] >> 8) ^ tables[0][tables[t - 1][n] & 0xFF];
  }
  return tables;
}
static constexpr Crc32Tables kTables = MakeTables();

static inline uint32_t Load32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// reg is the running register (already complemented at the start).
static uint32_t UpdateTables(uint32_t reg, const uint8_t *p, int64_t n) {
  for (; n >= 8; n -= 8, p += 8) {
    uint32_t low = Load32(p) ^ reg;
    uint32_t high = Load32(p + 4);
    reg = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
          kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
          kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
  }
  for (; n > 0; n--, p++) reg = kTables[0][(reg ^ *p) & 0xFF] ^ (reg >> 8);
  return reg;
}

#ifdef ORVO_CRC32_X86

// A 128-bit register loaded from 16 message bytes holds the message bit of position i at bit i,
// so its low 64 bits H are the higher-degree half: the chunk is H x^64 + L. Moving it forward by
// D bits multiplies it by x^D, done as H (x^(D+64) mod P) + L (x^D mod P). A carry-less product of
// two such reflected values carries an extra factor x, hence the constants x^(D+63) and x^(D-1).
static constexpr uint64_t PowerModP(int exponent) {
  uint64_t r = 1;
  for (int i = 0; i < exponent; i++) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= kPolynomial;
  }
  return r;
}

static constexpr uint64_t Reflected(uint64_t remainder) {
  uint32_t in = static_cast<uint32_t>(remainder);
  uint32_t out = 0;
  for (int i = 0; i < 32; i++) out |= ((in >> i) & 1u) << (31 - i);
  return static_cast<uint64_t>(out) << 32;
}

constexpr int kFoldBits = 512;  // four 128-bit lanes
constexpr int kLaneBits = 128;
// High: multiplier of the higher-degree half H (the register's low 64 bits); Low: of L.
constexpr uint64_t kFold4High = Reflected(PowerModP(kFoldBits + 63));
constexpr uint64_t kFold4Low = Reflected(PowerModP(kFoldBits - 1));
constexpr uint64_t kFold1High = Reflected(PowerModP(kLaneBits + 63));
constexpr uint64_t kFold1Low = Reflected(PowerModP(kLaneBits - 1));
constexpr int64_t kFoldMinimum = 64;

#define ORVO_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

ORVO_CLMUL_TARGET __attribute__((always_inline)) static inline __m128i Fold(__m128i x, __m128i k, __m128i data) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), data);
}

ORVO_CLMUL_TARGET static uint32_t UpdateFolding(uint32_t reg, const uint8_t *p, int64_t n) {
  const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold4Low), static_cast<long long>(kFold4High));
  const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1Low), static_cast<long long>(kFold1High));
  const __m128i *in = reinterpret_cast<const __m128i *>(p);
  __m128i x0 = _mm_xor_si128(_mm_loadu_si128(in), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x1 = _mm_loadu_si128(in + 1);
  __m128i x2 = _mm_loadu_si128(in + 2);
  __m128i x3 = _mm_loadu_si128(in + 3);
  in += 4;
  n -= 64;
  for (; n >= 64; n -= 64, in += 4) {
    x0 = Fold(x0, k4, _mm_loadu_si128(in));
    x1 = Fold(x1, k4, _mm_loadu_si128(in + 1));
    x2 = Fold(x2, k4, _mm_loadu_si128(in + 2));
    x3 = Fold(x3, k4, _mm_loadu_si128(in + 3));
  }
  x0 = Fold(x0, k1, x1);
  x0 = Fold(x0, k1, x2);
  x0 = Fold(x0, k1, x3);
  for (; n >= 16; n -= 16, in++) x0 = Fold(x0, k1, _mm_loadu_si128(in));
  // The remainder of the 128 folded bits is the CRC of those 16 bytes from a zero register.
  uint8_t rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(rest), x0);
  reg = UpdateTables(0, rest, sizeof(rest));
  return UpdateTables(reg, reinterpret_cast<const uint8_t *>(in), n);
}

static bool CpuHasClmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

#else

constexpr int64_t kFoldMinimum = 64;
static bool CpuHasClmul() { return false; }
static uint32_t UpdateFolding(uint32_t reg, const uint8_t *p, int64_t n) { return UpdateTables(reg, p, n); }

#endif

static const bool kCpuHasClmul = CpuHasClmul();
static std::atomic<bool> UseFolding{kCpuHasClmul};

int Crc32_SetHardwareEnabled(int on) {
  UseFolding.store(on != 0 && kCpuHasClmul, std::memory_order_relaxed);
  return UseFolding.load(std::memory_order_relaxed) ? 1 : 0;
}

uint32_t Memory_Crc32Update(uint32_t crc, const void *bytes, int64_t length) {
  if (length <= 0) return crc;
  CORE_CHECK_POINTER(bytes);
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  uint32_t reg = ~crc;
  if (length >= kFoldMinimum && UseFolding.load(std::memory_order_relaxed)) {
    reg = UpdateFolding(reg, p, length);
  } else {
    reg = UpdateTables(reg, p, length);
  }
  return ~reg;
}

uint32_t Memory_Crc32(const void *bytes, int64_t length) { return Memory_Crc32Update(0, bytes, length); }
