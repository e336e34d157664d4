// Engine manager: the one top-level object of the torrent engine. It owns what every download
// shares (the open-file storage, the block cache, the resume files, the shared read buffer, a
// SHA-1 context) and the list of downloads. The disk side of the engine reaches all of these
// through the getters below.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"
#include "runtime/linked.h"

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

struct BitPeerStruct;
struct DHTStruct;
struct HolePunchStruct;
struct IPFilterStruct;
struct LogStruct;
struct PoolStruct;
struct TrafficShapeStruct;
struct TransportSelectStruct;
struct TransportStruct;
struct TraverseStruct;
struct WebGetStruct;
struct WebStreamStruct;

// Incoming connections kept at once while they wait for their handshake; the rest are refused.
constexpr int32_t kManagerPendingLimit = 64;
constexpr double kManagerPendingTimeout = 30.0;
// The busiest connections a pass waits on at its end.
constexpr int32_t kManagerTrafficLimit = 20;

// One accepted connection waiting for its handshake (engine thread only).
struct PendingPeerStruct {
  BitPeerStruct *Peer;  // owned, with the transport
  TransportStruct *Transport;
  double AcceptTime;
  PendingPeerStruct *Next;
};

// One entry of the end-of-pass wait list, in non-increasing order of bytes moved.
struct TrafficPeerStruct {
  BitPeerStruct *Peer;         // not owned; null for a web source's connection
  TransportStruct *Transport;  // a web source's connection, when Peer is null (not owned)
  int64_t Bytes;
  uint32_t WantsWrite;
  TrafficPeerStruct *Next;
  TrafficPeerStruct *Previous;
};

struct ManagerStruct {
  const char *ClassCheck;
  // 1 while the engine thread runs (and stays 1 when it could not be stopped).
  std::atomic<int32_t> Active;
  // Settings: written by the client's threads, read by the engine thread.
  std::atomic<uint32_t> PortDistinct;
  std::atomic<uint32_t> FastExtension;
  std::atomic<int32_t> ConnectLimit;
  std::atomic<int32_t> HandshakeLimit;
  std::atomic<int32_t> IncomingHandshakeLimit;
  std::atomic<int32_t> AcceptPolls;
  std::atomic<int32_t> StatisticsInterval;
  std::atomic<uint32_t> OutgoingTypes;
  std::atomic<uint32_t> OutgoingTransports;
  std::atomic<uint32_t> WebServerOn;
  std::atomic<uint32_t> TraversalOn;
  std::atomic<uint32_t> HolePunchOn;
  std::atomic<uint32_t> ListenAddress;  // the four bytes in memory order; first byte 0 = all interfaces
  std::atomic<uint32_t> ListenPort;     // 0 = random from the port range; the bound port once listening
  std::atomic<int32_t> ActiveConnects;
  // The TCP listener's bound port (0 while not listening) and the public port a gateway mapped
  // to it (0 when none is held).
  std::atomic<uint32_t> LocalPort;
  std::atomic<uint32_t> MappedPort;
  std::atomic<WebServerStruct *> StreamServer;  // the server the streaming is registered on
  MutexStruct *StateMutex;  // serialises Manager_SetActive and Manager_Destroy
  LogStruct *StatsLog;
  DHTStruct *DHT;
  SHA1Struct *Sha1;
  WebGetStruct *Request;
  CacheStruct *Cache;
  StorageStruct *Storage;
  echandle Thread;
  IPFilterStruct *IPFilter;
  TraverseStruct *Traverse;
  HolePunchStruct *HolePunch;
  KickstartStruct *Kickstart;
  TrafficShapeStruct *TrafficShaper;
  WebServerStruct *WebServer;
  WebStreamStruct *WebStream;
  EventStruct *StopEvent;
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
  // Engine thread only: the listeners, what was listened on last, the pending incoming
  // connections and the traffic wait list.
  TransportStruct *TcpListener;
  TransportStruct *UdtListener;
  TransportSelectStruct *AcceptTcp;
  TransportSelectStruct *AcceptUdt;
  uint32_t ListenedAddress;
  uint32_t ListenedPort;
  uint32_t Listened;      // 1 once a listen succeeded: the copy above is valid
  double UdtRetryTime;    // when a UDT listener that could not bind is tried again
  double ListenRetryTime;  // when a listen that failed is tried again
  PoolStruct *PendingPool;
  PendingPeerStruct *Pending;
  int32_t PendingCount;
  PoolStruct *TrafficPool;
  LinkedListStruct TrafficList;
  TransportSelectStruct *TrafficRead;
  TransportSelectStruct *TrafficWrite;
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
  std::atomic<uint32_t> PortMinimum;  // the range is set by the client while the engine thread picks from it
  std::atomic<uint32_t> PortMaximum;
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

// ---- engine parts and settings --------------------------------------------------------------

int Manager_GetDHT(ManagerStruct *manager, DHTStruct **dht);
int Manager_GetTrafficShaper(ManagerStruct *manager, TrafficShapeStruct **shaper);
int Manager_GetIPFilter(ManagerStruct *manager, IPFilterStruct **filter);
int Manager_GetHolePunch(ManagerStruct *manager, HolePunchStruct **holePunch);
int Manager_GetStatsLog(ManagerStruct *manager, LogStruct **log);
int Manager_GetTraverse(ManagerStruct *manager, TraverseStruct **traverse);
// The address bytes; a first byte of 0 listens on all interfaces. A change makes the engine
// thread listen again on its next pass.
int Manager_SetListenAddress(ManagerStruct *manager, const uint8_t address[4]);
int Manager_GetListenAddress(ManagerStruct *manager, uint8_t address[4]);
// 0 picks a random port from the port range; reads the bound port once listening.
int Manager_SetListenPort(ManagerStruct *manager, uint32_t port);
int Manager_GetListenPort(ManagerStruct *manager, uint32_t *port);
// The local port of the TCP listener as its socket reports it; 0 when there is none.
int Manager_GetLocalAddress(ManagerStruct *manager, uint32_t *port);
int Manager_SetFastExtension(ManagerStruct *manager, uint32_t on);
int Manager_GetFastExtension(ManagerStruct *manager, uint32_t *on);
// On a change only: pushed into the address list of every download that is not closing.
int Manager_SetPortDistinct(ManagerStruct *manager, uint32_t on);
// 1 when peers on one address are told apart by port.
int Manager_GetPortDistinct(ManagerStruct *manager, uint32_t *flag);
// Connection kinds (peer flow bits) and transport types (1 TCP, 2 UDT) outgoing connections use.
int Manager_GetOutgoingTypes(ManagerStruct *manager, uint32_t *mask);
int Manager_GetOutgoingTransports(ManagerStruct *manager, uint32_t *mask);
// Connection attempts in progress over all downloads and their limit (0 = none).
int Manager_GetActiveConnectLimit(ManagerStruct *manager, int32_t *limit);
int Manager_GetActiveConnects(ManagerStruct *manager, int32_t *count);
int Manager_SetActiveConnects(ManagerStruct *manager, int32_t count);
// The sum of the connect phases of every download that is not closing.
int Manager_CountActiveConnects(ManagerStruct *manager, int32_t *count);
int Manager_GetHandshakeLimit(ManagerStruct *manager, int32_t *limit);

// ---- the engine thread (manager_thread.cpp) --------------------------------------------------

// 1 starts the engine thread with port mapping and hole punching, 0 stops it, waiting up to
// 120 s; a thread that does not end keeps the manager active (nothing it uses is freed).
int Manager_SetActive(ManagerStruct *manager, uint32_t on);
int Manager_IsActive(ManagerStruct *manager, uint32_t *on);
uint32_t Manager_Thread(void *manager);
// Opens both listeners; 1 when the TCP listener is open (a UDT listener that cannot bind is
// tried again a second later).
int Manager_Listen(ManagerStruct *manager);
// One connection from a readable listener; 1 when it was queued or refused for the pending limit.
int Manager_Accept(ManagerStruct *manager, TransportStruct *listener);
int Manager_ProcessPendingPeers(ManagerStruct *manager);
// One tick of every download, closing ones included; busy counts the trackers still announcing.
int Manager_ProcessMembers(ManagerStruct *manager, int32_t *busy, int printStatistics);
int Manager_PrintStatistics(ManagerStruct *manager);
// Offers a connection to the end-of-pass wait list (at most 20, the busiest first); 1 when taken.
int Manager_AddTrafficPeer(ManagerStruct *manager, BitPeerStruct *peer, int64_t bytes, uint32_t wantsWrite);
// The same for a web source's connection that waits for its server's answer.
int Manager_AddTrafficTransport(ManagerStruct *manager, TransportStruct *transport, int64_t bytes, uint32_t wantsWrite);
// Waits at most 1 ms on the listed TCP connections (or sleeps 1 ms), then empties the list.
int Manager_WaitTraffic(ManagerStruct *manager);
// Empties the wait list without waiting (its connections are about to be freed).
int Manager_ClearTrafficPeers(ManagerStruct *manager);
