// SHA-1. SHA1_Update buffers partial blocks in the context and hands every run of whole blocks to
// one transform call, which on x86 uses the SHA extensions (chosen once at run time from
// cpuid) and otherwise the portable 80-round code. Both give the same state for every input.
#include "runtime/sha1.h"

#include <atomic>
#include <cstring>

#include "runtime/core.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ORVO_SHA1_X86 1
#endif

// Computes SHA-1 digests incrementally over a context that carries the five state words, a 64-byte
// block buffer and the message length in bits. SHA1_Create leaves a context ready for use;
// SHA1_Update may then be called with pieces of any size, SHA1_Final pads and stores the digest,
// and SHA1_GetDigest copies it out. SHA1_Reset is needed before the next message, since padding
// has gone through the state. The number of buffered bytes is not stored but derived from the bit
// length, so the two cannot disagree.
static const char kSHA1Tag[] = "sha1.c";

constexpr uint32_t kInitialState[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
// The last 8 bytes of the final 64-byte block hold the message length in bits.
constexpr int kLengthOffset = 56;

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined. The callers use 1,
// 5 and 30.
static inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

static inline uint32_t LoadBigEndian(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

static inline uint32_t LoadLittleEndian(const uint8_t *p) {
  return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[1]) << 8) | p[0];
}

// With bigEndian 0 the message words are read byte-reversed, which gives a different digest from
// standard SHA-1.
static void TransformPortable(uint32_t state[5], const uint8_t *data, int64_t blocks, int bigEndian) {
  for (; blocks > 0; blocks--, data += kSHA1BlockSize) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = bigEndian ? LoadBigEndian(data + 4 * i) : LoadLittleEndian(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; t++) {
      // Sixteen words serve as a ring for all 80: slot t & 15 still holds word t - 16 until it is
      // replaced here. For t = 16 the inputs are slots 13, 8, 2 and 0.
      if (t >= 16) w[t & 15] = RotateLeft(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
      uint32_t f, k;
      if (t < 20) {
        // Takes the bit of c where b is set and that of d elsewhere, without needing the
        // complement of b.
        f = d ^ (b & (c ^ d));
        k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (t < 60) {
        // The majority of b, c and d, bit by bit.
        f = (b & c) | (d & (b | c));
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t next = RotateLeft(a, 5) + f + e + k + w[t & 15];
      e = d;
      d = c;
      c = RotateLeft(b, 30);
      b = a;
      a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

#ifdef ORVO_SHA1_X86

#define ORVO_SHA_TARGET __attribute__((target("sha,sse4.1")))

// Four rounds. m holds the message words of groups G-4 .. G-1 (index mod 4); the group's own
// words replace those of G-4. previous is ABCD as it was before the last group.
template <int G>
ORVO_SHA_TARGET __attribute__((always_inline)) static inline void Group(__m128i &abcd, __m128i &previous, __m128i &e,
                                                                        __m128i (&m)[4]) {
  // Builds words 4G to 4G+3. For G = 4, m[0] holds words 0-3: msg1 combines them with words 2-5,
  // the XOR brings in words 8-11 from m[2], and msg2 adds words 13-15 from m[3], rotates, and
  // feeds the new word 16 into word 19.
  if constexpr (G >= 4) {
    m[G % 4] = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m[G % 4], m[(G + 1) % 4]), m[(G + 2) % 4]),
                                  m[(G + 3) % 4]);
  }
  if constexpr (G == 0) {
    e = _mm_add_epi32(e, m[0]);
  } else {
    // After four rounds, e is the a from before them rotated left by 30, so it is recovered from
    // previous instead of being tracked. Group 0 has no earlier group and adds the real e.
    e = _mm_sha1nexte_epu32(previous, m[G % 4]);
  }
  previous = abcd;
  // The round function and constant change every 20 rounds, or five groups, so G / 5 runs from 0
  // to 3. The instruction takes it as an immediate, hence G as a template parameter.
  abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
}

ORVO_SHA_TARGET static void TransformHardware(uint32_t state[5], const uint8_t *data, int64_t blocks) {
  // Reverses all 16 bytes: each word becomes big-endian, and the first word lands in the top lane,
  // where the SHA instructions expect it.
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607ll, 0x08090a0b0c0d0e0fll);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
  // e sits in the top lane above zeros, so Group<0> adds it to the first message word only. The
  // update after the groups keeps those lower lanes zero.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks > 0; blocks--, data += kSHA1BlockSize) {
    __m128i savedAbcd = abcd;
    __m128i savedE = e0;
    __m128i m[4];
    for (int i = 0; i < 4; i++) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), byteSwap);
    }
    __m128i previous = abcd;
    __m128i e = e0;
    // Twenty groups of four make the 80 rounds. Their order is fixed, because each one consumes
    // the abcd, previous and m left by the one before.
    Group<0>(abcd, previous, e, m);
    Group<1>(abcd, previous, e, m);
    Group<2>(abcd, previous, e, m);
    Group<3>(abcd, previous, e, m);
    Group<4>(abcd, previous, e, m);
    Group<5>(abcd, previous, e, m);
    Group<6>(abcd, previous, e, m);
    Group<7>(abcd, previous, e, m);
    Group<8>(abcd, previous, e, m);
    Group<9>(abcd, previous, e, m);
    Group<10>(abcd, previous, e, m);
    Group<11>(abcd, previous, e, m);
    Group<12>(abcd, previous, e, m);
    Group<13>(abcd, previous, e, m);
    Group<14>(abcd, previous, e, m);
    Group<15>(abcd, previous, e, m);
    Group<16>(abcd, previous, e, m);
    Group<17>(abcd, previous, e, m);
    Group<18>(abcd, previous, e, m);
    Group<19>(abcd, previous, e, m);
    // Derives the final e from previous as a group would, and adds the block's starting e in the
    // same instruction.
    e0 = _mm_sha1nexte_epu32(previous, savedE);
    abcd = _mm_add_epi32(abcd, savedAbcd);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// Read from CPUID itself: not every compiler's __builtin_cpu_supports knows "sha".
static bool CpuHasSha() {
  unsigned eax, ebx, ecx, edx;
  // SSE4.1 is required as well, since TransformHardware is compiled for both and uses its lane
  // extract.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSE4_1)) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & bit_SHA) != 0;
}

#else

static bool CpuHasSha() { return false; }
static void TransformHardware(uint32_t *, const uint8_t *, int64_t) {}

#endif

static const bool kCpuHasSha = CpuHasSha();
// Must stay below kCpuHasSha, as statics in one file are initialised in order of definition.
static std::atomic<bool> UseHardware{kCpuHasSha};

// Returns the setting in force, so asking for 1 on a processor without the extensions gives 0.
// Switching in mid-message is harmless to the digest because both transforms keep the same state
// layout.
int SHA1_SetHardwareEnabled(int on) {
  UseHardware.store(on != 0 && kCpuHasSha, std::memory_order_relaxed);
  return UseHardware.load(std::memory_order_relaxed) ? 1 : 0;
}

static void SHA1_Transform(SHA1Struct *context, const uint8_t *data, int64_t blocks) {
  // The hardware path has the big-endian byte order built into its shuffle, so any other order
  // goes to the portable code.
  if (context->BigEndian == 1 && UseHardware.load(std::memory_order_relaxed)) {
    TransformHardware(context->State, data, blocks);
  } else {
    TransformPortable(context->State, data, blocks, context->BigEndian == 1);
  }
}

int SHA1_Create(SHA1Struct **context) {
  CORE_CHECK_POINTER(context);
  SHA1Struct *created = MEMORY_NEW(SHA1Struct);
  created->ClassCheck = kSHA1Tag;
  created->BigEndian = 1;
  // The tag has to be set first, because SHA1_Reset checks it.
  SHA1_Reset(created);
  *context = created;
  return 1;
}

int SHA1_Destroy(SHA1Struct **context) {
  CORE_CHECK_POINTER(context);
  SHA1Struct *doomed = *context;
  CORE_CHECK_HANDLE(doomed, kSHA1Tag);
  *context = nullptr;
  MEMORY_DELETE(doomed);
  return 1;
}

int SHA1_Reset(SHA1Struct *context) {
  CORE_CHECK_HANDLE(context, kSHA1Tag);
  memcpy(context->State, kInitialState, sizeof(context->State));
  // A zero length also empties Block, whose old bytes need no clearing. The byte order chosen in
  // the context is kept.
  context->BitLength = 0;
  context->Finished = 0;
  return 1;
}

int SHA1_Update(SHA1Struct *context, const void *bytes, int64_t length) {
  CORE_CHECK_HANDLE(context, kSHA1Tag);
  if (length <= 0) return 1;
  CORE_CHECK_POINTER(bytes);
  const uint8_t *data = static_cast<const uint8_t *>(bytes);
  // Read before the length grows. After 100 bytes, 36 are buffered; a further 50 fill the block
  // with 28, and the last 22 start the next one, matching 150 & 63.
  int used = static_cast<int>((context->BitLength >> 3) & (kSHA1BlockSize - 1));
  context->BitLength += static_cast<uint64_t>(length) << 3;
  if (used > 0) {
    int64_t take = kSHA1BlockSize - used;
    if (take > length) take = length;
    memcpy(context->Block + used, data, take);
    data += take;
    length -= take;
    // Still short of a block: the bytes wait in Block for the next call or for SHA1_Final.
    if (used + take < kSHA1BlockSize) return 1;
    SHA1_Transform(context, context->Block, 1);
  }
  int64_t blocks = length / kSHA1BlockSize;
  if (blocks > 0) {
    SHA1_Transform(context, data, blocks);
    data += blocks * kSHA1BlockSize;
    length -= blocks * kSHA1BlockSize;
  }
  if (length > 0) memcpy(context->Block, data, length);
  return 1;
}

int SHA1_Final(SHA1Struct *context) {
  CORE_CHECK_HANDLE(context, kSHA1Tag);
  int used = static_cast<int>((context->BitLength >> 3) & (kSHA1BlockSize - 1));
  // There is room for this byte, since SHA1_Update never leaves a full block buffered and used is
  // at most 63.
  context->Block[used++] = 0x80;
  // With 55 buffered bytes the marker ends at 56 and the length still fits; with 56 it does not,
  // so the length goes into an extra block of zeros.
  if (used > kLengthOffset) {
    memset(context->Block + used, 0, kSHA1BlockSize - used);
    SHA1_Transform(context, context->Block, 1);
    used = 0;
  }
  memset(context->Block + used, 0, kLengthOffset - used);
  // BitLength has not counted the padding. For a 3-byte message it is 24, stored in byte 63 with
  // zeros before it.
  for (int i = 0; i < 8; i++) context->Block[kLengthOffset + i] = static_cast<uint8_t>(context->BitLength >> (56 - 8 * i));
  SHA1_Transform(context, context->Block, 1);
  for (int i = 0; i < 5; i++) {
    for (int k = 0; k < 4; k++) context->Digest[4 * i + k] = static_cast<uint8_t>(context->State[i] >> (24 - 8 * k));
  }
  context->Finished = 1;
  return 1;
}

int SHA1_GetDigest(SHA1Struct *context, void *buffer, int size) {
  CORE_CHECK_HANDLE(context, kSHA1Tag);
  CORE_CHECK_POINTER(buffer);
  if (!context->Finished) {
    Core_Print("SHA1 must be generated first!\n");
    return 0;
  }
  if (size < kSHA1DigestSize) return 0;
  memcpy(buffer, context->Digest, kSHA1DigestSize);
  return 1;
}
