// Engine manager: the one top-level object of the torrent engine. It owns what every download
// shares (the open-file storage, the block cache, the resume files, the shared read buffer, a
// SHA-1 context) and the list of downloads. The disk side of the engine reaches all of these
// through the getters below.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct CacheStruct;
struct KickstartStruct;
struct ManagerPeerStruct;
struct SHA1Struct;
struct StorageStruct;
struct WebServerStruct;

constexpr int kManagerTextSize = 80;
constexpr int kManagerProxySize = 320;

struct ManagerMemberStruct {
  int32_t References;  // below 0 is "Instance corruption"
  uint8_t Closing;
  BaseStruct *Base;
  uint32_t UserData;
  ManagerMemberStruct *Next;
};

struct ManagerStruct {
  const char *ClassCheck;
  std::atomic<int32_t> Active;
  SHA1Struct *Sha1;
  CacheStruct *Cache;
  StorageStruct *Storage;
  KickstartStruct *Kickstart;
  // The texts are copied in and out under their own lock, never held while waiting.
  MutexStruct *SettingsMutex;
  char Proxy[kManagerProxySize];
  char UserAgent[kManagerTextSize];
  // The shared read buffer: its lock is taken before the cache's and the storage's.
  MutexStruct *SharedMutex;
  uint8_t *SharedBuffer;
  int32_t SharedSize;
  // Downloads in the order they were added; the mutex guards the list, counts and references.
  MutexStruct *MemberMutex;
  ManagerMemberStruct *FirstMember;
  int32_t MemberCount;
  // Peer identity and key cache (manager_peer.cpp).
  ManagerPeerStruct *Peer;
};

// Creates the manager with its storage, cache (off until sized) and resume files (off, folder
// "cache/" under the program's folder).
int Manager_Create(ManagerStruct **manager);
// Removes every member, frees what is unreferenced and the shared parts; a member still
// referenced is reported and left allocated.
int Manager_Destroy(ManagerStruct **manager);
int Manager_IsValid(const void *pointer);

// Never fail for a valid handle.
int Manager_GetCache(ManagerStruct *manager, CacheStruct **cache);
int Manager_GetStorage(ManagerStruct *manager, StorageStruct **storage);
int Manager_GetKickstart(ManagerStruct *manager, KickstartStruct **kickstart);

// Copies at most 79 characters and prints "User Agent: %s\n".
int Manager_SetUserAgent(ManagerStruct *manager, const char *text);
// Copy the text, cut to the buffer (size bytes with the terminator).
int Manager_GetUserAgent(ManagerStruct *manager, char *buffer, int size);
int Manager_GetProxy(ManagerStruct *manager, char *buffer, int size);

// Locks the shared read buffer (waiting without limit) and hands it out at least size bytes
// large; a smaller buffer is replaced (its contents lost). 0 only when the lock cannot be taken
// or size is negative. The caller must unlock.
int Manager_LockSharedBuffer(ManagerStruct *manager, uint8_t **buffer, int size);
int Manager_UnlockSharedBuffer(ManagerStruct *manager);
// SHA-1 with the manager's own context; digest gets at most size bytes. Engine thread only.
int Manager_HashSHA1(ManagerStruct *manager, const void *data, int64_t length, void *digest, int size);

// ---- downloads ------------------------------------------------------------------------------

// Creates a download and its slot with one reference, owned by the caller.
int Manager_AddMember(ManagerStruct *manager, ManagerMemberStruct **member);
int Manager_GetMemberBase(ManagerStruct *manager, ManagerMemberStruct *member, BaseStruct **base);
int Manager_SetMemberUserData(ManagerStruct *manager, ManagerMemberStruct *member, uint32_t word);
int Manager_GetMemberUserData(ManagerStruct *manager, ManagerMemberStruct *member, uint32_t *word);
// The first slot that is not closing, with a reference taken; 0 and null when there is none.
int Manager_FirstMember(ManagerStruct *manager, ManagerMemberStruct **member);
// Gives back the reference on member, then takes one on the next slot that is not closing.
int Manager_NextMember(ManagerStruct *manager, ManagerMemberStruct *member, ManagerMemberStruct **next);
// 0 when the slot is no longer listed.
int Manager_AddRefMember(ManagerStruct *manager, ManagerMemberStruct *member);
int Manager_ReleaseMember(ManagerStruct *manager, ManagerMemberStruct **member);
// Marks the slot closing; it is freed by a purge once no reference is held.
int Manager_RemoveMember(ManagerStruct *manager, ManagerMemberStruct *member);
// Frees every closing slot that nobody references.
int Manager_PurgeMembers(ManagerStruct *manager, int forced);

// ---- peer identity and key cache ------------------------------------------------------------

struct BigIntStruct;
struct RandomStruct;

constexpr int kManagerKeySlots = 5;
constexpr int kManagerPeerIdSize = 20;

struct ManagerKeySlot {
  double Expiry;  // seconds on the millisecond clock; 0 = empty
  BigIntStruct *Prime;
  BigIntStruct *Private;
  BigIntStruct *Public;
};

// The engine's identity towards peers and trackers, and the Diffie-Hellman key pairs that message
// stream encryption reuses for 4 to 7 minutes. Engine thread only, except the prefix and the
// unique name, which the client sets before the engine starts.
struct ManagerPeerStruct {
  uint8_t MAC[6];
  uint32_t UniqueId;
  char UniqueName[kManagerTextSize];
  char PeerIdPrefix[10];
  uint8_t PeerId[kManagerPeerIdSize];
  RandomStruct *Random;
  uint32_t PortMinimum;
  uint32_t PortMaximum;
  ManagerKeySlot Slots[kManagerKeySlots];
  BigIntStruct *Generator;
  std::atomic<uint32_t> IncomingTypes;  // flow bits accepted from incoming connections
  std::atomic<int32_t> Handshakes;       // connections between leaving Contact and Good or an end
  std::atomic<uint32_t> LogMessages;     // the peer-wire message trace in the debug log
};

// Made by Manager_Create (peer id with the prefix "-QJ0081-"), freed by Manager_Destroy.
int Manager_CreatePeerIdentity(ManagerStruct *manager);
int Manager_DestroyPeerIdentity(ManagerStruct *manager);
// Keeps at most 79 characters; the unique id becomes CRC-32(MAC) XOR CRC-32(name). The peer id
// keeps the unique id of the last Manager_SetPeerIdPrefix.
int Manager_SetUniqueName(ManagerStruct *manager, const char *text);
int Manager_GetUniqueId(ManagerStruct *manager, uint32_t *id);
// Keeps at most 9 characters (8 go into the id) and rebuilds the peer id.
int Manager_SetPeerIdPrefix(ManagerStruct *manager, const char *text);
// 0 (nothing copied) when size is below 20.
int Manager_GetPeerId(ManagerStruct *manager, uint8_t *buffer, int size);
// 1 with the build tag carried by an id this engine built (text cut to size); 0 when the id does
// not verify. Reads nothing outside the 20 bytes.
int Manager_DecodePeerId(ManagerStruct *manager, const uint8_t *peerId, char *tag, int size);
// A key pair and its prime from the cache, into the caller's numbers. Private keys come from the
// system's random source.
int Manager_GetDHKeys(ManagerStruct *manager, BigIntStruct *privateKey, BigIntStruct *publicKey, BigIntStruct *prime);
int Manager_GetRandom(ManagerStruct *manager, RandomStruct **random);
// The connection kinds (peer flow bits) accepted from incoming connections; all by default.
int Manager_SetIncomingTypes(ManagerStruct *manager, uint32_t mask);
int Manager_GetIncomingTypes(ManagerStruct *manager, uint32_t *mask);
// Handshakes in progress over every download; the count never falls below 0.
int Manager_IncHandshakeCount(ManagerStruct *manager);
int Manager_DecHandshakeCount(ManagerStruct *manager);
int Manager_GetHandshakeCount(ManagerStruct *manager, int32_t *count);
// The peer-wire message trace ("[MSG] ..." lines); off by default.
int Manager_SetLogMessages(ManagerStruct *manager, uint32_t on);
int Manager_GetLogMessages(ManagerStruct *manager, uint32_t *on);
// Swapped when reversed, then kept within 1024 to 65535.
int Manager_SetPortRange(ManagerStruct *manager, uint32_t minimum, uint32_t maximum);
int Manager_GetPortRange(ManagerStruct *manager, uint32_t *minimum, uint32_t *maximum);
int Manager_PickRandomPort(ManagerStruct *manager, uint32_t *port);

// ---- periphery: the embedded HTTP server and the listen and mapped ports -------------------

// The HTTP server the streaming callbacks are registered on; null until one is set. The manager
// does not own it.
int Manager_SetWebServer(ManagerStruct *manager, WebServerStruct *server);
int Manager_GetWebServer(ManagerStruct *manager, WebServerStruct **server);
// The local TCP listen port (0 while not listening). The listener never moves for a mapping.
int Manager_SetLocalPort(ManagerStruct *manager, uint32_t port);
int Manager_GetLocalPort(ManagerStruct *manager, uint32_t *port);
// The public port a gateway granted when it differs from the listen port; 0 when none is held.
int Manager_SetMappedPort(ManagerStruct *manager, uint32_t port);
int Manager_GetMappedPort(ManagerStruct *manager, uint32_t *port);
// Forgets the periphery settings of a manager that is going away.
int Manager_ForgetPeriphery(ManagerStruct *manager);

// ---- the swarm side: shared engine objects and connection limits ----------------------------
// (bodies in manager_pending.cpp until the engine thread and its settings land)

struct BitPeerStruct;
struct DHTStruct;
struct HolePunchStruct;
struct IPFilterStruct;
struct LogStruct;
struct TrafficShapeStruct;

int Manager_GetDHT(ManagerStruct *manager, DHTStruct **dht);
int Manager_GetTrafficShaper(ManagerStruct *manager, TrafficShapeStruct **shaper);
int Manager_GetIPFilter(ManagerStruct *manager, IPFilterStruct **filter);
int Manager_GetHolePunch(ManagerStruct *manager, HolePunchStruct **holePunch);
int Manager_GetStatsLog(ManagerStruct *manager, LogStruct **log);
// The port incoming peer connections are accepted on.
int Manager_GetListenPort(ManagerStruct *manager, uint32_t *port);
// The local port of the TCP listener as its socket reports it; 0 when there is none.
int Manager_GetLocalAddress(ManagerStruct *manager, uint32_t *port);
int Manager_GetFastExtension(ManagerStruct *manager, uint32_t *on);
// Connection kinds (peer flow bits) and transport types (1 TCP, 2 UDT) outgoing connections use.
int Manager_GetOutgoingTypes(ManagerStruct *manager, uint32_t *mask);
int Manager_GetOutgoingTransports(ManagerStruct *manager, uint32_t *mask);
// Connection attempts in progress over all downloads and their limit (0 = none).
int Manager_GetActiveConnectLimit(ManagerStruct *manager, int32_t *limit);
int Manager_GetActiveConnects(ManagerStruct *manager, int32_t *count);
int Manager_SetActiveConnects(ManagerStruct *manager, int32_t count);
int Manager_GetHandshakeLimit(ManagerStruct *manager, int32_t *limit);
// 1 when peers on one address are told apart by port.
int Manager_GetPortDistinct(ManagerStruct *manager, uint32_t *flag);
// Offers a connection to the traffic list (at most 20, sorted by bytes).
int Manager_AddTrafficPeer(ManagerStruct *manager, BitPeerStruct *peer, uint64_t bytes, uint32_t flag);
