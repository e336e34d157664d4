// RC4. The key schedule runs over whatever permutation the context holds, which is the identity
// after RC4_Create or RC4_Reset, so a key is set once on a fresh or reset context.
#include "runtime/rc4.h"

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

int RC4_Crypt(RC4Struct *context, void *bytes, int64_t length) {
  CORE_CHECK_HANDLE(context, kRC4Tag);
  if (length <= 0) return 1;
  CORE_CHECK_POINTER(bytes);
  uint8_t *data = static_cast<uint8_t *>(bytes);
  uint8_t *s = context->S;
  uint8_t i = context->I;
  uint8_t j = context->J;
  for (int64_t n = 0; n < length; n++) {
    i = static_cast<uint8_t>(i + 1);
    uint8_t si = s[i];
    j = static_cast<uint8_t>(j + si);
    uint8_t sj = s[j];
    s[i] = sj;
    s[j] = si;
    data[n] ^= s[static_cast<uint8_t>(si + sj)];
  }
  context->I = i;
  context->J = j;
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
