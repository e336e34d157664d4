// RC4. The key schedule runs over whatever permutation the context holds, which is the identity
// after RC4_Create or RC4_Reset, so a key is set once on a fresh or reset context.
#include "runtime/rc4.h"

#include <bit>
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

// The keystream of one step, with the permutation held in words: the bytes being crypted are not
// its storage, so the compiler keeps indices and entries in registers instead of reloading them
// after every store, and each index wraps with one AND.
static inline uint32_t NextKey(uint32_t *s, uint32_t &i, uint32_t &j) {
  i = (i + 1) & 255;
  const uint32_t si = s[i];
  j = (j + si) & 255;
  const uint32_t sj = s[j];
  s[i] = sj;
  s[j] = si;
  return s[(si + sj) & 255];
}

int RC4_Crypt(RC4Struct *context, void *bytes, int64_t length) {
  CORE_CHECK_HANDLE(context, kRC4Tag);
  if (length <= 0) return 1;
  CORE_CHECK_POINTER(bytes);
  uint8_t *data = static_cast<uint8_t *>(bytes);
  uint32_t s[256];
  for (int k = 0; k < 256; k++) s[k] = context->S[k];
  uint32_t i = context->I;
  uint32_t j = context->J;
  int64_t n = 0;
  // Eight bytes of keystream at a time, XORed into the data as one word.
  for (; n + 8 <= length; n += 8) {
    uint64_t key = 0;
    for (int b = 0; b < 8; b++) key |= static_cast<uint64_t>(NextKey(s, i, j)) << (8 * b);
    if constexpr (std::endian::native == std::endian::big) key = __builtin_bswap64(key);
    uint64_t word;
    memcpy(&word, data + n, sizeof(word));
    word ^= key;
    memcpy(data + n, &word, sizeof(word));
  }
  for (; n < length; n++) data[n] = static_cast<uint8_t>(data[n] ^ NextKey(s, i, j));
  for (int k = 0; k < 256; k++) context->S[k] = static_cast<uint8_t>(s[k]);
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
