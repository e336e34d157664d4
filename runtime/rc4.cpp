// RC4. The key schedule runs over whatever permutation the context holds, which is the identity
// after RC4_Create or RC4_Reset, so a key is set once on a fresh or reset context. The cipher is
// the message stream's whole cost per byte: on x86-64 it runs thirty-two steps at a time in a
// hand-scheduled block (single steps before and after it keep the stream whatever the cut).
#include "runtime/rc4.h"

#include <atomic>
#include <cstring>

#include "runtime/core.h"

static const char kRC4Tag[] = "rc4.c";

static void Identity(RC4Struct *context) {
  for (int i = 0; i < 256; i++) context->S[i] = static_cast<uint8_t>(i);
  context->I = 0;
  context->J = 0;
}

int RC4_Create(RC4Struct **context) {
  CORE_CHECK_POINTER(context);
  RC4Struct *created = MEMORY_NEW(RC4Struct);
  created->ClassCheck = kRC4Tag;
  Identity(created);
  *context = created;
  return 1;
}

int RC4_Reset(RC4Struct *context) {
  CORE_CHECK_HANDLE(context, kRC4Tag);
  Identity(context);
  return 1;
}

int RC4_SetKey(RC4Struct *context, const void *key, int length) {
  CORE_CHECK_HANDLE(context, kRC4Tag);
  CORE_CHECK_POINTER(key);
  if (length >= kRC4MaxKey) {
    CORE_FAIL("Key length too long (%d > %d)\n", length, kRC4MaxKey);
  }
  // An empty key has no bytes to cycle through (the schedule would divide by zero).
  CORE_ASSERT(length >= 1, "Key length too short\n");
  context->KeyLength = length;
  memcpy(context->Key, key, length);
  uint8_t *s = context->S;
  uint8_t j = 0;
  for (int i = 0; i < 256; i++) {
    j = static_cast<uint8_t>(j + s[i] + context->Key[i % length]);
    uint8_t t = s[i];
    s[i] = s[j];
    s[j] = t;
  }
  return 1;
}

// One step of the cipher on the byte state: the next keystream byte.
static inline uint8_t Step(uint8_t *s, uint32_t &i, uint32_t &j) {
  i = (i + 1) & 255;
  const uint32_t x = s[i];
  j = (j + x) & 255;
  const uint32_t y = s[j];
  s[i] = static_cast<uint8_t>(y);
  s[j] = static_cast<uint8_t>(x);
  return s[(x + y) & 255];
}

#if defined(__x86_64__) && defined(__GNUC__)
#include <emmintrin.h>

constexpr int kRC4Block = 32;

// Thirty-two steps a block, for i + 1 a multiple of 32 at entry, so the block's S[i] entries are
// at fixed offsets from one pointer. RC4 is one serial chain through j; what keeps it short:
// - j and the output index live in the low byte of registers whose upper bits stay zero, so an
//   8-bit add wraps them and they index the state directly, with no masking;
// - the next S[i] is read before this step's two stores, so it never waits on a store whose
//   address is still being worked out; when j lands on exactly that entry (1 in 256) a branch,
//   predicted not taken, substitutes the value just stored there;
// - each keystream byte goes straight from the state into its lane of a vector (pinsrb, SSE4.1).
#define RC4_STEP(b, X, NX, KEY, LANE)         \
  "add %b[" #X "], %b[j]\n\t"                 \
  "movzbl (%[s],%[j]), %k[y]\n\t"             \
  "movzbl " #b "+1(%[si]), %k[" #NX "]\n\t"   \
  "movb %b[" #X "], (%[s],%[j])\n\t"          \
  "movb %b[y], " #b "(%[si])\n\t"             \
  "cmpb %b[next], %b[j]\n\t"                  \
  "jne 1f\n\t"                                \
  "movl %k[" #X "], %k[" #NX "]\n"            \
  "1:\n\t"                                    \
  "incb %b[next]\n\t"                         \
  "addb %b[" #X "], %b[y]\n\t"                \
  "pinsrb $" #LANE ", (%[s],%[y]), %[" #KEY "]\n\t"
// Two steps, the second reading ahead into the register the first used.
#define RC4_PAIR(b, KEY, LANE) RC4_STEP(b, x0, x1, KEY, LANE) RC4_STEP(b + 1, x1, x0, KEY, LANE + 1)

static void CryptBlocks(RC4Struct *context, uint8_t *data, int64_t blocks) {
  // Addresses go to the block as 64-bit words: j indexes the state as one, and a base register of
  // another width (32-bit pointers of the x32 ABI) cannot be paired with it.
  const uint64_t s = reinterpret_cast<uintptr_t>(context->S);
  uint32_t i = context->I;
  uint64_t j = context->J;
  for (; blocks > 0; blocks--, data += kRC4Block) {
    const uint64_t si = s + ((i + 1) & 255);
    uint64_t next = (i + 2) & 255;  // the index of the entry read ahead
    uint64_t x0, x1, y;
    __m128i low, high;
    asm volatile(
        "movzbl (%[si]), %k[x0]\n\t"
        RC4_PAIR(0, low, 0) RC4_PAIR(2, low, 2) RC4_PAIR(4, low, 4) RC4_PAIR(6, low, 6)
        RC4_PAIR(8, low, 8) RC4_PAIR(10, low, 10) RC4_PAIR(12, low, 12) RC4_PAIR(14, low, 14)
        RC4_PAIR(16, high, 0) RC4_PAIR(18, high, 2) RC4_PAIR(20, high, 4) RC4_PAIR(22, high, 6)
        RC4_PAIR(24, high, 8) RC4_PAIR(26, high, 10) RC4_PAIR(28, high, 12) RC4_STEP(30, x0, x1, high, 14)
        // The last step reads nothing ahead: the next block starts with its own read.
        "add %b[x1], %b[j]\n\t"
        "movzbl (%[s],%[j]), %k[y]\n\t"
        "movb %b[x1], (%[s],%[j])\n\t"
        "movb %b[y], 31(%[si])\n\t"
        "addb %b[x1], %b[y]\n\t"
        "pinsrb $15, (%[s],%[y]), %[high]\n\t"
        : [j] "+q"(j), [x0] "=&q"(x0), [x1] "=&q"(x1), [y] "=&q"(y), [low] "=&x"(low), [high] "=&x"(high),
          [next] "+q"(next)
        : [s] "r"(s), [si] "r"(si)
        : "memory", "cc");
    __m128i *at = reinterpret_cast<__m128i *>(data);
    _mm_storeu_si128(at, _mm_xor_si128(_mm_loadu_si128(at), low));
    _mm_storeu_si128(at + 1, _mm_xor_si128(_mm_loadu_si128(at + 1), high));
    i = (i + kRC4Block) & 255;
  }
  context->I = static_cast<uint8_t>(i);
  context->J = static_cast<uint8_t>(j);
}

#undef RC4_PAIR
#undef RC4_STEP

static bool CpuHasBlocks() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.1");
}

#else

constexpr int kRC4Block = 32;
static bool CpuHasBlocks() { return false; }
static void CryptBlocks(RC4Struct *, uint8_t *, int64_t) {}

#endif

static const bool kCpuHasBlocks = CpuHasBlocks();
static std::atomic<bool> UseBlocks{kCpuHasBlocks};

int RC4_SetBlocksEnabled(int on) {
  UseBlocks.store(on != 0 && kCpuHasBlocks, std::memory_order_relaxed);
  return UseBlocks.load(std::memory_order_relaxed) ? 1 : 0;
}

int RC4_Crypt(RC4Struct *context, void *bytes, int64_t length) {
  CORE_CHECK_HANDLE(context, kRC4Tag);
  if (length <= 0) return 1;
  CORE_CHECK_POINTER(bytes);
  uint8_t *data = static_cast<uint8_t *>(bytes);
  uint8_t *s = context->S;
  int64_t n = 0;
  if (UseBlocks.load(std::memory_order_relaxed) && length >= 2 * kRC4Block) {
    // Single steps up to the next i that starts a block, whole blocks, then single steps again.
    uint32_t i = context->I, j = context->J;
    for (; (i & (kRC4Block - 1)) != kRC4Block - 1; n++) data[n] ^= Step(s, i, j);
    context->I = static_cast<uint8_t>(i);
    context->J = static_cast<uint8_t>(j);
    const int64_t blocks = (length - n) / kRC4Block;
    CryptBlocks(context, data + n, blocks);
    n += blocks * kRC4Block;
  }
  uint32_t i = context->I, j = context->J;
  for (; n < length; n++) data[n] ^= Step(s, i, j);
  context->I = static_cast<uint8_t>(i);
  context->J = static_cast<uint8_t>(j);
  return 1;
}

int RC4_Destroy(RC4Struct **context) {
  CORE_CHECK_POINTER(context);
  RC4Struct *doomed = *context;
  CORE_CHECK_HANDLE(doomed, kRC4Tag);
  *context = nullptr;
  MEMORY_DELETE(doomed);
  return 1;
}
