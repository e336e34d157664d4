// Message stream encryption: the 768-bit Diffie-Hellman key exchange, the synchronisation hashes
// that name the torrent without its info hash, and the choice of RC4 or plaintext, with the
// BitTorrent handshake carried as the initial payload. One KeyExchangeStruct per connection; the
// peer connection runs one step per service pass (KeyExchange_Step) over its stream and moves
// on to the handshake when the exchange is done. Input is parsed incrementally: any split of the
// peer's bytes gives the same result, pads and the initial payload are waited for whole.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BigIntStruct;
struct RandomStruct;
struct SHA1Struct;
struct StreamStruct;

constexpr int kKeyExchangeKeySize = 96;     // public keys and the shared secret, big-endian
constexpr int kKeyExchangeHashSize = 20;
constexpr int kKeyExchangeMaxPad = 512;     // PadC and PadD; PadA and PadB are at most 512 too
constexpr int kKeyExchangeVCScanLimit = 532;    // the VC is found at an offset below this
constexpr int kKeyExchangeReq1ScanLimit = 608;  // req1 likewise
// The prime of the exchange (the first Oakley group), generator 2.
extern const char kKeyExchangePrimeHex[];

// The connection kinds that run the exchange, as the peer connection's flow bits.
constexpr uint32_t kKeyExchangeFlowPlainText = 4;
constexpr uint32_t kKeyExchangeFlowPE = 8;
constexpr uint32_t kKeyExchangeProvidePlain = 1;
constexpr uint32_t kKeyExchangeProvideRC4 = 2;

// Builds our plain BitTorrent handshake into buffer (at most size bytes); 1 with its length.
typedef int (*KeyExchangeHandshakeBuilder)(void *context, uint8_t *buffer, int32_t size, int32_t *length);

struct KeyExchangeStruct {
  const char *ClassCheck;
  int32_t Phase;    // 0 .. 5; 5 is done
  int32_t Stage;    // progress inside a step that waits for a pad or the initial payload
  int32_t Scanned;  // input length at the last scan for req1 or the VC
  uint32_t Incoming;  // 1: receiver ("B"), 0: initiator ("A")
  uint32_t Flow;      // kKeyExchangeFlowPlainText or kKeyExchangeFlowPE; the chosen one when done
  uint32_t RequireRC4;  // a closed torrent: plaintext is never chosen
  BigIntStruct *Prime;
  BigIntStruct *Private;
  BigIntStruct *Public;
  BigIntStruct *PeerPublic;
  BigIntStruct *Secret;
  uint8_t SecretBytes[kKeyExchangeKeySize];
  uint8_t VC[8];  // the initiator's expectation of the receiver's encrypted VC
  uint8_t InfoHash[kKeyExchangeHashSize];
  uint32_t HaveInfoHash;
  uint8_t Req1[kKeyExchangeHashSize];
  uint32_t HaveReq1;
  int32_t PadLength;      // PadC or PadD of the step in progress
  int32_t PayloadLength;  // len(IA) on the receiver
  int32_t Decrypted;      // bytes at the front of the input already decrypted in place
  uint32_t Selected;      // crypto_select of the step in progress
  RandomStruct *Random;   // not owned: pads come from it
  SHA1Struct *Sha1;
  KeyExchangeHandshakeBuilder BuildHandshake;
  void *HandshakeContext;
};

int KeyExchange_Open(KeyExchangeStruct **exchange);
int KeyExchange_Close(KeyExchangeStruct **exchange);
// Starts an exchange: the side, the kind (PlainText or PE; any other is refused when the hash
// step runs), the pad generator, and a key pair with its prime (copied, e.g. from the manager's
// key cache). The phase goes back to 0.
int KeyExchange_Setup(KeyExchangeStruct *exchange, uint32_t incoming, uint32_t flow, RandomStruct *random,
                      const BigIntStruct *privateKey, const BigIntStruct *publicKey, const BigIntStruct *prime);
// The torrent's info hash (SKEY): before the start on the initiator, after identification on the
// receiver.
int KeyExchange_SetInfoHash(KeyExchangeStruct *exchange, const uint8_t *infoHash);
int KeyExchange_SetHandshakeBuilder(KeyExchangeStruct *exchange, KeyExchangeHandshakeBuilder builder, void *context);
// On for a closed torrent: the receiver selects RC4 and refuses a peer that offers only plaintext.
int KeyExchange_SetRequireRC4(KeyExchangeStruct *exchange, uint32_t on);

// Runs the step due for this side and phase. 1 for progress or waiting (done becomes 1 once the
// exchange is complete and the peer's handshake is next), 0 for a failure, logged on the stream.
int KeyExchange_Step(KeyExchangeStruct *exchange, StreamStruct *stream, int *done);

// The steps, each 1 (advanced, or still waiting) or 0 (failure).
int KeyExchange_SendY(KeyExchangeStruct *exchange, StreamStruct *stream);
int KeyExchange_ReadY(KeyExchangeStruct *exchange, StreamStruct *stream);
int KeyExchange_SendHash(KeyExchangeStruct *exchange, StreamStruct *stream);
int KeyExchange_FindVC(KeyExchangeStruct *exchange, StreamStruct *stream);
int KeyExchange_CryptoSelect(KeyExchangeStruct *exchange, StreamStruct *stream);
int KeyExchange_FindReq1(KeyExchangeStruct *exchange, StreamStruct *stream);
int KeyExchange_CheckReq23(KeyExchangeStruct *exchange, StreamStruct *stream);
int KeyExchange_CheckHash(KeyExchangeStruct *exchange, StreamStruct *stream);

// req1 = HASH("req1", S), req2 = HASH("req2", SKEY), req3 = HASH("req3", S); any output may be
// null. Needs the shared secret (after ReadY).
int KeyExchange_ComputeReqHashes(KeyExchangeStruct *exchange, const uint8_t *infoHash, uint8_t *req1, uint8_t *req2,
                                 uint8_t *req3);
// Identification on the receiver: 1 when the 20 bytes are req2 XOR req3 of that info hash.
int KeyExchange_MatchReq23(KeyExchangeStruct *exchange, const uint8_t *bytes, const uint8_t *infoHash);
