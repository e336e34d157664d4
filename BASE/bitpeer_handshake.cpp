// Peer connection, handshake side: what a connection announces right after the handshake,
// starting with the allowed-fast set of the Fast extension, derived from the peer's address
// and the info hash so that both sides compute the same pieces.
#include <cstring>

#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bigint.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/mse.h"
#include "BASE/stream.h"
#include "BASE/trnsport.h"
#include "runtime/bitfield.h"
#include "platform/winsys.h"
#include "runtime/random.h"
#include "runtime/sha1.h"

// Takes a connection from its first bytes to a verified handshake and an announced piece map.
// BitPeer_Identify tells an incoming connection's kind and download; BitPeer_SyncHandshake,
// BitPeer_SendHandshake and BitPeer_ReadHandshake handle the plain and munged forms, while the
// encrypted kinds carry the plain form inside the key exchange. The reading steps are called again
// as bytes arrive: they return 1 to wait or go on and 0 to fail, and the state advances only when
// a step is complete. Checking a handshake needs the connection's Content, and both forms rest on
// its info hash.
int BitPeer_GenerateFastSetIndices(uint32_t *set, int32_t *count, int32_t k, int32_t n, const uint8_t *infoHash,
                                   const uint8_t *address) {
  CORE_CHECK_POINTER(set);
  CORE_CHECK_POINTER(count);
  CORE_CHECK_POINTER(infoHash);
  CORE_CHECK_POINTER(address);
  *count = 0;
  if (k <= 0 || n <= 0) return 1;
  // With fewer pieces than k the search below could never collect k different indices and would
  // not end. For n = 10 and k = 16 the set is simply 0 to 9.
  if (n < k) {
    for (int32_t index = 0; index < n; index++) set[(*count)++] = static_cast<uint32_t>(index);
    return 1;
  }
  uint8_t x[24];
  x[0] = address[0];
  x[1] = address[1];
  x[2] = address[2];
  // The last address byte is blanked, so addresses that share their first three bytes get the same
  // set. The 24 bytes hashed are these four followed by the info hash.
  x[3] = 0;
  for (int at = 0; at < 20; at++) x[4 + at] = infoHash[at];
  SHA1Struct *sha1 = nullptr;
  SHA1_Create(&sha1);
  int32_t length = sizeof(x);
  // Each round hashes the digest of the round before, 24 bytes the first time and 20 afterwards. A
  // digest yields five candidates, so 16 indices take at least four rounds, and more when
  // candidates repeat.
  while (*count < k) {
    SHA1_Reset(sha1);
    SHA1_Update(sha1, x, length);
    SHA1_Final(sha1);
    SHA1_GetDigest(sha1, x, 20);
    length = 20;
    for (int word = 0; word < 5 && *count < k; word++) {
      const uint8_t *y = x + word * 4;
      // The words are read high byte first on any machine, since both sides must reach the same
      // numbers. Bytes 0, 0, 1, 5 give 261, which with 100 pieces is index 61.
      uint32_t value = (static_cast<uint32_t>(y[0]) << 24) | (static_cast<uint32_t>(y[1]) << 16) |
                       (static_cast<uint32_t>(y[2]) << 8) | y[3];
      uint32_t index = value % static_cast<uint32_t>(n);
      int present = 0;
      // A repeated index is dropped and the next word takes its place, so the set holds k
      // different pieces.
      for (int32_t at = 0; at < *count && !present; at++) present = set[at] == index;
      if (!present) set[(*count)++] = index;
    }
  }
  SHA1_Destroy(&sha1);
  return 1;
}

// ---- handshake forms -------------------------------------------------------------------------

namespace {

constexpr char kProtocol[] = "BitTorrent protocol";
constexpr int kProtocolLength = 19;
// One length byte, 19 of protocol text, 8 reserved, 20 of info hash and 20 of peer id. The hash
// therefore starts at byte 28 and the id at byte 48.
constexpr int kPlainSize = 68;
// 20 bytes of hash, 8 reserved and 20 of id, without the protocol text. The plain form's info hash
// also ends at byte 48, which lets one threshold serve both forms when a connection is identified
// or synced.
constexpr int kMungeSize = 48;
// An index into the eight reserved bytes. They start at byte 20 in both forms, but the munged form
// must be unmasked with Mask[7] before the bit can be tested.
constexpr int kReservedFastByte = 7;  // byte 27 of the plain form
constexpr uint8_t kReservedFastBit = 0x04;
constexpr int kFastSetSize = 16;
constexpr char kOlderClientTag[] = "K08";  // the build tag of our engine's previous wire

// The values that handshakes are built from and checked against. The plain form uses InfoHash
// alone; the munged form XORs its fields with Mask.
struct Identity {
  uint8_t InfoHash[20];
  uint8_t Mask[20];  // SHA-1 of the info hash
};

// Reads the connection's Content, so it is only for connections that already have their torrent.
void GetIdentity(BitPeerStruct *peer, Identity *identity) {
  Content_GetInfoHash(peer->Content, identity->InfoHash, 20);
  Content_GetInfoHashHash(peer->Content, identity->Mask, 20);
}

// The connection's own generator (pads, the seeding modes' advertised maps), seeded once from
// the system's random source.
void EnsureRandom(BitPeerStruct *peer) {
  // BitPeer_SendBitfield and BitPeer_SetupKeyExchange both call this; whichever comes first
  // creates the generator and the other continues its sequence.
  if (peer->Random != nullptr) return;
  Random_Create(&peer->Random);
  uint32_t seed = 0;
  Platform_GetRandomBytes(&seed, sizeof(seed));
  Random_Seed(peer->Random, seed);
}

// Our half of the Fast agreement: it decides the bit we send, and peer->Fast takes this value only
// when the peer's handshake has the bit too.
int FastAllowed(BitPeerStruct *peer) { return peer->BitBase != nullptr && peer->BitBase->FastOffered; }

// Callers can read 20 bytes without a null test, because a connection without a peer set gets the
// static fallback.
const uint8_t *LocalId(BitPeerStruct *peer) {
  static const uint8_t kNone[20] = {};
  return peer->BitBase != nullptr ? peer->BitBase->LocalPeerId : kNone;
}

// Looking does not consume: the bytes stay buffered until Stream_ConsumeInput, so a step that has
// to wait can start again from byte 0 on its next pass.
int Input(BitPeerStruct *peer, uint8_t **data, int32_t *used) {
  return Stream_GetInput(peer->Stream, data, used);
}

// The received part of bytes [from, from + 20) equals expected (masked by mask when given).
int PrefixMatches(const uint8_t *data, int32_t used, int32_t from, const uint8_t *expected, const uint8_t *mask) {
  // Bytes that have not arrived count as matching. With from = 28 and used = 30 only two bytes are
  // compared, so a wrong hash fails early, but a result of 1 proves the whole hash only once used
  // reaches from + 20.
  for (int32_t at = 0; at < 20 && from + at < used; at++) {
    uint8_t want = mask != nullptr ? static_cast<uint8_t>(expected[at] ^ mask[at]) : expected[at];
    if (data[from + at] != want) return 0;
  }
  return 1;
}

void FlowText(BitPeerStruct *peer, char *text, int size) { BitPeer_FlowName(peer->Flow, text, size); }

// Receives what the peer sent; the input so far and the torrent's identity. 0 (logged with
// closedText) when the connection ended.
int ReceiveHandshake(BitPeerStruct *peer, const char *closedText, uint8_t **data, int32_t *used, Identity *identity) {
  if (!Stream_Receive(peer->Stream)) {
    BitPeer_Log(peer, "%s", closedText);
    return 0;
  }
  Input(peer, data, used);
  GetIdentity(peer, identity);
  return 1;
}

// Reports peer->Fast, so callers must settle that flag from the reserved bytes first.
void NoteHandshakeReceived(BitPeerStruct *peer) {
  char detail[48];
  String_Format(detail, sizeof(detail), "Handshake received: FastExtension(%d)", static_cast<int>(peer->Fast));
  BitPeer_LogMessage(peer, 1, 255, detail);
}

}  // namespace

int BitPeer_SetFlowType(BitPeerStruct *peer, uint32_t flow) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  // Only the low eight bits are kept, so a value with every bit set is stored as 0xFF and
  // BitPeer_GetFlowName lists the four names instead of "All".
  peer->Flow = flow & 0xFF;
  return 1;
}

int BitPeer_FlowName(uint32_t flow, char *text, int size) {
  CORE_CHECK_POINTER(text);
  if (flow == 0xFFFFFFFFu) {
    String_CopyN(text, "All", size);
    return 1;
  }
  static const struct {
    uint32_t Bit;
    const char *Name;
  } kOrder[] = {{kBitPeerFlowNormal, "Normal"}, {kBitPeerFlowPE, "PE"}, {kBitPeerFlowMunge, "Munge"},
                {kBitPeerFlowPlainText, "PlainText"}};
  // Names appear in table order, not bit order: flow 10 (2 + 8) reads "PE/Munge". A flow with no
  // known bit gives an empty text, and all four names take 25 characters, well inside the buffer.
  char joined[64] = "";
  for (const auto &entry : kOrder) {
    if (!(flow & entry.Bit)) continue;
    if (joined[0] != 0) String_AppendN(joined, "/", sizeof(joined));
    String_AppendN(joined, entry.Name, sizeof(joined));
  }
  String_CopyN(text, joined, size);
  return 1;
}

int BitPeer_GetFlowName(BitPeerStruct *peer, char *text, int size) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  return BitPeer_FlowName(peer->Flow, text, size);
}

// Our handshake in the connection's form; 1 with its length.
static int BuildHandshake(BitPeerStruct *peer, uint8_t *bytes, int32_t *size, int *fast) {
  Identity identity;
  GetIdentity(peer, &identity);
  uint8_t reserved[8] = {};
  *fast = FastAllowed(peer);
  if (*fast) reserved[kReservedFastByte] |= kReservedFastBit;
  const uint8_t *id = LocalId(peer);
  // An exact comparison, not a bit test: any Flow other than Munge alone gets the plain form, so
  // the buffer must have room for 68 bytes. BuildInnerHandshake relies on this choice.
  if (peer->Flow == kBitPeerFlowMunge) {
    // The mask starts again at its first byte for each of the three fields rather than running on
    // across them, and the reader undoes it in the same way.
    for (int at = 0; at < 20; at++) bytes[at] = static_cast<uint8_t>(identity.InfoHash[at] ^ identity.Mask[at]);
    for (int at = 0; at < 8; at++) bytes[20 + at] = static_cast<uint8_t>(reserved[at] ^ identity.Mask[at]);
    for (int at = 0; at < 20; at++) bytes[28 + at] = static_cast<uint8_t>(id[at] ^ identity.Mask[at]);
    *size = kMungeSize;
  } else {
    bytes[0] = kProtocolLength;
    memcpy(bytes + 1, kProtocol, kProtocolLength);
    memcpy(bytes + 20, reserved, 8);
    memcpy(bytes + 28, identity.InfoHash, 20);
    memcpy(bytes + 48, id, 20);
    *size = kPlainSize;
  }
  return 1;
}

// Also called for a handshake that travels inside the key exchange. HandshakeSent then keeps
// BitPeer_SendHandshake from writing a second one to the stream.
static void NoteHandshakeSent(BitPeerStruct *peer, int fast) {
  char flow[64];
  FlowText(peer, flow, sizeof(flow));
  BitPeer_Log(peer, "Handshake Sent (%s)", static_cast<const char *>(flow));
  peer->HandshakeSent = 1;
  char detail[48];
  String_Format(detail, sizeof(detail), "Handshake sent: FastExtension(%d)", fast);
  BitPeer_LogMessage(peer, 2, 255, detail);
}

int BitPeer_SendHandshake(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  if (peer->HandshakeSent) return 1;
  uint8_t bytes[kPlainSize];
  int32_t size = 0;
  int fast = 0;
  BuildHandshake(peer, bytes, &size, &fast);
  // A failed write leaves HandshakeSent clear, because the flag is set only by the note that
  // follows.
  if (!Stream_WriteBuffer(peer->Stream, bytes, size)) return 0;
  NoteHandshakeSent(peer, fast);
  return 1;
}

// When our handshake is already out, nothing is written again but the state still moves on.
int BitPeer_StartHandshake(BitPeerStruct *peer, uint8_t nextState) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  if (!BitPeer_SendHandshake(peer)) return 0;
  BitPeer_SetState(peer, nextState);
  return 1;
}

// An early check of the incoming hash that consumes nothing, so BitPeer_ReadHandshake later sees
// the same bytes from the start and does the full verification.
int BitPeer_SyncHandshake(BitPeerStruct *peer, uint8_t nextState) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  // A closed torrent speaks only encrypted: an unencrypted handshake of either form is refused.
  uint32_t closed = 0;
  Content_IsClosed(peer->Content, &closed);
  if (closed) {
    char name[kBitPeerTextSize];
    Content_GetSourceFilename(peer->Content, name, sizeof(name));
    Alert_Post(kAlertWarning, kAlertLevelNormal,
               "Closed torrent '%s' - client rejected - attempting to contact as a non-secure connection",
               static_cast<const char *>(name));
    BitPeer_SetState(peer, kBitPeerFailure);
    return 0;
  }
  uint8_t *data = nullptr;
  int32_t used = 0;
  Identity identity;
  if (!ReceiveHandshake(peer, "Sync failed - connection closed", &data, &used, &identity)) return 0;
  // Nothing received yet is a reason to wait, not a failure.
  if (used == 0) return 1;
  // The munged form starts with the masked hash, so its first byte can already refuse. The plain
  // form has nothing to compare up to byte 28, and its protocol text is left to
  // BitPeer_ReadHandshake.
  int matches = peer->Flow == kBitPeerFlowMunge ? PrefixMatches(data, used, 0, identity.InfoHash, identity.Mask)
                                                : (used <= 28 || PrefixMatches(data, used, 28, identity.InfoHash, nullptr));
  if (!matches) {
    BitPeer_Log(peer, "Sync failed on hash");
    return 0;
  }
  // From 48 bytes on, PrefixMatches has compared the complete hash in either form; with fewer the
  // state stays as it is and the next pass checks again.
  if (used >= kMungeSize) {
    BitPeer_SetState(peer, nextState);
    char flow[64];
    FlowText(peer, flow, sizeof(flow));
    BitPeer_Log(peer, "Handshake Sync (%s)", static_cast<const char *>(flow));
  }
  return 1;
}

// Starts from byte 0 on each pass and consumes the handshake only when it is whole, so the checks
// before that point may run several times on the same bytes.
int BitPeer_ReadHandshake(BitPeerStruct *peer, uint8_t nextState) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  uint8_t *data = nullptr;
  int32_t used = 0;
  Identity identity;
  if (!ReceiveHandshake(peer, "Handshake failed - connection closed", &data, &used, &identity)) return 0;
  if (used == 0) return 1;
  int fastAllowed = FastAllowed(peer);
  uint8_t id[20];
  if (peer->Flow == kBitPeerFlowMunge) {
    if (!PrefixMatches(data, used, 0, identity.InfoHash, identity.Mask)) {
      BitPeer_Log(peer, "Handshake failed on hash");
      return 0;
    }
    if (used < kMungeSize) return 1;
    for (int at = 0; at < 20; at++) id[at] = static_cast<uint8_t>(data[28 + at] ^ identity.Mask[at]);
    if (memcmp(id, LocalId(peer), 20) == 0) {
      BitPeer_Log(peer, "Handshake failed on own peer id");
      return 0;
    }
    // Refuses a second connection to a peer we already speak with, as can happen when both sides
    // dial each other.
    if (BitPeer_IsAddressConnected(peer, id)) {
      BitPeer_Log(peer, "BitPeer already connected");
      return 0;
    }
    if (!BitPeer_SetPeerId(peer, id, 20)) return 0;
    // Must come before the received note and BitPeer_SendBitfield, which both read peer->Fast. A
    // received 0xA5 under a mask byte of 0xA1 gives 0x04, the Fast bit.
    if ((data[20 + kReservedFastByte] ^ identity.Mask[kReservedFastByte]) & kReservedFastBit) peer->Fast = fastAllowed;
    // Takes exactly the handshake's 48 bytes, so messages that arrived right behind it stay
    // buffered for the message reader.
    if (!Stream_ConsumeInput(peer->Stream, kMungeSize)) {
      BitPeer_Log(peer, "Handshake failed on pickup");
      return 0;
    }
    NoteHandshakeReceived(peer);
    if (!BitPeer_SendBitfield(peer)) return 0;
  } else {
    if (data[0] != kProtocolLength) {
      BitPeer_Log(peer, "Handshake failed on protocol length (%d:%d)", peer->Flow, static_cast<int>(data[0]));
      return 0;
    }
    // Compares as much of the text as has arrived, so another protocol is refused without waiting
    // for all 68 bytes.
    for (int32_t at = 1; at <= kProtocolLength && at < used; at++) {
      if (data[at] != static_cast<uint8_t>(kProtocol[at - 1])) {
        BitPeer_Log(peer, "Handshake failed on protocol");
        return 0;
      }
    }
    // At 28 bytes the reserved field, bytes 20 to 27, is complete. Later passes may set Fast again
    // before the id is in, with the same result.
    if (used < 28) return 1;
    if (data[20 + kReservedFastByte] & kReservedFastBit) peer->Fast = fastAllowed;
    if (!PrefixMatches(data, used, 28, identity.InfoHash, nullptr)) {
      BitPeer_Log(peer, "Handshake failed on hash");
      return 0;
    }
    if (used < kPlainSize) return 1;
    memcpy(id, data + 48, 20);
    // Our own id: a connection to ourselves through some local address.
    if (memcmp(id, LocalId(peer), 20) == 0) {
      BitPeer_Log(peer, "Handshake failed on own peer id");
      return 0;
    }
    NoteHandshakeReceived(peer);
    if (!BitPeer_SendBitfield(peer)) return 0;
    if (BitPeer_IsAddressConnected(peer, id)) {
      BitPeer_Log(peer, "BitPeer already connected");
      return 0;
    }
    BitPeer_SetPeerId(peer, id, 20);
    if (!Stream_ConsumeInput(peer->Stream, kPlainSize)) {
      BitPeer_Log(peer, "Handshake failed on pickup");
      return 0;
    }
  }
  if (peer->Fast) BitPeer_Log(peer, "Fast extension support detected");
  BitPeer_SetState(peer, nextState);
  char flow[64];
  FlowText(peer, flow, sizeof(flow));
  BitPeer_Log(peer, "Handshake Verified (%s)", static_cast<const char *>(flow));
  return 1;
}

int BitPeer_SetPeerId(BitPeerStruct *peer, const uint8_t *id, int length) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  if (length != 20 || id == nullptr) return 1;
  memcpy(peer->PeerId, id, 20);
  char text[80];
  BitPeer_PeerIdToText(id, 0, text, sizeof(text));
  BitPeer_Log(peer, "Client type [%s]", static_cast<const char *>(text));
  // Older builds of our own engine choke on deep pipelines.
  char tag[8];
  // The cap only lowers: a limit of 50 becomes 3, while a limit of 2 stays 2.
  if (peer->Manager != nullptr && Manager_DecodePeerId(peer->Manager, id, tag, sizeof(tag)) &&
      String_Equal(tag, kOlderClientTag) && peer->MaxRequests > 3) {
    peer->MaxRequests = 3;
  }
  IPListStruct *candidates = nullptr;
  IPListMemberStruct *entry = nullptr;
  IPv4Address address{};
  uint32_t port = 0;
  // Records the id with the peer's entry in the download's address list, looked up by remote
  // address and port. A peer that has no such entry is not added here.
  if (peer->Base != nullptr && peer->Transport != nullptr && Base_GetIPList(peer->Base, &candidates) &&
      candidates != nullptr && Transport_GetRemoteAddress(peer->Transport, &address, &port) &&
      IPList_FindMember(candidates, &entry, kIPKindPeer, address.Bytes, static_cast<int>(port)) && entry != nullptr) {
    IPList_SetMemberPeerId(candidates, entry, id, 20);
  }
  return 1;
}

int BitPeer_PeerIdToText(const uint8_t *id, int hexOnly, char *text, int size) {
  CORE_CHECK_POINTER(id);
  CORE_CHECK_POINTER(text);
  if (size <= 0) return 0;
  int at = 0;
  if (!hexOnly) {
    // Copies the readable start of the id and stops at the first byte outside printable ASCII; the
    // hex that follows still covers all 20 bytes. The longest text is 20 + 1 + 40 characters plus
    // the terminator.
    for (int index = 0; index < 20 && id[index] >= 32 && id[index] <= 126 && at < size - 3; index++) text[at++] = static_cast<char>(id[index]);
    if (at < size - 1) text[at++] = ' ';
  }
  static const char kHex[] = "0123456789ABCDEF";
  // Digits are written in pairs with room kept for the terminator, so a short buffer cuts the text
  // between bytes, never inside one.
  for (int index = 0; index < 20 && at < size - 2; index++) {
    text[at++] = kHex[id[index] >> 4];
    text[at++] = kHex[id[index] & 15];
  }
  text[at < size ? at : size - 1] = 0;
  return 1;
}

// Compares peer ids, not addresses, and only with connections in state Good; one that is still in
// its handshake does not count.
int BitPeer_IsAddressConnected(BitPeerStruct *peer, const uint8_t *peerId) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  CORE_CHECK_POINTER(peerId);
  if (peer->BitBase == nullptr) return 0;
  BitBaseMemberStruct *node = nullptr;
  for (int more = BitBase_FirstMember(peer->BitBase, &node); more; more = BitBase_NextMember(peer->BitBase, node, &node)) {
    BitPeerStruct *member = node->Peer;
    if (member != peer && member->State == kBitPeerGood && memcmp(member->PeerId, peerId, 20) == 0) {
      // The walk holds its current node, so leaving it early has to give that node back.
      BitBase_ReleaseMember(peer->BitBase, node);
      return 1;
    }
  }
  return 0;
}

int BitPeer_SendBitfield(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(peer->Content, &have);
  int32_t bytes = have->ByteCount;
  // At least one byte is allocated even for an empty map, and the release below repeats the same
  // size expression.
  uint8_t *map = static_cast<uint8_t *>(Memory_Alloc(bytes > 0 ? bytes : 1, 1, CORE_SITE));
  // Full, empty and the copied bytes are taken under one lock so that they describe the same
  // moment; the stream writes below work from the copy with the lock released.
  Content_LockState(peer->Content);
  int complete = BitField_IsFull(have);
  int empty = have->SetCount == 0;
  if (bytes > 0) memcpy(map, have->Bytes, static_cast<size_t>(bytes));
  Content_UnlockState(peer->Content);
  if (complete) {
    // Super and Stealth seeding show only a random share of the pieces (without Fast only:
    // HaveAll tells the whole truth).
    if (peer->SeedingMode == 0) {
      BitField_Copy(peer->AdvertisedMap, have);
    } else {
      EnsureRandom(peer);
      // The share is a percentage: 5 for mode 1, 80 for mode 2 and 90 for any other nonzero mode.
      // Each piece is drawn separately, so with 1000 pieces mode 1 shows about 50, and the exact
      // count differs between connections.
      uint32_t share = peer->SeedingMode == 1 ? 5 : peer->SeedingMode == 2 ? 80 : 90;
      BitField_ClearAll(peer->AdvertisedMap);
      for (int32_t at = 0; at < have->BitCount; at++) {
        if (Random_Next(peer->Random) % 100 < share) BitField_Set(peer->AdvertisedMap, at);
      }
    }
    static const char *const kModes[] = {"Normal", "Super", "Stealth"};
    int32_t shown = peer->AdvertisedMap->SetCount;
    const char *mode = peer->SeedingMode <= 2 ? kModes[peer->SeedingMode] : "Unknown";
    double percent = have->BitCount > 0 ? 100.0 * shown / have->BitCount : 0.0;
    BitPeer_Log(peer, "Seeding mode (%s) - %d of %d (%.2f%%)", mode, shown, have->BitCount, percent);
    // Replaces the snapshot of the full map, so the BitField message written without Fast shows
    // just the advertised pieces.
    if (bytes > 0) memcpy(map, peer->AdvertisedMap->Bytes, static_cast<size_t>(bytes));
  }
  int result = 1;
  if (peer->Fast) {
    if (complete) {
      result = Stream_WriteHaveAll(peer->Stream);
    } else if (empty) {
      result = Stream_WriteHaveNone(peer->Stream);
    } else {
      result = Stream_WriteBitField(peer->Stream, map, bytes);
    }
    // The allowed-fast messages go out only after the piece map, which has to be the first message
    // behind the handshake.
    if (result) result = BitPeer_GenerateFastSet(peer);
  } else {
    result = Stream_WriteBitField(peer->Stream, map, bytes);
  }
  Memory_Free(map, bytes > 0 ? bytes : 1, 1, CORE_SITE);
  // The connect time that BitPeer_GetConnectTime reports is therefore the moment of the map
  // announcement, not of the transport's opening.
  peer->ConnectTime = Time_GetSeconds();
  return result;
}

// The set this peer gets from us, from its address and the info hash.
static void OwnFastSet(BitPeerStruct *peer, int32_t pieces, uint32_t *set, int32_t *count) {
  // Without a transport the address stays zeroed and the set depends on the info hash alone. The
  // caller's array must hold kFastSetSize entries.
  IPv4Address address = {};
  uint32_t port = 0;
  if (peer->Transport != nullptr) Transport_GetRemoteAddress(peer->Transport, &address, &port);
  uint8_t hash[20];
  Content_GetInfoHash(peer->Content, hash, sizeof(hash));
  BitPeer_GenerateFastSetIndices(set, count, kFastSetSize, pieces, hash, address.Bytes);
}

// The set is computed afresh instead of being stored. The same address, hash and piece count give
// the same indices, so the answer agrees with what BitPeer_GenerateFastSet announced.
int BitPeer_IsInOwnFastSet(BitPeerStruct *peer, int32_t piece) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  int32_t pieces = 0;
  Content_GetPieceCount(peer->Content, &pieces);
  if (piece < 0 || piece >= pieces) return 0;
  uint32_t set[kFastSetSize];
  int32_t count = 0;
  OwnFastSet(peer, pieces, set, &count);
  for (int32_t at = 0; at < count; at++) {
    if (set[at] == static_cast<uint32_t>(piece)) return 1;
  }
  return 0;
}

// Needs the manager set and a torrent with at least one piece. All allowed-fast messages are
// written before the first suggestion.
int BitPeer_GenerateFastSet(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  CORE_ASSERT(peer->Manager != nullptr, "BitPeer_GenerateFastSet() ManagerHandle not initialized");
  int32_t pieces = 0;
  Content_GetPieceCount(peer->Content, &pieces);
  CORE_ASSERT(pieces > 0, "BitPeer_GenerateFastSet() NumPiecesTorrent < 0");
  uint32_t set[kFastSetSize];
  int32_t count = 0;
  OwnFastSet(peer, pieces, set, &count);
  for (int32_t at = 0; at < count; at++) {
    if (!Stream_WriteAllowFast(peer->Stream, set[at])) return 0;
  }
  for (int32_t at = 0; at < count; at++) {
    // Suggests only pieces in the advertised map, so with seeding mode 1 about one in twenty of
    // the set is suggested.
    if (BitField_IsSet(peer->AdvertisedMap, static_cast<int>(set[at])) && !Stream_WriteSuggest(peer->Stream, set[at])) {
      return 0;
    }
  }
  return 1;
}

// ---- encrypted kinds -------------------------------------------------------------------------

namespace {

constexpr int kPrivateKeyBytes = 20;

// The plain handshake carried inside the key exchange.
int BuildInnerHandshake(void *context, uint8_t *buffer, int32_t size, int32_t *length) {
  auto *peer = static_cast<BitPeerStruct *>(context);
  if (size < kPlainSize) return 0;
  // BuildHandshake picks the form from Flow, so the kind is swapped for the call and put back
  // before the note, which then logs the outer kind.
  uint32_t flow = peer->Flow;
  peer->Flow = kBitPeerFlowNormal;  // the plain form, whatever the outer kind
  int fast = 0;
  BuildHandshake(peer, buffer, length, &fast);
  peer->Flow = flow;
  NoteHandshakeSent(peer, fast);
  return 1;
}

// The torrent the exchange names (SKEY); a closed torrent never settles for plaintext.
void UseTorrent(BitPeerStruct *peer, ContentStruct *content) {
  // The content comes as an argument because IdentifyEncrypted calls this with the download it has
  // just found, before the connection has a torrent of its own.
  uint8_t hash[20];
  Content_GetInfoHash(content, hash, sizeof(hash));
  KeyExchange_SetInfoHash(peer->Exchange, hash);
  uint32_t closed = 0;
  Content_IsClosed(content, &closed);
  KeyExchange_SetRequireRC4(peer->Exchange, closed);
}

}  // namespace

int BitPeer_SetupKeyExchange(BitPeerStruct *peer, int incoming) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  if (peer->Exchange == nullptr) KeyExchange_Open(&peer->Exchange);
  EnsureRandom(peer);
  BigIntStruct *prime = nullptr, *privateKey = nullptr, *publicKey = nullptr, *two = nullptr;
  BigInt_Open(&prime);
  BigInt_Open(&privateKey);
  BigInt_Open(&publicKey);
  BigInt_Open(&two);
  BigInt_FromHex(prime, kKeyExchangePrimeHex);
  // Key material from the system's random source, never from the pad generator.
  uint8_t secret[kPrivateKeyBytes];
  // From here ok gates each step that uses the key: if the random source fails, neither the power
  // nor the setup runs, so no exchange starts on an unfilled secret.
  int ok = Platform_GetRandomBytes(secret, sizeof(secret));
  BigInt_FromBytes(privateKey, secret, sizeof(secret));
  BigInt_SetWord(two, 2);
  // The public key is 2 to the private key, modulo the prime. In small numbers, private key 5 and
  // prime 23 give 32 mod 23 = 9.
  ok = ok && BigInt_ModExp(publicKey, two, privateKey, prime);
  uint32_t flow = peer->Flow == kBitPeerFlowPlainText ? kKeyExchangeFlowPlainText : kKeyExchangeFlowPE;
  ok = ok && KeyExchange_Setup(peer->Exchange, incoming ? 1 : 0, flow, peer->Random, privateKey, publicKey, prime);
  // The four numbers are closed before ok is tested, so the failure path releases them too.
  BigInt_Close(&prime);
  BigInt_Close(&privateKey);
  BigInt_Close(&publicKey);
  BigInt_Close(&two);
  if (!ok) {
    BitPeer_Log(peer, "Key Exchange setup failed");
    return 0;
  }
  // An incoming connection learns its torrent only when it is identified.
  if (peer->Content != nullptr) UseTorrent(peer, peer->Content);
  // Our handshake is registered as a callback rather than built here, because it needs the info
  // hash and an incoming connection may not have a torrent yet.
  KeyExchange_SetHandshakeBuilder(peer->Exchange, BuildInnerHandshake, peer);
  return 1;
}

int BitPeer_KeyExchange(BitPeerStruct *peer, uint8_t nextState) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  CORE_CHECK_POINTER(peer->Exchange);
  int done = 0;
  if (!KeyExchange_Step(peer->Exchange, peer->Stream, &done)) return 0;
  if (done) {
    // The kind is taken from the finished exchange, not from what was offered: a connection set up
    // as PE can end as PlainText.
    peer->Flow = peer->Exchange->Flow == kKeyExchangeFlowPlainText ? kBitPeerFlowPlainText : kBitPeerFlowPE;
    BitPeer_SetState(peer, nextState);
  }
  return 1;
}

// ---- identification of incoming connections --------------------------------------------------

namespace {

constexpr int kReq23Phase = 3;  // the receiver's step that reads HASH('req2', SKEY) xor HASH('req3', S)

// Null when the slot has no download or the download no content; both searches below skip such a
// slot.
ContentStruct *MemberContent(ManagerStruct *manager, ManagerMemberStruct *member) {
  BaseStruct *base = nullptr;
  ContentStruct *content = nullptr;
  if (!Manager_GetMemberBase(manager, member, &base) || base == nullptr) return nullptr;
  Base_GetContent(base, &content);
  return content;
}

// The first download whose info hash (masked with its SHA-1 when munged) equals the 20 bytes; the
// slot comes with a reference taken.
ManagerMemberStruct *FindByHash(ManagerStruct *manager, const uint8_t *bytes, int munged) {
  ManagerMemberStruct *member = nullptr;
  // Returning from inside the walk keeps its reference on the current slot, and that is the
  // reference the caller must give back.
  for (Manager_FirstMember(manager, &member); member != nullptr; Manager_NextMember(manager, member, &member)) {
    ContentStruct *content = MemberContent(manager, member);
    if (content == nullptr) continue;
    uint8_t hash[20], mask[20];
    Content_GetInfoHash(content, hash, sizeof(hash));
    Content_GetInfoHashHash(content, mask, sizeof(mask));
    if (PrefixMatches(bytes, 20, 0, hash, munged ? mask : nullptr)) return member;
  }
  return nullptr;
}

// The peer names its torrent only through a hash mixed with the shared secret, so each download's
// hash has to be tried in turn. A match comes back with the walk's reference, as in FindByHash.
ManagerMemberStruct *FindByReq23(ManagerStruct *manager, KeyExchangeStruct *exchange, const uint8_t *bytes) {
  ManagerMemberStruct *member = nullptr;
  for (Manager_FirstMember(manager, &member); member != nullptr; Manager_NextMember(manager, member, &member)) {
    ContentStruct *content = MemberContent(manager, member);
    if (content == nullptr) continue;
    uint8_t hash[20];
    Content_GetInfoHash(content, hash, sizeof(hash));
    if (KeyExchange_MatchReq23(exchange, bytes, hash)) return member;
  }
  return nullptr;
}

// A closed torrent speaks only encrypted: an unencrypted handshake of either form is refused.
int RefuseClosed(BitPeerStruct *peer, ManagerStruct *manager, ManagerMemberStruct *member) {
  ContentStruct *content = MemberContent(manager, member);
  uint32_t closed = 0;
  if (content != nullptr) Content_IsClosed(content, &closed);
  // The result 1 means refused. The caller still holds its reference on the slot then and must
  // release it.
  if (!closed) return 0;
  char name[kBitPeerTextSize];
  Content_GetSourceFilename(content, name, sizeof(name));
  Alert_Post(kAlertWarning, kAlertLevelNormal,
             "Closed torrent '%s' - client rejected - attempting to contact as a non-secure connection",
             static_cast<const char *>(name));
  BitPeer_SetState(peer, kBitPeerFailure);
  return 1;
}

// Runs the exchange up to the step that names the torrent and answers that step here, because it
// takes a search through all the manager's downloads.
int IdentifyEncrypted(BitPeerStruct *peer, ManagerStruct *manager, ManagerMemberStruct **member) {
  KeyExchangeStruct *exchange = peer->Exchange;
  if (exchange == nullptr) {
    BitPeer_Log(peer, "Key Exchange not set up");
    return 0;
  }
  // The earlier steps need no torrent, so the exchange handles them itself; this returns after one
  // step and goes on at the next pass.
  if (exchange->Phase < kReq23Phase) {
    int done = 0;
    return KeyExchange_Step(exchange, peer->Stream, &done);
  }
  if (exchange->Phase > kReq23Phase) return 1;
  if (!Stream_Receive(peer->Stream)) {
    BitPeer_Log(peer, "Key Exchange failed - connection closed");
    return 0;
  }
  uint8_t *data = nullptr;
  int32_t used = 0;
  Input(peer, &data, &used);
  // The match needs all 20 bytes of the hash; until they are in, the connection waits for another
  // pass.
  if (used < 20) return 1;
  ManagerMemberStruct *found = FindByReq23(manager, exchange, data);
  if (found == nullptr) {
    BitPeer_Log(peer, "Unable to find content match - connection closed");
    return 0;
  }
  // Nothing is consumed: the download's peer set goes on with the exchange from this step.
  UseTorrent(peer, MemberContent(manager, found));
  // Provisional: BitPeer_KeyExchange sets the final kind when the exchange is done.
  peer->Flow = kBitPeerFlowPE;
  BitPeer_SetState(peer, kBitPeerKeyExchange);
  *member = found;
  return 1;
}

}  // namespace

int BitPeer_Identify(BitPeerStruct *peer, ManagerStruct *manager, ManagerMemberStruct **member) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(member);
  peer->Manager = manager;
  *member = nullptr;
  // Only a connection already taken for encrypted is in this state, set at the end of this
  // function on an earlier pass, so the form tests below are not repeated on key bytes.
  if (peer->State == kBitPeerIdentify) return IdentifyEncrypted(peer, manager, member);
  if (!Stream_Receive(peer->Stream)) {
    BitPeer_Log(peer, "Scan failed - connection closed");
    return 0;
  }
  uint8_t *data = nullptr;
  int32_t used = 0;
  Input(peer, &data, &used);
  // Both unencrypted forms have delivered their whole info hash by byte 48, so no kind is ruled
  // out before then.
  if (used < kMungeSize) return 1;
  uint32_t accepted = 0;
  Manager_GetIncomingTypes(manager, &accepted);
  const char *protocol = reinterpret_cast<const char *>(data + 1);
  if (data[0] == kProtocolLength && String_EqualNNoCase(protocol, kProtocol, kProtocolLength)) {
    if (!(accepted & kBitPeerFlowNormal)) {
      Alert_Post(kAlertError, kAlertLevelNormal, "Identified as normal connection - not currently acceptable type\n");
      return 0;
    }
    ManagerMemberStruct *found = FindByHash(manager, data + 28, 0);
    if (found != nullptr) {
      if (RefuseClosed(peer, manager, found)) {
        Manager_ReleaseMember(manager, &found);
        return 0;
      }
      peer->Flow = kBitPeerFlowNormal;
      *member = found;
      return 1;
    }
  }
  // The munged form has no marker of its own; it is recognised only when its first 20 bytes equal
  // some download's masked hash.
  ManagerMemberStruct *found = FindByHash(manager, data, 1);
  if (found != nullptr) {
    if (!(accepted & kBitPeerFlowMunge)) {
      Manager_ReleaseMember(manager, &found);
      Alert_Post(kAlertError, kAlertLevelNormal, "Identified as munge connection - not currently acceptable type");
      return 0;
    }
    if (RefuseClosed(peer, manager, found)) {
      Manager_ReleaseMember(manager, &found);
      return 0;
    }
    peer->Flow = kBitPeerFlowMunge;
    *member = found;
    return 1;
  }
  // The encrypted kind is reached by elimination, since a public key looks like random bytes and
  // offers nothing to recognise.
  if (!(accepted & kBitPeerFlowPE)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to identify acceptable connection type");
    return 0;
  }
  // The bytes are the start of the peer's public key.
  peer->Flow = kBitPeerFlowPE;
  // The buffered bytes are left in place for the exchange to read as the key. The Identify state
  // then sends the next pass to IdentifyEncrypted, and member stays null until a download matches.
  if (!BitPeer_SetupKeyExchange(peer, 1)) return 0;
  BitPeer_SetState(peer, kBitPeerIdentify);
  return 1;
}
