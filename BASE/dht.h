// DHT node: a Kademlia node on UDP that keeps a routing table of other nodes, answers their
// ping, find_node and get_peers queries (KRPC, bencoded dictionaries in single datagrams) and
// runs one get_peers search per download. The engine thread calls DHT_Process each pass; the
// node is idle until DHT_SetActive switches it on.
#pragma once
#include <cstdint>

#include "net/sockets.h"
#include "runtime/core.h"

struct BaseStruct;
struct IPFilterStruct;
struct MetaFileStruct;
struct PoolStruct;
struct SHA1Struct;

constexpr int kDHTIdSize = 20;
// A datagram is read whole into this record; a longer one is dropped, never cut.
constexpr int kDHTPacketSize = 1500;
// Replies and requests we build stay within what every node reads.
constexpr int kDHTSendSize = 512;
constexpr int kDHTBucketSize = 8;
constexpr int kDHTCompactNodeSize = 26;
constexpr int kDHTCompactPeerSize = 6;
constexpr int kDHTTransactionSize = 20;
// Packets queued at once (requests in flight and queries waiting for replies).
constexpr int kDHTQueueLimit = 1000;
// Peers kept per search; older ones are dropped first.
constexpr int kDHTFoundPeerLimit = 500;
// Datagram logs stop growing at this size.
constexpr int64_t kDHTLogLimit = 4 * 1024 * 1024;

constexpr uint8_t kDHTKindUnknown = 0;
constexpr uint8_t kDHTKindQuery = 1;
constexpr uint8_t kDHTKindResponse = 2;
constexpr uint8_t kDHTKindError = 3;

constexpr uint8_t kDHTQueryUnknown = 0;
constexpr uint8_t kDHTQueryPing = 1;
constexpr uint8_t kDHTQueryFindNode = 2;
constexpr uint8_t kDHTQueryGetPeers = 3;
constexpr uint8_t kDHTQueryAnnouncePeer = 4;

constexpr uint8_t kDHTDirectionIn = 1;
constexpr uint8_t kDHTDirectionOut = 2;

struct DHTNodeStruct {
  double Added;
  double LastQuery;
  double LastHeard;
  double TotalRoundTrip;
  uint32_t Answers;
  uint32_t Unanswered;
  uint8_t Version[4];
  uint8_t Id[kDHTIdSize];
  IPv4Address Address;
  uint32_t Port;
  DHTNodeStruct *Next;
};

// A range of ids [Lower, Upper); a split route keeps no nodes and both bounds at its midpoint.
struct DHTRouteStruct {
  uint8_t Lower[kDHTIdSize];
  uint8_t Upper[kDHTIdSize];
  DHTRouteStruct *Below;
  DHTRouteStruct *Above;
  DHTRouteStruct *Parent;
  DHTNodeStruct *Nodes;
  int Count;
};

struct DHTFoundPeerStruct {
  double Found;
  double LastReported;
  IPv4Address Address;
  uint32_t Port;
  DHTFoundPeerStruct *Next;
};

struct DHTSearchStruct {
  int32_t References;
  uint32_t Closing;
  BaseStruct *Base;
  uint8_t InfoHash[kDHTIdSize];
  DHTFoundPeerStruct *Peers;  // newest first
  uint32_t Found;
  DHTSearchStruct *Next;
};

struct DHTPacketStruct {
  double Created;
  double LastSent;
  uint32_t SendCount;
  IPv4Address Address;
  uint32_t Port;
  uint32_t TransactionNumber;
  uint8_t TransactionBytes[kDHTTransactionSize];
  uint32_t TransactionLength;  // 0: the transaction is the number
  uint8_t Version[4];
  uint8_t HasVersion;
  uint8_t Kind;
  uint8_t QueryType;
  uint8_t Direction;
  DHTNodeStruct *Node;
  DHTSearchStruct *Search;
  uint8_t Data[kDHTPacketSize];
  int Length;
  DHTPacketStruct *Next;
};

struct DHTContactStruct {
  IPv4Address Address;
  uint32_t Port;
  DHTContactStruct *Next;
};

struct DHTStruct {
  const char *ClassCheck;
  uint32_t Verbose;
  uint32_t Active;
  SHA1Struct *Hash;
  MutexStruct *Lock;
  void *Manager;
  uint32_t SeveralPerAddress;
  int32_t NodeExpiry;
  int32_t RefreshInterval;
  int32_t ResendInterval;
  int32_t Resends;
  uint8_t OwnId[kDHTIdSize];
  uint8_t Secret[kDHTIdSize];
  IPFilterStruct *SkipList;
  int32_t SkipListInterval;
  double LastSkipListReset;
  MetaFileStruct *Decoder;
  MetaFileStruct *Encoder;
  double StartTime;
  double StopTime;
  double LastStatistics;
  double LastUpkeep;
  uint32_t CurrentEnabled;
  IPv4Address CurrentAddress;
  uint32_t CurrentPort;
  uint32_t ListenEnabled;
  IPv4Address ListenAddress;
  uint32_t ListenPort;
  SocketStruct *Socket;
  double Now;
  int32_t LargestPacket;
  int32_t PacketLimit;
  int32_t SentThisSecond;
  double CurrentSecond;
  DHTContactStruct *Bootstrap;
  DHTSearchStruct *Searches;
  int32_t SearchCount;
  DHTRouteStruct *Root;
  DHTPacketStruct *Queue;  // head first
  int32_t TransactionLimit;
  int32_t PacketCount;
  int32_t NodeCount;
  int32_t RouteCount;
  int32_t FoundCount;
  int32_t PacketPeak;
  int32_t NodePeak;
  int32_t RoutePeak;
  int32_t FoundPeak;
  int64_t InputLogBytes;
  int64_t OutputLogBytes;
  PoolStruct *NodePool;
  PoolStruct *PeerPool;
  PoolStruct *RoutePool;
  PoolStruct *PacketPool;
};

int DHT_Create(DHTStruct **node);
int DHT_Destroy(DHTStruct **node);
int DHT_SetParent(DHTStruct *node, void *manager);
int DHT_SetActive(DHTStruct *node, int on);
// Listen settings used from the next tick on (address 0.0.0.0 = any, port 0 = chosen by the system).
int DHT_SetListen(DHTStruct *node, int enabled, const IPv4Address *address, uint32_t port);
// The port the socket is bound to; 0 while closed.
int DHT_GetListenPort(DHTStruct *node, uint32_t *port);
int DHT_AddBootstrap(DHTStruct *node, const IPv4Address *address, uint32_t port);
int DHT_Process(DHTStruct *node);

int DHT_CreateSearch(DHTStruct *node, DHTSearchStruct **search);
int DHT_SetSearchInfoHash(DHTStruct *node, DHTSearchStruct *search, const uint8_t infoHash[kDHTIdSize]);
int DHT_SetSearchBase(DHTStruct *node, DHTSearchStruct *search, BaseStruct *base);
int DHT_StartSearch(DHTStruct *node, DHTSearchStruct *search);
int DHT_ReleaseSearch(DHTStruct *node, DHTSearchStruct *search);
int DHT_CloseSearch(DHTStruct *node, DHTSearchStruct **search);

// Routing table (under the node's lock, on the engine thread).
int DHT_AddNode(DHTStruct *node, const uint8_t id[kDHTIdSize], const IPv4Address *address, uint32_t port,
                DHTNodeStruct **record);
int DHT_FindNode(DHTStruct *node, const uint8_t id[kDHTIdSize], DHTNodeStruct **record);
int DHT_FindNodeByAddress(DHTStruct *node, const IPv4Address *address, uint32_t port, DHTNodeStruct **record);
int DHT_FindRoute(DHTStruct *node, const uint8_t id[kDHTIdSize], DHTRouteStruct **route);
int DHT_GetClosestNodes(DHTStruct *node, const uint8_t target[kDHTIdSize], int max, uint8_t *buffer, int *count);
int DHT_ContactNewNode(DHTStruct *node, const IPv4Address *address, uint32_t port);
int DHT_AddFoundPeer(DHTStruct *node, DHTSearchStruct *search, const IPv4Address *address, uint32_t port,
                     DHTFoundPeerStruct **record);
int DHT_FindFoundPeer(DHTStruct *node, DHTSearchStruct *search, const IPv4Address *address, uint32_t port,
                      DHTFoundPeerStruct **record);
int DHT_RemoveNode(DHTStruct *node, DHTNodeStruct *record);
int DHT_Upkeep(DHTStruct *node);
int DHT_ResetSkipList(DHTStruct *node);

// Messages.
int DHT_DecodeMessage(MetaFileStruct *tree, DHTPacketStruct *packet);
// The value of a key of the "a" or "r" dictionary of a decoded message.
int DHT_GetArgumentBytes(MetaFileStruct *tree, const char *name, void *buffer, int size, int *length);
int DHT_SendPing(DHTStruct *node, const IPv4Address *address, uint32_t port, DHTNodeStruct *record);
int DHT_SendFindNode(DHTStruct *node, const IPv4Address *address, uint32_t port, DHTNodeStruct *record,
                     const uint8_t target[kDHTIdSize]);
int DHT_SendGetPeers(DHTStruct *node, const IPv4Address *address, uint32_t port, DHTNodeStruct *record,
                     DHTSearchStruct *search);
int DHT_SendQueue(DHTStruct *node);
// 1 when the packet was kept (queued for a reply); 0 when the caller frees it.
int DHT_HandlePacket(DHTStruct *node, DHTPacketStruct *packet);
int DHT_ReplyQuery(DHTStruct *node, DHTPacketStruct *packet);
int DHT_MatchTransaction(DHTStruct *node, DHTPacketStruct *response, DHTPacketStruct **request);
int DHT_HandleResponse(DHTStruct *node, DHTPacketStruct *response);
int DHT_RemovePacket(DHTStruct *node, DHTPacketStruct *packet);
int DHT_FreePackets(DHTStruct *node);
int DHT_PrintPacket(DHTStruct *node, DHTPacketStruct *packet);
int DHT_MakeToken(DHTStruct *node, const IPv4Address *address, uint32_t port, uint8_t token[kDHTIdSize]);

// Shared between the two source files of the module.
DHTPacketStruct *DHT_NewPacket(DHTStruct *node);
void DHT_FreePacket(DHTStruct *node, DHTPacketStruct **packet);
void DHT_LogDatagram(DHTStruct *node, const char *file, const DHTPacketStruct *packet);
int DHT_CompareIds(const uint8_t *a, const uint8_t *b);
