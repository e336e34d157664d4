// The manager's peer identity and key cache: the unique id, the 20-byte peer id with its
// scrambled unique id and build tag (so peers running this engine recognise each other), the
// random listen port, and five cached Diffie-Hellman key pairs for message stream encryption.
// The scramble: each carried byte c is written as (c + sum) XOR key, and every byte written,
// filler included, is added to the running sum, which starts at the key; the last byte is the sum.
#include <cstring>

#include "BASE/bigint.h"
#include "BASE/manager.h"
#include "BASE/mse.h"
#include "net/sockets.h"
#include "platform/winsys.h"
#include "runtime/random.h"

// Keeps what a manager shows to other peers and the settings that go with it, all in the one
// struct behind manager->Peer. Manager_CreatePeerIdentity must run before the other functions
// here, and Manager_DestroyPeerIdentity ends their use. The unique id is made from the adapter
// address and a name; BuildPeerId scrambles it into the peer id and reads it back through
// DecodeId, which Manager_DecodePeerId also runs on an id it is given. Key pairs are made on
// demand in Manager_GetDHKeys and reused until they expire.
static const char kManagerPeerIdDefault[] = "-QJ0081-";
static const char kManagerBuildTag[] = "K09";
constexpr int kManagerBuildTagLength = sizeof(kManagerBuildTag) - 1;
constexpr int kManagerPrefixKept = 9;
constexpr int kManagerPrefixInId = 8;
constexpr int kManagerCheckByte = kManagerPeerIdSize - 1;
constexpr uint32_t kManagerPortFloor = 1024;
constexpr uint32_t kManagerPortCeiling = 65535;
constexpr int kManagerPrivateKeyBytes = 20;

static ManagerPeerStruct *Peer(ManagerStruct *manager) {
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(manager->Peer);
  return manager->Peer;
}

// Printable leading characters, a blank and the 40 hexadecimal digits of all 20 bytes.
static void PeerIdText(const uint8_t *id, char *text, int size) {
  int at = 0;
  for (int i = 0; i < kManagerPeerIdSize && at < size - 1 && id[i] >= 0x20 && id[i] < 0x7F; i++) text[at++] = static_cast<char>(id[i]);
  if (at < size - 1) text[at++] = ' ';
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < kManagerPeerIdSize && at < size - 2; i++) {
    text[at++] = digits[id[i] >> 4];
    text[at++] = digits[id[i] & 15];
  }
  text[at] = 0;
}

// Undoes the scramble; 1 with the unique id and tag when the check byte verifies.
static int DecodeId(const uint8_t *id, uint32_t *uniqueId, char *tag, int size) {
  // The first zero marks where the prefix ends, so no prefix length has to be known. The search
  // runs forward, and a key or later byte that happens to be zero does no harm.
  int zero = -1;
  for (int i = 0; i < kManagerPeerIdSize; i++) {
    if (id[i] == 0) {
      zero = i;
      break;
    }
  }
  // The zero, the key, four id bytes and the tag must all lie before the check byte.
  if (zero < 0 || zero + 2 + 4 + kManagerBuildTagLength > kManagerCheckByte) return 0;
  const uint8_t key = id[zero + 1];
  uint8_t sum = key;
  uint8_t carried[4 + kManagerBuildTagLength];
  int at = zero + 2;
  // Worked with key 0x10: 0x41 was written as (0x41 + 0x10) ^ 0x10 = 0x41 and the sum became 0x51.
  // Reading back, (0x41 ^ 0x10) - 0x10 gives 0x41. The sum takes the written byte, not the decoded
  // one, and grows only after the subtraction, or the bytes come out wrong.
  for (uint8_t &c : carried) {
    c = static_cast<uint8_t>((id[at] ^ key) - sum);
    sum = static_cast<uint8_t>(sum + id[at]);
    at++;
  }
  for (; at < kManagerCheckByte; at++) sum = static_cast<uint8_t>(sum + id[at]);
  // Nothing is stored before the check byte matches, so a failed call leaves the caller's id and
  // tag as they were.
  if (sum != id[kManagerCheckByte]) return 0;
  if (uniqueId != nullptr) {
    *uniqueId = carried[0] | (carried[1] << 8) | (carried[2] << 16) | (static_cast<uint32_t>(carried[3]) << 24);
  }
  if (tag != nullptr && size > 0) {
    int n = 0;
    for (; n < kManagerBuildTagLength && n < size - 1; n++) tag[n] = static_cast<char>(carried[4 + n]);
    tag[n] = 0;
  }
  return 1;
}

static void BuildPeerId(ManagerPeerStruct *peer) {
  uint8_t *id = peer->PeerId;
  memset(id, 0, kManagerPeerIdSize);
  // With eight prefix characters the layout is prefix 0-7, zero 8, key 9, unique id 10-13, tag
  // 14-16, filler 17-18 and sum 19. A shorter prefix moves everything but the sum towards the
  // front and leaves more room for filler.
  int prefix = static_cast<int>(strnlen(peer->PeerIdPrefix, kManagerPrefixInId));
  memcpy(id, peer->PeerIdPrefix, static_cast<size_t>(prefix));
  // The key and the filler are not to be guessed: they come from the system's random source.
  uint8_t fresh[kManagerPeerIdSize];
  Platform_GetRandomBytes(fresh, sizeof(fresh));
  int at = prefix + 1;
  const uint8_t key = fresh[0];
  id[at++] = key;
  uint8_t sum = key;
  uint8_t carried[4 + kManagerBuildTagLength] = {
      static_cast<uint8_t>(peer->UniqueId), static_cast<uint8_t>(peer->UniqueId >> 8),
      static_cast<uint8_t>(peer->UniqueId >> 16), static_cast<uint8_t>(peer->UniqueId >> 24)};
  memcpy(carried + 4, kManagerBuildTag, kManagerBuildTagLength);
  for (uint8_t c : carried) {
    id[at] = static_cast<uint8_t>(static_cast<uint8_t>(c + sum) ^ key);
    sum = static_cast<uint8_t>(sum + id[at]);
    at++;
  }
  for (int filler = 1; at < kManagerCheckByte; at++, filler++) {
    id[at] = fresh[filler];
    sum = static_cast<uint8_t>(sum + id[at]);
  }
  id[kManagerCheckByte] = sum;
  char text[80];
  PeerIdText(id, text, sizeof(text));
  Core_Print("Torrent Agent: %s\n", text);
  char tag[8];
  uint32_t decoded = 0;
  // Reading the finished id back catches a writer and a reader that no longer match. A change to
  // one side needs the same change in the other.
  if (!DecodeId(id, &decoded, tag, sizeof(tag))) {
    CORE_FAIL("Torrent agent corrupted!\n");
  }
  Core_Print("Using core (%s):%.8X\n", tag, decoded);
}

int Manager_CreatePeerIdentity(ManagerStruct *manager) {
  CORE_CHECK_POINTER(manager);
  ManagerPeerStruct *peer = MEMORY_NEW(ManagerPeerStruct);
  manager->Peer = peer;
  Random_Create(&peer->Random);
  Random_Seed(peer->Random, static_cast<uint32_t>(Time_GetSeconds() * 1000.0));
  Socket_GetAdapterMAC(0, peer->MAC, sizeof(peer->MAC));
  peer->PortMinimum = kManagerPortFloor;
  peer->PortMaximum = kManagerPortCeiling;
  peer->IncomingTypes = 0xFFFFFFFFu;
  BigInt_Open(&peer->Generator);
  BigInt_SetWord(peer->Generator, 2);
  for (ManagerKeySlot &slot : peer->Slots) {
    BigInt_Open(&slot.Prime);
    BigInt_Open(&slot.Private);
    BigInt_Open(&slot.Public);
  }
  // The order matters: the prefix call builds the peer id from the unique id that the name call
  // has just set. An empty name leaves that id as the CRC of the adapter bytes alone.
  Manager_SetUniqueName(manager, "");
  Manager_SetPeerIdPrefix(manager, kManagerPeerIdDefault);
  return 1;
}

int Manager_DestroyPeerIdentity(ManagerStruct *manager) {
  ManagerPeerStruct *peer = Peer(manager);
  for (ManagerKeySlot &slot : peer->Slots) {
    BigInt_SetZero(slot.Private);  // the limbs go back zeroed
    BigInt_Close(&slot.Prime);
    BigInt_Close(&slot.Private);
    BigInt_Close(&slot.Public);
  }
  BigInt_Close(&peer->Generator);
  Random_Destroy(&peer->Random);
  MEMORY_DELETE(peer);
  manager->Peer = nullptr;
  return 1;
}

int Manager_SetUniqueName(ManagerStruct *manager, const char *text) {
  ManagerPeerStruct *peer = Peer(manager);
  CORE_CHECK_POINTER(text);
  String_CopyN(peer->UniqueName, text, kManagerTextSize);
  // The two hashes are joined by XOR, so 0x11223344 for the adapter and 0x0F0F0F0F for the name
  // give 0x1E2D3C4B. The peer id is not rebuilt here; Manager_SetPeerIdPrefix does that, so call
  // it after a new name.
  uint32_t nameCrc = peer->UniqueName[0] ? Memory_Crc32(peer->UniqueName, static_cast<int64_t>(strlen(peer->UniqueName))) : 0;
  peer->UniqueId = Memory_Crc32(peer->MAC, sizeof(peer->MAC)) ^ nameCrc;
  Core_Print("Unique ID: %.8X\n", peer->UniqueId);
  return 1;
}

int Manager_GetUniqueId(ManagerStruct *manager, uint32_t *id) {
  CORE_CHECK_POINTER(id);
  *id = Peer(manager)->UniqueId;
  return 1;
}

int Manager_SetPeerIdPrefix(ManagerStruct *manager, const char *text) {
  ManagerPeerStruct *peer = Peer(manager);
  CORE_CHECK_POINTER(text);
  String_CopyN(peer->PeerIdPrefix, text, kManagerPrefixKept + 1);
  // Each call draws a new key and filler, so the peer id changes even when the prefix stays the
  // same.
  BuildPeerId(peer);
  return 1;
}

int Manager_GetPeerId(ManagerStruct *manager, uint8_t *buffer, int size) {
  ManagerPeerStruct *peer = Peer(manager);
  CORE_CHECK_POINTER(buffer);
  if (size < kManagerPeerIdSize) return 0;
  memcpy(buffer, peer->PeerId, kManagerPeerIdSize);
  return 1;
}

int Manager_DecodePeerId(ManagerStruct *manager, const uint8_t *peerId, char *tag, int size) {
  Peer(manager);
  CORE_CHECK_POINTER(peerId);
  // The tag is emptied first because DecodeId does not write it when the check fails.
  if (tag != nullptr && size > 0) tag[0] = 0;
  return DecodeId(peerId, nullptr, tag, size);
}

int Manager_GetDHKeys(ManagerStruct *manager, BigIntStruct *privateKey, BigIntStruct *publicKey, BigIntStruct *prime) {
  ManagerPeerStruct *peer = Peer(manager);
  const double now = Time_GetSeconds();
  // One draw of 0 to 3 serves two ends: the extra minutes a new pair lives, or the slot handed out
  // when no pair needs renewing.
  const uint32_t r = Random_Next(peer->Random) & 3;
  ManagerKeySlot *chosen = nullptr;
  for (ManagerKeySlot &slot : peer->Slots) {
    // An expiry of 0 marks a slot not yet filled. At most one slot is renewed in a call, the first
    // one due, so the cost of the modular power is spread over calls and a pair past its expiry is
    // not handed out.
    if (slot.Expiry == 0 || now > slot.Expiry) {
      chosen = &slot;
      break;
    }
  }
  if (chosen != nullptr) {
    BigInt_FromHex(chosen->Prime, kKeyExchangePrimeHex);
    uint8_t bytes[kManagerPrivateKeyBytes];
    Platform_GetRandomBytes(bytes, sizeof(bytes));
    BigInt_FromBytes(chosen->Private, bytes, sizeof(bytes));
    memset(bytes, 0, sizeof(bytes));
    BigInt_ModExp(chosen->Public, peer->Generator, chosen->Private, chosen->Prime);
    if (BigInt_ByteLength(chosen->Public) > kKeyExchangeKeySize) {
      CORE_FAIL("Key generated too large (%d)\n", BigInt_ByteLength(chosen->Public));
    }
    // Lifetimes run from (0 + 4) * 60 = 240 seconds to (3 + 4) * 60 = 420, so slots filled
    // together tend not to fall due together.
    chosen->Expiry = now + (r + 4) * 60.0;
  } else {
    chosen = &peer->Slots[r];
  }
  if (privateKey != nullptr) BigInt_Copy(privateKey, chosen->Private);
  if (publicKey != nullptr) BigInt_Copy(publicKey, chosen->Public);
  if (prime != nullptr) BigInt_Copy(prime, chosen->Prime);
  return 1;
}

int Manager_GetRandom(ManagerStruct *manager, RandomStruct **random) {
  CORE_CHECK_POINTER(random);
  *random = Peer(manager)->Random;
  return 1;
}

int Manager_SetPortRange(ManagerStruct *manager, uint32_t minimum, uint32_t maximum) {
  ManagerPeerStruct *peer = Peer(manager);
  // The two limits are put in order before clamping. 70000 and 80 become 80 and 70000, then 1024
  // and 65535. A range wholly below the floor collapses to its upper end: 10 and 20 end as 20 and
  // 20.
  if (minimum > maximum) {
    uint32_t swap = minimum;
    minimum = maximum;
    maximum = swap;
  }
  if (maximum > kManagerPortCeiling) maximum = kManagerPortCeiling;
  if (minimum < kManagerPortFloor) minimum = kManagerPortFloor;
  if (minimum > maximum) minimum = maximum;
  peer->PortMinimum = minimum;
  peer->PortMaximum = maximum;
  return 1;
}

int Manager_GetPortRange(ManagerStruct *manager, uint32_t *minimum, uint32_t *maximum) {
  ManagerPeerStruct *peer = Peer(manager);
  CORE_CHECK_POINTER(minimum);
  CORE_CHECK_POINTER(maximum);
  *minimum = peer->PortMinimum;
  *maximum = peer->PortMaximum;
  return 1;
}

int Manager_PickRandomPort(ManagerStruct *manager, uint32_t *port) {
  ManagerPeerStruct *peer = Peer(manager);
  CORE_CHECK_POINTER(port);
  // Each limit is read once, so the test and the remainder below work on the same pair. With 1024
  // and 1025 the divisor top - m - 1 would be 0; the test returns the minimum first.
  const uint32_t m = peer->PortMinimum, top = peer->PortMaximum;
  // A range changed between the two reads can look reversed: take its minimum then.
  if (top <= m + 1) {
    *port = m;
  } else {
    *port = m + Random_Next(peer->Random) % (top - m - 1);
  }
  return 1;
}

int Manager_SetIncomingTypes(ManagerStruct *manager, uint32_t mask) {
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(manager->Peer);
  manager->Peer->IncomingTypes.store(mask, std::memory_order_relaxed);
  return 1;
}

int Manager_GetIncomingTypes(ManagerStruct *manager, uint32_t *mask) {
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(manager->Peer);
  CORE_CHECK_POINTER(mask);
  *mask = manager->Peer->IncomingTypes.load(std::memory_order_relaxed);
  return 1;
}

int Manager_IncHandshakeCount(ManagerStruct *manager) {
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(manager->Peer);
  manager->Peer->Handshakes.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int Manager_DecHandshakeCount(ManagerStruct *manager) {
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(manager->Peer);
  int32_t count = manager->Peer->Handshakes.load(std::memory_order_relaxed);
  // A plain subtraction could take the count below zero. When two threads both see 1, one stores
  // 0; the other's exchange fails, reloads 0 into count and leaves.
  while (count > 0 && !manager->Peer->Handshakes.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
  }
  return 1;
}

int Manager_GetHandshakeCount(ManagerStruct *manager, int32_t *count) {
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(manager->Peer);
  CORE_CHECK_POINTER(count);
  *count = manager->Peer->Handshakes.load(std::memory_order_relaxed);
  return 1;
}

int Manager_SetLogMessages(ManagerStruct *manager, uint32_t on) {
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(manager->Peer);
  manager->Peer->LogMessages.store(on ? 1 : 0, std::memory_order_relaxed);
  return 1;
}

int Manager_GetLogMessages(ManagerStruct *manager, uint32_t *on) {
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(manager->Peer);
  CORE_CHECK_POINTER(on);
  *on = manager->Peer->LogMessages.load(std::memory_order_relaxed);
  return 1;
}
