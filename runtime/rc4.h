// RC4, the stream cipher of message stream encryption. One context per direction; the same call
// encrypts and decrypts.
#pragma once
#include <cstdint>

constexpr int kRC4MaxKey = 256;  // key lengths must stay below this

struct RC4Struct {
  const char *ClassCheck;
  uint8_t I;
  uint8_t J;
  uint8_t S[256];
  int KeyLength;
  uint8_t Key[kRC4MaxKey - 1];
};

// Identity permutation, i = j = 0.
int RC4_Create(RC4Struct **context);
int RC4_Reset(RC4Struct *context);
// The key schedule over the present permutation (so after Create or Reset); i and j stay. A length
// of 256 or more, or below 1, is fatal.
int RC4_SetKey(RC4Struct *context, const void *key, int length);
// XORs the keystream into the bytes in place.
int RC4_Crypt(RC4Struct *context, void *bytes, int64_t length);
// RC4_Crypt takes thirty-two bytes at a time on x86-64 processors with SSE4.1; on 0 makes it take
// single steps, which give the same stream. 1 when the block code is in use afterwards.
int RC4_SetBlocksEnabled(int on);
int RC4_Destroy(RC4Struct **context);
