// SHA-1 (FIPS 180-1): info hashes, piece verification, DHT ids and the handshake obfuscation.
// Blocks run on the CPU's SHA instructions when it has them, else on portable code.
#pragma once
#include <cstdint>

constexpr int kSHA1DigestSize = 20;
constexpr int kSHA1BlockSize = 64;

struct SHA1Struct {
  const char *ClassCheck;
  uint64_t BitLength;
  uint32_t State[5];
  uint8_t Block[kSHA1BlockSize];
  int Finished;
  uint8_t Digest[kSHA1DigestSize];
  int BigEndian;  // 1: message words are read big-endian, as the standard requires
};

// A context ready for a new digest.
int SHA1_Create(SHA1Struct **context);
int SHA1_Destroy(SHA1Struct **context);
int SHA1_Reset(SHA1Struct *context);
int SHA1_Update(SHA1Struct *context, const void *bytes, int64_t length);
// Pads, appends the length and stores the digest; the context then needs SHA1_Reset.
int SHA1_Final(SHA1Struct *context);
// 0 (with a log line) before SHA1_Final, and 0 for a buffer below 20 bytes.
int SHA1_GetDigest(SHA1Struct *context, void *buffer, int size);

// Chooses the SHA instructions (on, when the CPU has them) or the portable code for every context;
// 1 when the instructions are in use afterwards. For tests and benchmarks.
int SHA1_SetHardwareEnabled(int on);
