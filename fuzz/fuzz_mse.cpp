// Message stream encryption under hostile input: our receiver or initiator is fed arbitrary
// bytes at arbitrary splits. In the deep modes the harness answers the key exchange correctly and
// the arbitrary bytes form the encrypted part (crypto field, pads, initial payload), so every
// length check of the last steps is reached. No input may crash, hang or read outside a buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "BASE/alert.h"
#include "BASE/bigint.h"
#include "BASE/bufferio.h"
#include "BASE/mse.h"
#include "BASE/stream.h"
#include "fuzz/fuzz_start.h"
#include "runtime/random.h"
#include "runtime/rc4.h"
#include "runtime/sha1.h"
#include "tests/BASE/wire_fixture.cpp"

namespace {

const uint8_t kInfoHash[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

int BuildHandshake(void *, uint8_t *buffer, int32_t size, int32_t *length) {
  if (size < 68) return 0;
  memset(buffer, 0, 68);
  buffer[0] = 19;
  *length = 68;
  return 1;
}

struct Keys {
  BigIntStruct *Prime = nullptr, *Private = nullptr, *Public = nullptr;
  explicit Keys(uint8_t fill) {
    BigInt_Open(&Prime);
    BigInt_Open(&Private);
    BigInt_Open(&Public);
    BigInt_FromHex(Prime, kKeyExchangePrimeHex);
    uint8_t bytes[20];
    memset(bytes, fill, sizeof(bytes));
    BigInt_FromBytes(Private, bytes, 20);
    BigIntStruct *two = nullptr;
    BigInt_Open(&two);
    BigInt_SetWord(two, 2);
    BigInt_ModExp(Public, two, Private, Prime);
    BigInt_Close(&two);
  }
};

void Fixed96(BigIntStruct *x, uint8_t *out) {
  uint8_t bytes[96];
  int32_t written = 0;
  BigInt_ToBytes(x, bytes, 96, &written);
  memset(out, 0, 96);
  memcpy(out + 96 - written, bytes, static_cast<size_t>(written));
}

void Hash(const char *name, const uint8_t *a, int na, const uint8_t *b, int nb, uint8_t *digest) {
  static SHA1Struct *sha = [] {
    SHA1Struct *created = nullptr;
    SHA1_Create(&created);
    return created;
  }();
  SHA1_Reset(sha);
  SHA1_Update(sha, name, 4);
  SHA1_Update(sha, a, na);
  if (nb) SHA1_Update(sha, b, nb);
  SHA1_Final(sha);
  SHA1_GetDigest(sha, digest, 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    Fuzz_StartQuietRuntime();
    Alert_Init();
    return true;
  }();
  (void)started;
  if (size < 2) return 0;
  static Keys ours(0x5A), theirs(0xA5);
  static RandomStruct *random = [] {
    RandomStruct *created = nullptr;
    Random_Create(&created);
    return created;
  }();
  const int mode = data[0] % 4;  // 0 receiver raw, 1 initiator raw, 2 receiver deep, 3 initiator deep
  const int chunk = data[1] % 16;  // 0: everything at once
  data += 2;
  size -= 2;

  PipeRow row;
  TransportStruct *peer = nullptr, *local = nullptr;
  row.MakePair(&peer, &local);
  StreamStruct *stream = nullptr;
  Stream_Open(&stream);
  Stream_SetTransport(stream, local);
  KeyExchangeStruct *exchange = nullptr;
  KeyExchange_Open(&exchange);
  const uint32_t incoming = mode % 2 == 0 ? 1 : 0;
  KeyExchange_Setup(exchange, incoming, kKeyExchangeFlowPE, random, ours.Private, ours.Public, ours.Prime);
  KeyExchange_SetHandshakeBuilder(exchange, BuildHandshake, nullptr);
  KeyExchange_SetInfoHash(exchange, kInfoHash);
  PipeEnd *toUs = PipeRow::End(peer)->Other;

  std::vector<uint8_t> feed;
  if (mode >= 2) {
    // A correct opening from the peer, then the fuzz bytes encrypted with the peer's key.
    // Both key pairs are fixed, so the shared secret is too.
    static uint8_t y[96], s[96];
    static bool secretReady = [] {
      Fixed96(theirs.Public, y);
      BigIntStruct *secret = nullptr;
      BigInt_Open(&secret);
      BigInt_ModExp(secret, ours.Public, theirs.Private, theirs.Prime);
      Fixed96(secret, s);
      BigInt_Close(&secret);
      return true;
    }();
    (void)secretReady;
    feed.assign(y, y + 96);
    uint8_t key[20];
    RC4Struct *rc4 = nullptr;
    RC4_Create(&rc4);
    if (incoming) {
      uint8_t req[20], req2[20], req3[20];
      Hash("req1", s, 96, nullptr, 0, req);
      feed.insert(feed.end(), req, req + 20);
      Hash("req2", kInfoHash, 20, nullptr, 0, req2);
      Hash("req3", s, 96, nullptr, 0, req3);
      for (int i = 0; i < 20; i++) feed.push_back(req2[i] ^ req3[i]);
      Hash("keyA", s, 96, kInfoHash, 20, key);
    } else {
      Hash("keyB", s, 96, kInfoHash, 20, key);
    }
    RC4_SetKey(rc4, key, 20);
    std::vector<uint8_t> secretPart(1024 + 8 + size, 0);
    memcpy(secretPart.data() + 1024 + 8, data, size);
    RC4_Crypt(rc4, secretPart.data(), static_cast<int64_t>(secretPart.size()));
    feed.insert(feed.end(), secretPart.begin() + 1024, secretPart.end());  // VC, then the fuzz bytes
    RC4_Destroy(&rc4);
  } else {
    feed.assign(data, data + size);
  }
  toUs->Incoming.assign(feed.begin(), feed.end());

  int done = 0, idle = 0;
  for (int round = 0; round < 4000 && !done && idle < 8; round++) {
    toUs->Allowance = chunk > 0 ? chunk : -1;
    if (!KeyExchange_Step(exchange, stream, &done)) break;
    idle = toUs->Incoming.empty() ? idle + 1 : 0;  // nothing left to read: a few more steps, then stop
  }
  KeyExchange_Close(&exchange);
  Transport_Close(local);
  Stream_Close(&stream);
  Transport_Destroy(&local);
  Transport_Destroy(&peer);
  return 0;
}
