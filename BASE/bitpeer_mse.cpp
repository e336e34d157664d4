// Message stream encryption of a peer connection. The initiator sends Y, reads the peer's Y,
// sends the synchronisation hashes with its crypto offer and handshake, then finds the peer's
// VC and reads its choice; the receiver mirrors it. While a step waits for a pad or the initial
// payload, the input's crypt flag stays off and buffered bytes are decrypted in place strictly in
// arrival order (Decrypted marks how far), so the keystream never runs ahead of the bytes and any
// split of the input gives the same result. The input is keyed once per exchange.
#include "BASE/mse.h"

#include <cstring>

#include "BASE/alert.h"
#include "BASE/bigint.h"
#include "BASE/bitpeer.h"
#include "BASE/bufferio.h"
#include "BASE/stream.h"
#include "runtime/random.h"
#include "runtime/rc4.h"
#include "runtime/sha1.h"

static const char kKeyExchangeTag[] = "bitpeer_mse.c";
extern const char kBitPeerTag[];

// The 192 hex digits make 96 bytes, the same width as the keys sent on the wire. Both ends must
// compute with the same modulus, or their secrets and every hash derived from them differ.
const char kKeyExchangePrimeHex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

// Both ends have to discard the same number of bytes; a different count here would shift the
// keystream and nothing after it would decrypt.
constexpr int kKeyExchangeDiscard = 1024;
constexpr int kKeyExchangeHeader = 14;  // VC, crypto field, pad length
constexpr int kKeyExchangeMaxHandshake = 512;

// Creates the numbers and the hash object but no protocol state. KeyExchange_Setup has to supply
// keys, role and flow before KeyExchange_Step can run.
int KeyExchange_Open(KeyExchangeStruct **exchange) {
  CORE_CHECK_POINTER(exchange);
  KeyExchangeStruct *created = MEMORY_NEW(KeyExchangeStruct);
  created->ClassCheck = kKeyExchangeTag;
  BigInt_Open(&created->Prime);
  BigInt_Open(&created->Private);
  BigInt_Open(&created->Public);
  BigInt_Open(&created->PeerPublic);
  BigInt_Open(&created->Secret);
  SHA1_Create(&created->Sha1);
  *exchange = created;
  return 1;
}

int KeyExchange_Close(KeyExchangeStruct **exchange) {
  CORE_CHECK_POINTER(exchange);
  KeyExchangeStruct *doomed = *exchange;
  CORE_CHECK_HANDLE(doomed, kKeyExchangeTag);
  BigInt_Close(&doomed->Prime);
  BigInt_Close(&doomed->Private);
  BigInt_Close(&doomed->Public);
  BigInt_Close(&doomed->PeerPublic);
  BigInt_Close(&doomed->Secret);
  SHA1_Destroy(&doomed->Sha1);
  // The secret and the private key are not left behind in freed memory.
  memset(doomed->SecretBytes, 0, sizeof(doomed->SecretBytes));
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *exchange = nullptr;
  return 1;
}

// Rewinds the exchange to its first phase and copies the three numbers in. The info hash, the
// handshake builder and the RC4 requirement are left as they were, so they may be set before or
// after this call.
int KeyExchange_Setup(KeyExchangeStruct *exchange, uint32_t incoming, uint32_t flow, RandomStruct *random,
                      const BigIntStruct *privateKey, const BigIntStruct *publicKey, const BigIntStruct *prime) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  CORE_CHECK_POINTER(random);
  BigInt_Copy(exchange->Private, privateKey);
  BigInt_Copy(exchange->Public, publicKey);
  BigInt_Copy(exchange->Prime, prime);
  BigInt_SetZero(exchange->PeerPublic);
  BigInt_SetZero(exchange->Secret);
  exchange->Incoming = incoming ? 1 : 0;
  // An unknown flow is not refused here; it fails later, when ProvideOfFlow has to turn it into a
  // crypto value. On the receiving side KeyExchange_CheckHash replaces it with the flow picked
  // from the peer's offer.
  exchange->Flow = flow;
  // Only the pointer is kept, so the generator must live until KeyExchange_SendY has run.
  exchange->Random = random;
  exchange->Phase = 0;
  exchange->Stage = 0;
  exchange->Scanned = 0;
  // The cached req1 hash depends on the shared secret, so a new exchange must compute it again.
  exchange->HaveReq1 = 0;
  exchange->Decrypted = 0;
  return 1;
}

// The hash is copied, so the caller's bytes may go away afterwards. It feeds req2 and both RC4
// keys, which is why KeyExchange_SendHash and KeyExchange_CheckReq23 refuse to go on until it is
// set.
int KeyExchange_SetInfoHash(KeyExchangeStruct *exchange, const uint8_t *infoHash) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  CORE_CHECK_POINTER(infoHash);
  memcpy(exchange->InfoHash, infoHash, kKeyExchangeHashSize);
  exchange->HaveInfoHash = 1;
  return 1;
}

// The builder is called when the handshake is about to be sent, in KeyExchange_SendHash or
// KeyExchange_CheckHash, so the context must still be valid then. A null builder is accepted here
// but makes that step fail.
int KeyExchange_SetHandshakeBuilder(KeyExchangeStruct *exchange, KeyExchangeHandshakeBuilder builder, void *context) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  exchange->BuildHandshake = builder;
  exchange->HandshakeContext = context;
  return 1;
}

// Takes effect on the receiving side, where KeyExchange_CheckHash then ignores an offer of plain
// text. The initiator's offer comes from its flow alone.
int KeyExchange_SetRequireRC4(KeyExchangeStruct *exchange, uint32_t on) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  exchange->RequireRC4 = on ? 1 : 0;
  return 1;
}

// ---- helpers ----------------------------------------------------------------------------------

static void Hash(KeyExchangeStruct *exchange, const char *name, const uint8_t *a, int na, const uint8_t *b, int nb,
                 uint8_t *digest) {
  SHA1_Reset(exchange->Sha1);
  // Exactly four characters are hashed, without the terminator, so a name must have at least four:
  // "req1", "keyA" and the like.
  SHA1_Update(exchange->Sha1, name, 4);
  SHA1_Update(exchange->Sha1, a, na);
  if (nb > 0) SHA1_Update(exchange->Sha1, b, nb);
  SHA1_Final(exchange->Sha1);
  SHA1_GetDigest(exchange->Sha1, digest, kKeyExchangeHashSize);
}

// A number as 96 big-endian bytes, left-padded with zeros.
static int ToFixed(const BigIntStruct *x, uint8_t *out) {
  uint8_t bytes[kKeyExchangeKeySize];
  int32_t written = 0;
  // When the number does not fit, out is left untouched and 0 is returned.
  if (!BigInt_ToBytes(x, bytes, sizeof(bytes), &written)) return 0;
  memset(out, 0, kKeyExchangeKeySize);
  // The bytes are right-aligned: a 95-byte number is copied to out + 1 and out[0] stays zero.
  memcpy(out + kKeyExchangeKeySize - written, bytes, static_cast<size_t>(written));
  return 1;
}

static uint32_t ReadWord(const uint8_t *at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
         (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

// Big-endian and unsigned, so the result lies between 0 and 65535: bytes 01 2C give 300.
static int32_t ReadShort(const uint8_t *at) { return (at[0] << 8) | at[1]; }

static void PutWord(uint8_t *at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// A snapshot of the input buffer. Take it after Receive, and do not rely on its pointer or count
// once bytes were received or consumed; Used in particular does not follow a Drop.
struct InputView {
  BufferIOStruct *Buffer;
  uint8_t *Data;
  int32_t Used;
};

static InputView Input(StreamStruct *stream) {
  InputView view{};
  Stream_GetInputBuffer(stream, &view.Buffer);
  BufferIO_GetData(view.Buffer, &view.Data);
  BufferIO_GetUsed(view.Buffer, &view.Used);
  return view;
}

// Receives what is there; 0 (logged) when the connection failed or ended.
static int Receive(StreamStruct *stream) {
  if (Stream_Receive(stream)) return 1;
  Stream_Log(stream, "Key Exchange failed - connection closed");
  return 0;
}

// Decrypts, in place and in order, the buffered input up to offset upTo.
static void DecryptTo(KeyExchangeStruct *exchange, StreamStruct *stream, int32_t upTo) {
  InputView in = Input(stream);
  if (upTo > in.Used) upTo = in.Used;
  // A range already done is skipped, so steps may call this again on each retry. With Decrypted at
  // 8 and upTo at 14 exactly six bytes go through RC4; running a byte twice would garble it and
  // put the keystream out of step.
  if (upTo <= exchange->Decrypted) return;
  RC4Struct *rc4 = nullptr;
  BufferIO_GetRC4(in.Buffer, &rc4);
  RC4_Crypt(rc4, in.Data + exchange->Decrypted, upTo - exchange->Decrypted);
  exchange->Decrypted = upTo;
}

// Consumes count bytes from the front of the input. The value is handed to the log even when the
// failure text has no place for it, which is why such callers pass 0.
static int Drop(StreamStruct *stream, int32_t count, const char *failure, int32_t value) {
  if (Stream_ConsumeInput(stream, count)) return 1;
  Stream_LogUnchecked(stream, failure, value);
  return 0;
}

static void PostBadVC(const uint8_t *vc) {
  Alert_Post(kAlertError, kAlertLevelNormal, "VC is not zero'd out %.2X%.2X%.2X%.2X%.2X%.2X%.2X%.2X", vc[0], vc[1],
             vc[2], vc[3], vc[4], vc[5], vc[6], vc[7]);
}

// Maps the flow to the single crypto value used on the wire. The initiator uses it for its offer
// and again to check the answer, the receiver to state its choice.
static int ProvideOfFlow(KeyExchangeStruct *exchange, StreamStruct *stream, uint32_t *provide) {
  if (exchange->Flow == kKeyExchangeFlowPlainText) {
    *provide = kKeyExchangeProvidePlain;
  } else if (exchange->Flow == kKeyExchangeFlowPE) {
    *provide = kKeyExchangeProvideRC4;
  } else {
    Stream_Log(stream, "Unsupported encryption mode (%d)", exchange->Flow);
    return 0;
  }
  return 1;
}

static int AppendHandshake(KeyExchangeStruct *exchange, StreamStruct *stream, uint8_t *handshake, int32_t *length) {
  *length = 0;
  if (exchange->BuildHandshake == nullptr) {
    Stream_Log(stream, "Key Exchange has no handshake to send");
    return 0;
  }
  // The length comes from a callback, so it is range-checked before a caller uses it as a write
  // size or puts it into the 16-bit length field.
  if (!exchange->BuildHandshake(exchange->HandshakeContext, handshake, kKeyExchangeMaxHandshake, length) ||
      *length < 0 || *length > kKeyExchangeMaxHandshake) {
    Stream_Log(stream, "Key Exchange handshake could not be built");
    return 0;
  }
  return 1;
}

// ---- public helpers ---------------------------------------------------------------------------

int KeyExchange_ComputeReqHashes(KeyExchangeStruct *exchange, const uint8_t *infoHash, uint8_t *req1, uint8_t *req2,
                                 uint8_t *req3) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  if (req1 != nullptr) Hash(exchange, "req1", exchange->SecretBytes, kKeyExchangeKeySize, nullptr, 0, req1);
  if (req2 != nullptr) {
    CORE_CHECK_POINTER(infoHash);
    Hash(exchange, "req2", infoHash, kKeyExchangeHashSize, nullptr, 0, req2);
  }
  if (req3 != nullptr) Hash(exchange, "req3", exchange->SecretBytes, kKeyExchangeKeySize, nullptr, 0, req3);
  return 1;
}

// Writes req2 to out and folds req3 into it. The info hash is thus never sent openly, yet a side
// that knows the secret and the hash can rebuild the same 20 bytes.
static void Req23(KeyExchangeStruct *exchange, const uint8_t *infoHash, uint8_t *out) {
  uint8_t req3[kKeyExchangeHashSize];
  KeyExchange_ComputeReqHashes(exchange, infoHash, nullptr, out, req3);
  for (int i = 0; i < kKeyExchangeHashSize; i++) out[i] ^= req3[i];
}

// Takes the info hash as an argument instead of using the stored one, so a caller can test several
// candidates against the same received bytes before it calls KeyExchange_SetInfoHash.
int KeyExchange_MatchReq23(KeyExchangeStruct *exchange, const uint8_t *bytes, const uint8_t *infoHash) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  CORE_CHECK_POINTER(bytes);
  uint8_t expected[kKeyExchangeHashSize];
  Req23(exchange, infoHash, expected);
  return memcmp(expected, bytes, kKeyExchangeHashSize) == 0 ? 1 : 0;
}

// Keys one buffer with HASH(name, S, SKEY) and discards the first 1024 bytes of its keystream.
static int KeyBuffer(KeyExchangeStruct *exchange, const char *name, BufferIOStruct *buffer) {
  CORE_CHECK_POINTER(name);
  uint8_t key[kKeyExchangeHashSize];
  Hash(exchange, name, exchange->SecretBytes, kKeyExchangeKeySize, exchange->InfoHash, kKeyExchangeHashSize, key);
  BufferIO_SetKey(buffer, key, sizeof(key));
  RC4Struct *rc4 = nullptr;
  BufferIO_GetRC4(buffer, &rc4);
  uint8_t scratch[kKeyExchangeDiscard] = {};
  // The output is thrown away; the call matters because it moves the buffer's own RC4 state
  // forward, so the next byte crypted uses keystream byte 1024, counting from 0.
  RC4_Crypt(rc4, scratch, sizeof(scratch));
  memset(key, 0, sizeof(key));
  return 1;
}

// The keys come from the stored secret and info hash, so KeyExchange_ReadY and
// KeyExchange_SetInfoHash must both have run before this gives keys the peer shares.
int BitPeer_SetupRC4(BitPeerStruct *peer, const char *name, BufferIOStruct *buffer) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(buffer);
  // Only an encrypted kind has the shared secret the keys come from.
  if (peer->Exchange == nullptr) return 0;
  return KeyBuffer(peer->Exchange, name, buffer);
}

// ---- steps of both sides ----------------------------------------------------------------------

int KeyExchange_SendY(KeyExchangeStruct *exchange, StreamStruct *stream) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  // The mask gives a pad of 0 to 511 bytes, so at most 607 of the 608 bytes in the array are sent.
  int32_t pad = static_cast<int32_t>(Random_Next(exchange->Random) & 511);
  uint8_t bytes[kKeyExchangeKeySize + 512];
  // Everything is filled with random bytes first, then ToFixed overwrites the first 96 with the
  // public key, leaving the pad random.
  for (int32_t i = 0; i < kKeyExchangeKeySize + pad; i++) bytes[i] = static_cast<uint8_t>(Random_Next(exchange->Random));
  if (!ToFixed(exchange->Public, bytes)) {
    Stream_Log(stream, "Key Exchange public key too large (%d)", BigInt_ByteLength(exchange->Public));
    return 0;
  }
  if (!Stream_WriteBuffer(stream, bytes, kKeyExchangeKeySize + pad)) return 0;
  Stream_Log(stream, "Key Exchange Sent (%d PadA)", pad);
  exchange->Phase++;
  return 1;
}

int KeyExchange_ReadY(KeyExchangeStruct *exchange, StreamStruct *stream) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  if (!Receive(stream)) return 0;
  InputView in = Input(stream);
  // Returning 1 without advancing Phase means "wait": KeyExchange_Step runs the same step again on
  // its next call. Nothing has been consumed, so the retry sees the same bytes plus any new ones.
  if (in.Used < kKeyExchangeKeySize) return 1;
  BigInt_FromBytes(exchange->PeerPublic, in.Data, kKeyExchangeKeySize);
  // Secret = PeerPublic ^ Private mod Prime. The peer reaches the same number from our public key
  // and its own private one.
  BigInt_ModExp(exchange->Secret, exchange->PeerPublic, exchange->Private, exchange->Prime);
  // The secret is hashed at its full 96 bytes, leading zeros included. Hashing a shortened form
  // would give other digests than the peer's whenever the top byte is zero.
  ToFixed(exchange->Secret, exchange->SecretBytes);
  // Only the key is consumed. The peer's pad has no length field, so what has arrived of it stays
  // in the buffer and is skipped later by the search in KeyExchange_FindVC or
  // KeyExchange_FindReq1.
  if (!Drop(stream, kKeyExchangeKeySize, "Handshake failed on pickup", 0)) return 0;
  Stream_Log(stream, "Key Exchange Read (%d PadB)", in.Used - kKeyExchangeKeySize);
  exchange->Phase++;
  return 1;
}

// ---- initiator --------------------------------------------------------------------------------

int KeyExchange_SendHash(KeyExchangeStruct *exchange, StreamStruct *stream) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  if (!exchange->HaveInfoHash) {
    Stream_Log(stream, "Key Exchange without a torrent");
    return 0;
  }
  uint32_t provide = 0;
  if (!ProvideOfFlow(exchange, stream, &provide)) return 0;
  uint8_t hashes[2 * kKeyExchangeHashSize];
  KeyExchange_ComputeReqHashes(exchange, nullptr, hashes, nullptr, nullptr);
  Req23(exchange, exchange->InfoHash, hashes + kKeyExchangeHashSize);
  uint8_t handshake[kKeyExchangeMaxHandshake];
  int32_t handshakeLength = 0;
  if (!AppendHandshake(exchange, stream, handshake, &handshakeLength)) return 0;

  BufferIOStruct *input = nullptr, *output = nullptr;
  Stream_GetInputBuffer(stream, &input);
  Stream_GetOutputBuffer(stream, &output);
  // The hashes go out before the output is keyed, because the receiver has to find req1 in the raw
  // bytes before it can derive any key.
  if (!Stream_WriteBuffer(stream, hashes, sizeof(hashes))) return 0;
  KeyBuffer(exchange, "keyB", input);
  // The peer's pad is not encrypted and its length is unknown, so arriving bytes must stay raw
  // until the VC is found; decrypting them on arrival would spend keystream on the pad.
  BufferIO_SetCrypt(input, 0);
  KeyBuffer(exchange, "keyA", output);
  BufferIO_SetCrypt(output, 1);
  uint8_t header[16] = {};
  PutWord(header + 8, provide);
  header[12] = 0;  // len(PadC) = 0
  header[13] = 0;
  // High byte first: a handshake of 300 bytes is written as 01 2C.
  header[14] = static_cast<uint8_t>(handshakeLength >> 8);
  header[15] = static_cast<uint8_t>(handshakeLength);
  if (!Stream_WriteBuffer(stream, header, sizeof(header))) return 0;
  if (!Stream_WriteBuffer(stream, handshake, handshakeLength)) return 0;
  // The header and the first handshake are encrypted in either flow; only what follows them goes
  // out plain.
  if (exchange->Flow == kKeyExchangeFlowPlainText) BufferIO_SetCrypt(output, 0);
  // The receiver's VC as it will arrive: 8 zero bytes through our input keystream.
  memset(exchange->VC, 0, sizeof(exchange->VC));
  RC4Struct *rc4 = nullptr;
  BufferIO_GetRC4(input, &rc4);
  // This uses the first 8 bytes of input keystream left after the discard.
  // KeyExchange_CryptoSelect accounts for them by starting its decryption at offset 8.
  RC4_Crypt(rc4, exchange->VC, sizeof(exchange->VC));
  exchange->Scanned = 0;
  Stream_Log(stream, "Key Exchange Send Hash");
  exchange->Phase++;
  return 1;
}

// First offset of pattern in data below limit, or -1.
static int32_t FindPattern(const uint8_t *data, int32_t used, const uint8_t *pattern, int32_t length) {
  // Fewer bytes than the pattern give -1 at once. Callers search from offset 0 each time, so a
  // pattern split between two receives is still found.
  for (int32_t i = 0; i + length <= used; i++) {
    if (data[i] == pattern[0] && memcmp(data + i, pattern, static_cast<size_t>(length)) == 0) return i;
  }
  return -1;
}

int KeyExchange_FindVC(KeyExchangeStruct *exchange, StreamStruct *stream) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  if (!Receive(stream)) return 0;
  InputView in = Input(stream);
  // No new bytes since the last search, so the result would be the same.
  if (in.Used == exchange->Scanned) return 1;
  exchange->Scanned = in.Used;
  int32_t at = FindPattern(in.Data, in.Used, exchange->VC, sizeof(exchange->VC));
  if (at < 0) {
    // Every offset the peer may use has been seen: it will never come.
    return in.Used - static_cast<int32_t>(sizeof(exchange->VC)) >= kKeyExchangeVCScanLimit ? 0 : 1;
  }
  if (at >= kKeyExchangeVCScanLimit) return 0;
  // Drops only what precedes the VC. The VC stays at the front, so the next step finds its 14-byte
  // header at offset 0.
  if (!Drop(stream, at, "Handshake failed on pickup", 0)) return 0;
  exchange->Scanned = 0;
  exchange->Stage = 0;
  Stream_Log(stream, "Key Exchange VC (%d)", at);
  exchange->Phase++;
  return 1;
}

int KeyExchange_CryptoSelect(KeyExchangeStruct *exchange, StreamStruct *stream) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  if (!Receive(stream)) return 0;
  InputView in = Input(stream);
  if (exchange->Stage == 0) {
    if (in.Used < kKeyExchangeHeader) return 1;
    // Compared in encrypted form, because the VC bytes themselves are never decrypted on this
    // side.
    if (memcmp(in.Data, exchange->VC, sizeof(exchange->VC)) != 0) {
      PostBadVC(in.Data);
      return 0;
    }
    exchange->Decrypted = sizeof(exchange->VC);  // its keystream was spent computing the VC
    // Decrypts the six bytes from offset 8 to 14: the selected crypto and the pad length.
    DecryptTo(exchange, stream, kKeyExchangeHeader);
    exchange->Selected = ReadWord(in.Data + 8);
    exchange->PadLength = ReadShort(in.Data + 12);
    if (exchange->PadLength > kKeyExchangeMaxPad) {
      Stream_Log(stream, "Key Exchanged failed on PadD skip (%d)", exchange->PadLength);
      return 0;
    }
    uint32_t provide = 0;
    if (!ProvideOfFlow(exchange, stream, &provide)) return 0;
    // Only the one method offered may come back: anything else would be a downgrade.
    if (exchange->Selected != provide) {
      Stream_Log(stream, "Key Exchanged failed on unsupported crypto (%.8X)", exchange->Selected);
      return 0;
    }
    // The header is decrypted and parsed once; a later call that still waits for the pad must skip
    // it, or its bytes would be run through RC4 a second time.
    exchange->Stage = 1;
  }
  int32_t end = kKeyExchangeHeader + exchange->PadLength;
  if (in.Used < end) return 1;  // the whole PadD first
  BufferIOStruct *output = nullptr;
  Stream_GetOutputBuffer(stream, &output);
  if (exchange->Selected == kKeyExchangeProvidePlain) {
    // Stops at the end of the pad: with a pad of 20 that is offset 34. Bytes beyond it were sent
    // plain and must not be touched.
    DecryptTo(exchange, stream, end);
    exchange->Flow = kKeyExchangeFlowPlainText;
    BufferIO_SetCrypt(in.Buffer, 0);
    BufferIO_SetCrypt(output, 0);
  } else {
    // Bytes already buffered behind the pad belong to the encrypted stream. They are decrypted
    // here, before the flag goes on, so that the keystream stands exactly at the next byte to
    // arrive.
    DecryptTo(exchange, stream, in.Used);
    BufferIO_SetCrypt(in.Buffer, 1);
  }
  if (!Drop(stream, end, "Key Exchanged failed on PadD skip (%d)", exchange->PadLength)) return 0;
  // Decrypted counts from the front of the buffer, which the Drop has just moved.
  exchange->Decrypted = 0;
  exchange->Stage = 0;
  Stream_Log(stream, "Key Exchange Crypto Select");
  exchange->Phase++;
  return 1;
}

// ---- receiver ---------------------------------------------------------------------------------

int KeyExchange_FindReq1(KeyExchangeStruct *exchange, StreamStruct *stream) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  if (!Receive(stream)) return 0;
  InputView in = Input(stream);
  if (in.Used == exchange->Scanned) return 1;
  exchange->Scanned = in.Used;
  if (!exchange->HaveReq1) {
    // req1 depends only on the secret, so it is computed once and reused by each retry.
    KeyExchange_ComputeReqHashes(exchange, nullptr, exchange->Req1, nullptr, nullptr);
    exchange->HaveReq1 = 1;
  }
  int32_t at = FindPattern(in.Data, in.Used, exchange->Req1, kKeyExchangeHashSize);
  if (at < 0) return in.Used - kKeyExchangeHashSize >= kKeyExchangeReq1ScanLimit ? 0 : 1;
  if (at >= kKeyExchangeReq1ScanLimit) return 0;
  // Unlike the VC, the hash itself is consumed too: found at offset 37, 57 bytes go, and the
  // combined req2 and req3 hash is then at the front.
  if (!Drop(stream, at + kKeyExchangeHashSize, "Handshake failed on pickup", 0)) return 0;
  exchange->Scanned = 0;
  Stream_Log(stream, "Key Exchange Req1");
  exchange->Phase++;
  return 1;
}

int KeyExchange_CheckReq23(KeyExchangeStruct *exchange, StreamStruct *stream) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  if (!Receive(stream)) return 0;
  if (!exchange->HaveInfoHash) {
    Stream_Log(stream, "Key Exchange without a torrent");
    return 0;
  }
  InputView in = Input(stream);
  if (in.Used < kKeyExchangeHashSize) return 1;
  // A mismatch means the peer wants another torrent or has another secret; the exchange ends, as
  // more bytes cannot change the result.
  if (!KeyExchange_MatchReq23(exchange, in.Data, exchange->InfoHash)) return 0;
  if (!Drop(stream, kKeyExchangeHashSize, "Handshake failed on pickup", 0)) return 0;
  exchange->Stage = 0;
  Stream_Log(stream, "Key Exchange Req2 ^ Req3");
  exchange->Phase++;
  return 1;
}

int KeyExchange_CheckHash(KeyExchangeStruct *exchange, StreamStruct *stream) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  if (!Receive(stream)) return 0;
  InputView in = Input(stream);
  BufferIOStruct *output = nullptr;
  Stream_GetOutputBuffer(stream, &output);
  if (exchange->Stage == 0) {
    if (in.Used < kKeyExchangeHeader) return 1;
    // The names are crossed compared with KeyExchange_SendHash: "keyA" covers initiator to
    // receiver, "keyB" the way back. Keying happens only once the whole header is there and before
    // Stage leaves 0, so a retry does not restart the keystream.
    KeyBuffer(exchange, "keyA", in.Buffer);
    KeyBuffer(exchange, "keyB", output);
    exchange->Decrypted = 0;
    uint8_t received[8];
    // Decryption works in place, so the bytes as received are saved first for the alert.
    memcpy(received, in.Data, sizeof(received));
    DecryptTo(exchange, stream, kKeyExchangeHeader);
    static const uint8_t kZero[8] = {};
    if (memcmp(in.Data, kZero, sizeof(kZero)) != 0) {
      PostBadVC(received);
      return 0;
    }
    uint32_t provide = ReadWord(in.Data + 8);
    exchange->PadLength = ReadShort(in.Data + 12);
    if (exchange->PadLength > kKeyExchangeMaxPad) {
      Stream_Log(stream, "Key Exchanged failed on PadD skip (%d)", exchange->PadLength);
      return 0;
    }
    // When the peer offers both methods, plain text wins unless RC4 is required; RC4 is taken when
    // it is the only one left.
    int plain = (provide & kKeyExchangeProvidePlain) != 0 && !exchange->RequireRC4;
    if (plain) {
      exchange->Flow = kKeyExchangeFlowPlainText;
    } else if (provide & kKeyExchangeProvideRC4) {
      exchange->Flow = kKeyExchangeFlowPE;
    } else {
      Stream_Log(stream, "Key Exchanged failed on unsupported crypto (%.8X)", provide);
      return 0;
    }
    exchange->Stage = 1;
  }
  int32_t lengthAt = kKeyExchangeHeader + exchange->PadLength;
  if (exchange->Stage == 1) {
    // With a pad of 10 the payload length sits at offset 24, so 26 bytes are needed before it can
    // be read.
    if (in.Used < lengthAt + 2) return 1;  // PadC and len(IA) whole
    DecryptTo(exchange, stream, lengthAt + 2);
    exchange->PayloadLength = ReadShort(in.Data + lengthAt);
    exchange->Stage = 2;
  }
  int32_t payloadAt = lengthAt + 2;
  if (in.Used < payloadAt + exchange->PayloadLength) return 1;  // the initial payload whole
  // The initial payload is encrypted even when plain text was chosen, so it is decrypted in both
  // flows. Anything behind it is encrypted only under RC4 and is handled below.
  DecryptTo(exchange, stream, payloadAt + exchange->PayloadLength);
  uint32_t select = 0;
  if (!ProvideOfFlow(exchange, stream, &select)) return 0;
  if (exchange->Flow == kKeyExchangeFlowPE) {
    DecryptTo(exchange, stream, in.Used);
    BufferIO_SetCrypt(in.Buffer, 1);
  } else {
    BufferIO_SetCrypt(in.Buffer, 0);
  }
  // Removes everything up to the payload length field and leaves the decrypted initial payload at
  // the front, for whoever reads the stream next.
  if (!Drop(stream, payloadAt, "Key Exchanged failed on PadD skip (%d)", exchange->PadLength)) return 0;
  exchange->Decrypted = 0;
  uint8_t handshake[kKeyExchangeMaxHandshake];
  int32_t handshakeLength = 0;
  if (!AppendHandshake(exchange, stream, handshake, &handshakeLength)) return 0;
  // Zero bytes serve as the VC and as a pad length of 0; only the chosen crypto value is filled
  // in.
  uint8_t reply[kKeyExchangeHeader] = {};
  PutWord(reply + 8, select);
  BufferIO_SetCrypt(output, 1);
  if (!Stream_WriteBuffer(stream, reply, sizeof(reply))) return 0;
  // The reply header is always encrypted, but under plain text the handshake is not, so the flag
  // has to change between the two writes.
  if (exchange->Flow == kKeyExchangeFlowPlainText) BufferIO_SetCrypt(output, 0);
  if (!Stream_WriteBuffer(stream, handshake, handshakeLength)) return 0;
  exchange->Stage = 0;
  Stream_Log(stream, "Key Exchange Checked Hash");
  exchange->Phase++;
  return 1;
}

// ---- the driver -------------------------------------------------------------------------------

int KeyExchange_Step(KeyExchangeStruct *exchange, StreamStruct *stream, int *done) {
  CORE_CHECK_HANDLE(exchange, kKeyExchangeTag);
  CORE_CHECK_POINTER(stream);
  CORE_CHECK_POINTER(done);
  *done = 0;
  typedef int (*Step)(KeyExchangeStruct *, StreamStruct *);
  static const Step kInitiator[5] = {KeyExchange_SendY, KeyExchange_ReadY, KeyExchange_SendHash, KeyExchange_FindVC,
                                     KeyExchange_CryptoSelect};
  // The receiver reads the peer's key before sending its own, the reverse of the initiator. Phase
  // indexes these tables, so a change in the number of steps must also change both checks against
  // 5.
  static const Step kReceiver[5] = {KeyExchange_ReadY, KeyExchange_SendY, KeyExchange_FindReq1,
                                    KeyExchange_CheckReq23, KeyExchange_CheckHash};
  // Keeps a finished exchange from indexing past the table; further calls just report done again.
  if (exchange->Phase >= 5) {
    *done = 1;
    return 1;
  }
  const Step *steps = exchange->Incoming ? kReceiver : kInitiator;
  if (!steps[exchange->Phase](exchange, stream)) return 0;
  if (exchange->Phase >= 5) *done = 1;
  return 1;
}
