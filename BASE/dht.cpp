// DHT node: lifecycle, routing table, searches and the tick. The wire side (messages, the packet
// queue, resends) is in dht_messages.cpp.
#include "BASE/dht.h"

#include <cstdio>
#include <cstring>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/ipfilter.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/metafile.h"
#include "platform/winsys.h"
#include "runtime/pool.h"
#include "runtime/sha1.h"

namespace {

// Handle tag. DHT_Create stores this pointer in ClassCheck, the entry points pass it to
// CORE_CHECK_HANDLE, and DHT_Destroy clears it again.
const char kDHTTag[] = "dht.cpp";

constexpr int kReadsPerTick = 256;  // a flood cannot hold the engine thread in one tick

// Returns the caller's own buffer so the call can sit inside an argument list. Two ids printed in
// one statement need two buffers, since a second call on the same one overwrites the first text
// before it is printed.
const char *Hex(const uint8_t id[kDHTIdSize], char text[2 * kDHTIdSize + 1]) {
  String_BytesToHex(id, kDHTIdSize, text, 2 * kDHTIdSize + 1);
  return text;
}

// Subtracts ids as big-endian numbers, working from the last byte to the first and carrying a
// borrow. On two bytes, 01 00 minus 00 01 gives FF with a borrow, then 00, so the result is 00 FF.
// The callers here pass a range's upper end as a, because a smaller a would wrap around.
void Subtract(const uint8_t a[kDHTIdSize], const uint8_t b[kDHTIdSize], uint8_t out[kDHTIdSize]) {
  int borrow = 0;
  for (int i = kDHTIdSize - 1; i >= 0; i--) {
    int value = a[i] - b[i] - borrow;
    borrow = value < 0;
    out[i] = static_cast<uint8_t>(value & 0xFF);
  }
}

// Halves a big-endian id in place. It must run from the last byte to the first: each byte takes
// the low bit of its left neighbour, which has to be still unshifted at that moment. 01 00 becomes
// 00 80.
void ShiftRight(uint8_t value[kDHTIdSize]) {
  for (int i = kDHTIdSize - 1; i >= 0; i--) {
    value[i] = static_cast<uint8_t>((value[i] >> 1) | (i > 0 ? (value[i - 1] & 1) << 7 : 0));
  }
}

bool IsZero(const uint8_t value[kDHTIdSize]) {
  for (int i = 0; i < kDHTIdSize; i++) {
    if (value[i] != 0) return false;
  }
  return true;
}

constexpr int kPoolChunkMembers = 100;

// The member size set here has to match the size given to Pool_Alloc and Pool_Free for the same
// pool, which is why both sides use sizeof of the same struct.
void CreatePool(PoolStruct **pool, size_t size) {
  Pool_Create(pool, CORE_SITE);
  Pool_SetMemberSize(*pool, static_cast<int>(size));
  Pool_SetChunkMembers(*pool, kPoolChunkMembers);
}

// The zeroed record is a leaf with no children, no nodes and an all-zero Lower. DHT_AddNode relies
// on that last point for the base route, where it fills in Upper alone.
DHTRouteStruct *NewRoute(DHTStruct *node, DHTRouteStruct *parent) {
  auto *route = static_cast<DHTRouteStruct *>(Pool_Alloc(node->RoutePool, sizeof(DHTRouteStruct), CORE_SITE));
  memset(route, 0, sizeof(*route));
  route->Parent = parent;
  node->RouteCount++;
  if (node->RouteCount > node->RoutePeak) node->RoutePeak = node->RouteCount;
  return route;
}

// Walks from the root to the one leaf whose range covers the id. SplitRoute creates both children
// together, so testing Below is enough to tell a leaf. An inner route keeps its midpoint in Lower:
// smaller ids go below, equal or larger ones above. The result is null while the table has no
// root.
DHTRouteStruct *Leaf(DHTStruct *node, const uint8_t id[kDHTIdSize]) {
  DHTRouteStruct *route = node->Root;
  while (route != nullptr && route->Below != nullptr) {
    route = DHT_CompareIds(id, route->Lower) < 0 ? route->Below : route->Above;
  }
  return route;
}

// Adds at the tail, so nodes moved by a split keep their relative order. The old Next is cleared
// first because the record may still point into the list it came from.
void AppendNode(DHTRouteStruct *route, DHTNodeStruct *record) {
  record->Next = nullptr;
  DHTNodeStruct **tail = &route->Nodes;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = record;
  route->Count++;
}

// Turns a full leaf into an inner route with two leaves and deals its nodes out between them. For
// the base route, 00..00 to FF..FF, half is 7F FF..FF and the midpoint FF..FF minus that, which is
// 80 00..00. Splitting the lower child next gives a midpoint of 40 00..00. The midpoint belongs to
// the upper child, in step with the comparison in Leaf.
void SplitRoute(DHTStruct *node, DHTRouteStruct *route) {
  if (route->Below != nullptr || route->Above != nullptr) CORE_FAIL("Attempting to split route already split!\n");
  uint8_t half[kDHTIdSize];
  uint8_t midpoint[kDHTIdSize];
  Subtract(route->Upper, route->Lower, half);
  ShiftRight(half);
  Subtract(route->Upper, half, midpoint);
  DHTRouteStruct *below = NewRoute(node, route);
  DHTRouteStruct *above = NewRoute(node, route);
  memcpy(below->Lower, route->Lower, kDHTIdSize);
  memcpy(below->Upper, midpoint, kDHTIdSize);
  memcpy(above->Lower, midpoint, kDHTIdSize);
  memcpy(above->Upper, route->Upper, kDHTIdSize);
  // Both bounds collapse to the midpoint because Leaf steers by Lower on inner routes. From here
  // on the original range can be read only from the children.
  memcpy(route->Lower, midpoint, kDHTIdSize);
  memcpy(route->Upper, midpoint, kDHTIdSize);
  route->Below = below;
  route->Above = above;
  DHTNodeStruct *record = route->Nodes;
  route->Nodes = nullptr;
  route->Count = 0;
  while (record != nullptr) {
    // AppendNode overwrites Next, so the successor has to be saved before the record is moved.
    DHTNodeStruct *next = record->Next;
    AppendNode(DHT_CompareIds(record->Id, midpoint) >= 0 ? above : below, record);
    record = next;
  }
}

// A leaf may split only while it holds our own id and its range is wider than one id: the
// table then stays at most 160 buckets of 8 nodes, however many ids a sender makes up.
bool MaySplit(DHTStruct *node, DHTRouteStruct *route) {
  if (Leaf(node, node->OwnId) != route) return false;
  uint8_t width[kDHTIdSize];
  Subtract(route->Upper, route->Lower, width);
  // A width of 0 or 1 shifts down to zero. Splitting such a range would put the midpoint at Upper
  // and divide nothing, and the loop in DHT_AddNode could then go on without making room.
  ShiftRight(width);
  return !IsZero(width);
}

// Releases a node that the caller has already unlinked from its route; the route's Count is the
// caller's job too. Queued packets that point at the record are unlinked and freed whole, since
// their Node pointer would otherwise dangle. Code that is walking node->Queue must therefore not
// call this and carry on with a packet it held before.
void FreeNodeRecord(DHTStruct *node, DHTNodeStruct **record) {
  // Packets that refer to the node lose the reference; requests addressed to it are dropped.
  DHTPacketStruct **link = &node->Queue;
  while (*link != nullptr) {
    DHTPacketStruct *packet = *link;
    if (packet->Node == *record) {
      *link = packet->Next;
      DHT_FreePacket(node, &packet);
      continue;
    }
    link = &packet->Next;
  }
  Pool_Free(node->NodePool, record, sizeof(DHTNodeStruct), CORE_SITE);
  node->NodeCount--;
}

// Frees children before their parent, as the parent holds the pointers to them. Node records go
// straight back to the pool without the queue scan of FreeNodeRecord, so the queue must be emptied
// first; DHT_Destroy calls DHT_FreePackets just before this.
void FreeRoutes(DHTStruct *node, DHTRouteStruct *route) {
  if (route == nullptr) return;
  FreeRoutes(node, route->Below);
  FreeRoutes(node, route->Above);
  while (route->Nodes != nullptr) {
    DHTNodeStruct *record = route->Nodes;
    route->Nodes = record->Next;
    Pool_Free(node->NodePool, &record, sizeof(DHTNodeStruct), CORE_SITE);
    node->NodeCount--;
  }
  Pool_Free(node->RoutePool, &route, sizeof(DHTRouteStruct), CORE_SITE);
  node->RouteCount--;
}

// The caller takes the search off node->Searches first. Found peers come from a pool and the
// search itself from MEMORY_NEW, so the two are released in different ways.
void FreeSearch(DHTStruct *node, DHTSearchStruct *search) {
  while (search->Peers != nullptr) {
    DHTFoundPeerStruct *peer = search->Peers;
    search->Peers = peer->Next;
    Pool_Free(node->PeerPool, &peer, sizeof(DHTFoundPeerStruct), CORE_SITE);
    node->FoundCount--;
  }
  MEMORY_DELETE(search);
  node->SearchCount--;
}

// Guards the node's shared state between threads. The lifecycle, settings and search calls take it
// themselves, while DHT_Upkeep and the routing table, found peer and packet functions do not:
// DHT_Process already holds it when it reaches them, and another caller must hold it too.
bool Lock(DHTStruct *node) {
  if (Mutex_Lock(node->Lock, -1, CORE_SITE)) return true;
  Alert_Post(kAlertWarning, kAlertLevelNormal, "Unable to lock DHT mutex");
  return false;
}

void Unlock(DHTStruct *node) { Mutex_Unlock(node->Lock, CORE_SITE); }

// Checks a handle by comparing pointers along the list and never reads through it, so a null or
// already freed search is reported instead of dereferenced. Callers touch the search's fields only
// after this has succeeded.
bool FindSearch(DHTStruct *node, DHTSearchStruct *search) {
  for (DHTSearchStruct *each = node->Searches; each != nullptr; each = each->Next) {
    if (each == search) return true;
  }
  Alert_Post(kAlertError, kAlertLevelNormal, "Unknown DHT search handle");
  return false;
}

// Brings the socket in line with the listen settings, closing the old one first. Returns 1 with
// the socket left closed when listening is disabled, since that is a wanted state, and 0 after
// closing it again if the open, the bind or the switch to non-blocking fails.
int OpenSocket(DHTStruct *node) {
  Socket_Close(node->Socket);
  if (!node->ListenEnabled) {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "DHT Listening (inbound) port disabled for connections");
    return 1;
  }
  IPv4Address address = node->ListenAddress;
  if (address.Bytes[0] == 0) address = IPv4Address{{0, 0, 0, 2}};
  const uint8_t *b = node->ListenAddress.Bytes;
  if (!Socket_Open(node->Socket, kSocketUDP) || !Socket_Bind(node->Socket, &address, node->ListenPort)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to bind for listen (%d.%d.%d.%d:%d) [%s]", b[0], b[1], b[2],
               b[3], static_cast<int>(node->ListenPort), Socket_GetLastErrorText(node->Socket));
    Socket_Close(node->Socket);
    return 0;
  }
  // ReadPackets runs under the node's lock on the engine thread, so a blocking read on an idle
  // socket would stall both.
  if (!Socket_SetBlocking(node->Socket, 0)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to set listening port to non-blocking");
    Socket_Close(node->Socket);
    return 0;
  }
  IPv4Address local{};
  uint32_t port = 0;
  // Asks the socket for its address instead of logging the setting: with a configured port of 0
  // the system chooses one, and that is the number worth reporting.
  Socket_GetLocalAddress(node->Socket, &local, &port);
  if (local.Bytes[0] == 0) {
    Alert_Post(kAlertInformation, kAlertLevelNormal, "DHT Listening on all interfaces, port %d",
               static_cast<int>(port));
  } else {
    Alert_Post(kAlertInformation, kAlertLevelNormal, "DHT Listening on %d.%d.%d.%d:%d", local.Bytes[0],
               local.Bytes[1], local.Bytes[2], local.Bytes[3], static_cast<int>(port));
  }
  return 1;
}

// Drains waiting datagrams into fresh packets until the socket has no more or the per-tick cap is
// reached. An oversized datagram uses up one of the reads but does not end the loop, so those
// behind it are still read. Each packet taken from the pool must be either freed here or left with
// DHT_HandlePacket, otherwise PacketCount creeps up and eats into TransactionLimit.
void ReadPackets(DHTStruct *node) {
  for (int reads = 0; reads < kReadsPerTick; reads++) {
    DHTPacketStruct *packet = DHT_NewPacket(node);
    uint32_t port = 0;
    uint32_t received = 0;
    if (!Socket_ReadIP(node->Socket, &packet->Address, &port, packet->Data, kDHTPacketSize, &received)) {
      if (Socket_GetLastError(node->Socket) == kWsaMessageSize) {
        // Dropped whole: a cut datagram would decode as something its sender never sent.
        Alert_Post(kAlertWarning, kAlertLevelNormal, "Dropped datagram longer than %d bytes", kDHTPacketSize);
        DHT_FreePacket(node, &packet);
        continue;
      }
      if (node->Verbose) {
        Alert_Post(kAlertWarning, kAlertLevelVerbose, "Unable to read packet [%s]",
                   Socket_GetLastErrorText(node->Socket));
      }
      DHT_FreePacket(node, &packet);
      return;
    }
    if (received == 0) {
      DHT_FreePacket(node, &packet);
      return;
    }
    packet->Port = port;
    packet->Length = static_cast<int>(received);
    DHT_LogDatagram(node, "input.log", packet);
    if (packet->Length > node->LargestPacket) node->LargestPacket = packet->Length;
    if (node->Verbose) {
      const uint8_t *a = packet->Address.Bytes;
      Alert_Post(kAlertInformation, kAlertLevelVerbose, "Read packet from %d.%d.%d.%d:%d [%d]", a[0], a[1], a[2], a[3],
                 static_cast<int>(port), packet->Length);
    }
    // A true result means that the handler has taken charge of the packet, which must not be
    // touched here afterwards. On false it is still ours to free.
    if (!DHT_HandlePacket(node, packet)) DHT_FreePacket(node, &packet);
  }
}

// Prints the tree in id order with the depth as indentation. Both headings show the midpoint, as
// the lower child's Upper and the upper child's Lower are the same value. An inner route has no
// nodes of its own, so the node loop prints something for leaves only.
void PrintRoutes(DHTStruct *node, DHTRouteStruct *route, int depth) {
  char text[2 * kDHTIdSize + 1];
  if (route->Below != nullptr) {
    Core_PrintIndented(depth, "-- Below %d:%s\n", depth, Hex(route->Below->Upper, text));
    PrintRoutes(node, route->Below, depth + 1);
    Core_PrintIndented(depth, "-- Above %d:%s\n", depth, Hex(route->Above->Lower, text));
    PrintRoutes(node, route->Above, depth + 1);
  }
  for (DHTNodeStruct *n = route->Nodes; n != nullptr; n = n->Next) {
    const uint8_t *a = n->Address.Bytes;
    Core_PrintIndented(depth, "%s %.2X%.2X%.2X%.2X %d.%d.%d.%d:%d [%d/%d] %d/%d/%d %d:%d (%.2f) \n",
                       Hex(n->Id, text), n->Version[0], n->Version[1], n->Version[2], n->Version[3], a[0], a[1],
                       a[2], a[3], static_cast<int>(n->Port), static_cast<int>(n->Answers),
                       static_cast<int>(n->Unanswered), static_cast<int>(node->Now - n->Added),
                       static_cast<int>(node->Now - n->LastHeard), static_cast<int>(node->Now - n->LastQuery),
                       static_cast<int>(n->Answers), static_cast<int>(n->Unanswered),
                       n->Answers > 0 ? n->TotalRoundTrip / n->Answers : 0.0);
  }
}

// The tree is ordered by id, so an address can sit in any leaf and the whole tree is walked.
// PrintAudit does this once per node, so 200 nodes mean 200 walks, which is acceptable for a dump
// at shutdown.
int CountAtAddress(DHTRouteStruct *route, const IPv4Address *address) {
  if (route == nullptr) return 0;
  int count = CountAtAddress(route->Below, address) + CountAtAddress(route->Above, address);
  for (DHTNodeStruct *n = route->Nodes; n != nullptr; n = n->Next) {
    if (memcmp(&n->Address, address, 4) == 0) count++;
  }
  return count;
}

// One line per node, led by how many nodes share its address.
void PrintAudit(DHTStruct *node, DHTRouteStruct *route) {
  if (route == nullptr) return;
  PrintAudit(node, route->Below);
  PrintAudit(node, route->Above);
  char text[2 * kDHTIdSize + 1];
  for (DHTNodeStruct *n = route->Nodes; n != nullptr; n = n->Next) {
    const uint8_t *a = n->Address.Bytes;
    Core_Print("%d: %d.%d.%d.%d:%d %s [%d/%d] %d/%d/%d %d:%d\n", CountAtAddress(node->Root, &n->Address), a[0], a[1],
               a[2], a[3], static_cast<int>(n->Port), Hex(n->Id, text), static_cast<int>(n->Answers),
               static_cast<int>(n->Unanswered), static_cast<int>(node->Now - n->Added),
               static_cast<int>(node->Now - n->LastHeard), static_cast<int>(node->Now - n->LastQuery),
               static_cast<int>(n->Answers), static_cast<int>(n->Unanswered));
  }
}

// Visits the whole table, dropping nodes that have been silent too long and querying those not
// asked lately. With the defaults, a node whose LastHeard stays put can get upkeep queries after
// 900 and 1800 seconds and goes once 2400 have passed. inFlight is shared by the recursion, so the
// transaction limit holds for the pass as a whole and not per bucket.
void UpkeepRoute(DHTStruct *node, DHTRouteStruct *route, int *inFlight) {
  if (route == nullptr) return;
  UpkeepRoute(node, route->Below, inFlight);
  UpkeepRoute(node, route->Above, inFlight);
  DHTNodeStruct **link = &route->Nodes;
  char text[2 * kDHTIdSize + 1];
  while (*link != nullptr) {
    DHTNodeStruct *record = *link;
    const uint8_t *a = record->Address.Bytes;
    if (node->Now - record->LastHeard > node->NodeExpiry) {
      Alert_Post(kAlertInformation, kAlertLevelNormal, "Expiring node %s %d.%d.%d.%d:%d [%d/%d] %d/%d/%d %d:%d",
                 Hex(record->Id, text), a[0], a[1], a[2], a[3], static_cast<int>(record->Port),
                 static_cast<int>(record->Answers), static_cast<int>(record->Unanswered),
                 static_cast<int>(node->Now - record->Added), static_cast<int>(node->Now - record->LastHeard),
                 static_cast<int>(node->Now - record->LastQuery), static_cast<int>(record->Answers),
                 static_cast<int>(record->Unanswered));
      *link = record->Next;
      // The record is unlinked and the count lowered before it is freed. The loop then continues
      // without advancing, because link already leads to the successor.
      route->Count--;
      FreeNodeRecord(node, &record);
      continue;
    }
    link = &record->Next;
    // Skips the query but keeps looping, so expiry still reaches the remaining nodes when the
    // limit has been hit. A TransactionLimit of 0 turns the limit off.
    if (node->TransactionLimit > 0 && *inFlight >= node->TransactionLimit) continue;
    if (node->Now - record->LastQuery <= node->RefreshInterval) continue;
    bool pending = false;
    for (DHTPacketStruct *p = node->Queue; p != nullptr; p = p->Next) {
      if (p->Node == record) pending = true;
    }
    if (pending) {
      Alert_Post(kAlertWarning, kAlertLevelNormal,
                 "Transaction already pending for node - %s %d.%d.%d.%d:%d [%d/%d] %d/%d/%d %d:%d",
                 Hex(record->Id, text), a[0], a[1], a[2], a[3], static_cast<int>(record->Port),
                 static_cast<int>(record->Answers), static_cast<int>(record->Unanswered),
                 static_cast<int>(node->Now - record->Added), static_cast<int>(node->Now - record->LastHeard),
                 static_cast<int>(node->Now - record->LastQuery), static_cast<int>(record->Answers),
                 static_cast<int>(record->Unanswered));
    } else if ((record->Answers & 3) == 3) {
      uint8_t target[kDHTIdSize];
      memcpy(target, node->OwnId, kDHTIdSize);
      // Randomises just the last two bytes, so the target shares its leading bytes with our own
      // id. Such lookups bring in nodes from our neighbourhood, the one part of the table that is
      // allowed to split.
      Platform_GetRandomBytes(target + kDHTIdSize - 2, 2);
      DHT_SendFindNode(node, &record->Address, record->Port, record, target);
      (*inFlight)++;
    } else {
      DHT_SendPing(node, &record->Address, record->Port, record);
      (*inFlight)++;
    }
    // Stamped in the pending case as well, so the warning above comes back only after another
    // RefreshInterval and not on each upkeep.
    record->LastQuery = node->Now;
  }
}

// Collects compact entries of a subtree (below, above, then its own nodes), skipping `from`.
void Collect(DHTRouteStruct *route, const DHTRouteStruct *from, int max, uint8_t *buffer, int *count) {
  if (route == nullptr || route == from || *count >= max) return;
  Collect(route->Below, from, max, buffer, count);
  Collect(route->Above, from, max, buffer, count);
  for (DHTNodeStruct *n = route->Nodes; n != nullptr && *count < max; n = n->Next) {
    uint8_t *entry = buffer + *count * kDHTCompactNodeSize;
    memcpy(entry, n->Id, kDHTIdSize);
    memcpy(entry + kDHTIdSize, n->Address.Bytes, 4);
    // The port follows the 20 id bytes and 4 address bytes, high byte first: 6881 is 0x1AE1 and is
    // stored as 1A E1.
    entry[24] = static_cast<uint8_t>(n->Port >> 8);
    entry[25] = static_cast<uint8_t>(n->Port);
    (*count)++;
  }
}

}  // namespace

// memcmp compares unsigned bytes from the first on, which is the same big-endian order that
// Subtract and ShiftRight work in. The bucket ranges depend on the two agreeing.
int DHT_CompareIds(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, kDHTIdSize); }

// Builds an inactive node with default settings, the intervals being in seconds. No socket is
// opened here: that waits for DHT_SetActive and the next DHT_Process. The handle is written last,
// once the parts exist.
int DHT_Create(DHTStruct **handle) {
  CORE_CHECK_POINTER(handle);
  DHTStruct *node = MEMORY_NEW(DHTStruct);
  memset(node, 0, sizeof(*node));
  // Has to be set before the DHT_ResetSkipList call further down, which checks the handle like any
  // outside caller.
  node->ClassCheck = kDHTTag;
  node->Verbose = 1;
  node->SeveralPerAddress = 1;
  node->NodeExpiry = 2400;
  node->RefreshInterval = 900;
  node->ResendInterval = 60;
  node->Resends = 3;
  node->SkipListInterval = 7200;
  node->PacketLimit = 15;
  node->TransactionLimit = 200;
  node->ListenEnabled = 1;
  Mutex_Create(&node->Lock);
  SHA1_Create(&node->Hash);
  // The id and the token secret come from the kernel: a guessable secret lets anyone forge tokens.
  if (!Platform_GetRandomBytes(node->OwnId, kDHTIdSize) || !Platform_GetRandomBytes(node->Secret, kDHTIdSize)) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to read random bytes for the DHT node");
  }
  MetaFile_Create(&node->Decoder);
  MetaFile_Create(&node->Encoder);
  IPFilter_Create(&node->SkipList);
  IPFilter_SetDefault(node->SkipList, 1);
  DHT_ResetSkipList(node);
  Socket_Create(&node->Socket);
  CreatePool(&node->NodePool, sizeof(DHTNodeStruct));
  CreatePool(&node->PeerPool, sizeof(DHTFoundPeerStruct));
  CreatePool(&node->RoutePool, sizeof(DHTRouteStruct));
  CreatePool(&node->PacketPool, sizeof(DHTPacketStruct));
  *handle = node;
  return 1;
}

// Clears the filter first and then puts the local address rules back; the other way round they
// would be cleared too. DHT_Process repeats this every SkipListInterval, so a rule added in
// between lasts 7200 seconds at most by default while the node is being ticked.
int DHT_ResetSkipList(DHTStruct *node) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  IPFilter_Clear(node->SkipList);
  IPFilter_DenyLocalAddresses(node->SkipList);
  node->LastSkipListReset = node->Now;
  return 1;
}

// Can be set once. The pointer is untyped here, but DHT_AddFoundPeer casts it to ManagerStruct, so
// nothing else may be passed.
int DHT_SetParent(DHTStruct *node, void *manager) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  if (node->Manager != nullptr) CORE_FAIL("Parent handle already set\n");
  node->Manager = manager;
  return 1;
}

// Switches the node on or off, and does nothing if it is already in that state. Switching off
// closes the socket but keeps the routing table, the queue and the searches. Time still counts
// against the nodes: after a pause longer than NodeExpiry, the first upkeep drops those not heard
// from since.
int DHT_SetActive(DHTStruct *node, int on) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  if (!Lock(node)) return 0;
  // Reduced to 0 or 1 before the comparison. Otherwise a caller passing 5 for an active node would
  // look like a change and reset the timers.
  uint32_t flag = on ? 1 : 0;
  if (flag != node->Active) {
    node->Now = Time_GetSeconds();
    if (flag) {
      if (node->Verbose) Alert_Post(kAlertInformation, kAlertLevelVerbose, "DHT starting up");
      node->CurrentEnabled = 0;
      node->CurrentAddress = IPv4Address{};
      node->CurrentPort = 0xFFFFFFFFu;  // differs from every setting: the next tick opens the socket
      node->StartTime = node->Now;
      node->StopTime = 0;
      node->LastStatistics = node->Now;
      // Zero makes upkeep overdue, so it does not wait another 15 seconds after the start.
      node->LastUpkeep = 0;
      node->LastSkipListReset = node->Now;
    } else {
      Socket_Close(node->Socket);
      if (node->Verbose) Alert_Post(kAlertInformation, kAlertLevelVerbose, "DHT shutting down");
      node->StopTime = node->Now;
    }
    node->Active = flag;
  }
  Unlock(node);
  return 1;
}

// Only stores the wish. The next DHT_Process sees that the settings differ from the Current fields
// and reopens the socket on its own thread. Port 0 is accepted and leaves the choice to the
// system.
int DHT_SetListen(DHTStruct *node, int enabled, const IPv4Address *address, uint32_t port) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(address);
  if (port > 65535) {
    Alert_Post(kAlertError, kAlertLevelNormal, "DHT listen port out of range (%d)", static_cast<int>(port));
    return 0;
  }
  if (!Lock(node)) return 0;
  node->ListenEnabled = enabled ? 1 : 0;
  node->ListenAddress = *address;
  node->ListenPort = port;
  Unlock(node);
  return 1;
}

// Reads the port from the open socket, since the setting may be 0 while the system has picked a
// real one. With the socket closed the call still returns 1 and the port stays 0, so callers must
// check the value as well.
int DHT_GetListenPort(DHTStruct *node, uint32_t *port) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(port);
  *port = 0;
  if (!Lock(node)) return 0;
  IPv4Address local{};
  if (Socket_IsOpen(node->Socket)) Socket_GetLocalAddress(node->Socket, &local, port);
  Unlock(node);
  return 1;
}

// Appends a contact without looking for duplicates. On an inactive node it is merely stored, and
// DHT_StartSearch asks it later. Unlike the listen port, 0 is refused here because it cannot be
// sent to.
int DHT_AddBootstrap(DHTStruct *node, const IPv4Address *address, uint32_t port) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(address);
  if (port == 0 || port > 65535) {
    Alert_Post(kAlertError, kAlertLevelNormal, "DHT bootstrap port out of range (%d)", static_cast<int>(port));
    return 0;
  }
  if (!Lock(node)) return 0;
  DHTContactStruct *contact = MEMORY_NEW(DHTContactStruct);
  contact->Address = *address;
  contact->Port = port;
  contact->Next = nullptr;
  DHTContactStruct **tail = &node->Bootstrap;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = contact;
  // A known contact is pinged at once, so that answers fill the routing table.
  if (node->Active) DHT_SendPing(node, address, port, nullptr);
  Unlock(node);
  return 1;
}

// One tick of the node, to be called regularly; an inactive node returns 1 without doing anything.
// Now is read once and serves as the time for the whole tick. Reading comes before DHT_SendQueue,
// so replies queued while handling input can leave in the same tick.
int DHT_Process(DHTStruct *node) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  // The flag is read under the lock: another thread switches the node on and off.
  if (!Lock(node)) return 0;
  if (!node->Active) {
    Unlock(node);
    return 1;
  }
  node->Now = Time_GetSeconds();
  if (node->CurrentEnabled != node->ListenEnabled || node->CurrentPort != node->ListenPort ||
      memcmp(&node->CurrentAddress, &node->ListenAddress, 4) != 0) {
    // Recorded before the attempt, so a port that cannot be bound is reported once and not on each
    // tick. The next attempt comes with a changed setting or a restart through DHT_SetActive.
    node->CurrentEnabled = node->ListenEnabled;
    node->CurrentAddress = node->ListenAddress;
    node->CurrentPort = node->ListenPort;
    if (!OpenSocket(node)) Alert_Post(kAlertError, kAlertLevelNormal, "Unable to listen for inbound connections");
  }
  if (Socket_IsOpen(node->Socket)) ReadPackets(node);
  DHT_SendQueue(node);
  if (node->Now - node->LastStatistics > 1.0) {
    double receive = 0, send = 0;
    Socket_GetAverageRates(node->Socket, &receive, &send);
    if (node->Verbose) {
      // Each count is followed by its peak: live packets, found peers, nodes and routes.
      Core_Print("T: %d/%d  P: %d/%d  N: %d/%d  R: %d/%d [R: %.2fk  W: %.2fk]\n", node->PacketCount, node->PacketPeak,
                 node->FoundCount, node->FoundPeak, node->NodeCount, node->NodePeak, node->RouteCount,
                 node->RoutePeak, receive / 1024.0, send / 1024.0);
    }
    node->LastStatistics = node->Now;
  }
  if (node->Now - node->LastUpkeep > 15.0) DHT_Upkeep(node);
  if (node->Now - node->LastSkipListReset > node->SkipListInterval) DHT_ResetSkipList(node);
  Unlock(node);
  return 1;
}

// Takes no lock itself; DHT_Process calls it with the lock held. Besides the routing table it
// looks after searches: one is freed here once it is both closed and without references, which is
// why DHT_CloseSearch can return while somebody still holds one.
int DHT_Upkeep(DHTStruct *node) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  // Starts from the packets already alive, so requests sent by this pass and older ones count
  // against the same limit.
  int inFlight = node->PacketCount;
  UpkeepRoute(node, node->Root, &inFlight);
  DHTSearchStruct **link = &node->Searches;
  while (*link != nullptr) {
    DHTSearchStruct *search = *link;
    if (search->Closing && search->References <= 0) {
      *link = search->Next;
      FreeSearch(node, search);
      continue;
    }
    link = &search->Next;
  }
  node->LastUpkeep = node->Now;
  return 1;
}

// Tears the node down and clears the caller's handle. No other thread may use the node from here
// on. Searches with references left are reported but freed all the same, so their handles are dead
// afterwards.
int DHT_Destroy(DHTStruct **handle) {
  CORE_CHECK_POINTER(handle);
  DHTStruct *node = *handle;
  CORE_CHECK_HANDLE(node, kDHTTag);
  if (node->Root != nullptr && node->Verbose) {
    Core_Print("Route list ----\n");
    PrintRoutes(node, node->Root, 0);
    Core_Print("Audit list ----\n");
    PrintAudit(node, node->Root);
  }
  if (node->Verbose) IPFilter_Print(node->SkipList);
  Alert_Post(kAlertInformation, kAlertLevelNormal, "Largest packet encountered was %d", node->LargestPacket);
  for (DHTSearchStruct *search = node->Searches; search != nullptr; search = search->Next) {
    if (search->References > 0) {
      Alert_Post(kAlertWarning, kAlertLevelNormal, "DHT object instance still in use (%p - %d:%d)",
                 static_cast<void *>(search), static_cast<int>(search->Closing), static_cast<int>(search->References));
    }
    search->Closing = 1;
  }
  while (node->Bootstrap != nullptr) {
    DHTContactStruct *contact = node->Bootstrap;
    node->Bootstrap = contact->Next;
    MEMORY_DELETE(contact);
  }
  // Taking the lock and giving it straight back waits up to 5000 for a thread that is still inside
  // a locked call.
  if (Mutex_Lock(node->Lock, 5000, CORE_SITE)) {
    Mutex_Unlock(node->Lock, CORE_SITE);
  } else {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Unable to lock DHT mutex");
  }
  Mutex_Destroy(&node->Lock);
  while (node->Searches != nullptr) {
    DHTSearchStruct *search = node->Searches;
    node->Searches = search->Next;
    FreeSearch(node, search);
  }
  // Packets go before the routes because they point at node records, and both go before the pools
  // that own their memory.
  DHT_FreePackets(node);
  FreeRoutes(node, node->Root);
  node->Root = nullptr;
  Socket_Destroy(&node->Socket);
  Pool_Destroy(&node->NodePool);
  Pool_Destroy(&node->PeerPool);
  Pool_Destroy(&node->RoutePool);
  Pool_Destroy(&node->PacketPool);
  IPFilter_Destroy(&node->SkipList);
  MetaFile_Destroy(&node->Decoder);
  MetaFile_Destroy(&node->Encoder);
  SHA1_Destroy(&node->Hash);
  node->ClassCheck = nullptr;
  MEMORY_DELETE(node);
  *handle = nullptr;
  return 1;
}

// ---- searches -------------------------------------------------------------------------------

int DHT_CreateSearch(DHTStruct *node, DHTSearchStruct **search) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(search);
  if (!Lock(node)) return 0;
  DHTSearchStruct *fresh = MEMORY_NEW(DHTSearchStruct);
  memset(fresh, 0, sizeof(*fresh));
  fresh->References = 1;
  DHTSearchStruct **tail = &node->Searches;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = fresh;
  node->SearchCount++;
  *search = fresh;
  Unlock(node);
  return 1;
}

int DHT_SetSearchInfoHash(DHTStruct *node, DHTSearchStruct *search, const uint8_t infoHash[kDHTIdSize]) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(infoHash);
  if (!Lock(node)) return 0;
  int ok = FindSearch(node, search);
  if (ok) memcpy(search->InfoHash, infoHash, kDHTIdSize);
  Unlock(node);
  return ok;
}

// Ties the search to a download, whose address list then receives the peers found. Only the
// pointer is kept, so it must be set back to null or the search ended before the download goes
// away.
int DHT_SetSearchBase(DHTStruct *node, DHTSearchStruct *search, BaseStruct *base) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  if (!Lock(node)) return 0;
  int ok = FindSearch(node, search);
  if (ok) search->Base = base;
  Unlock(node);
  return ok;
}

// Sends the first round of questions: to each bootstrap contact, then to up to kDHTBucketSize
// nodes from the table. A result of 1 means the search was valid and open, not that somebody was
// asked; with no contacts and an empty table nothing is sent.
int DHT_StartSearch(DHTStruct *node, DHTSearchStruct *search) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  if (!Lock(node)) return 0;
  // The order matters: Closing may be read only after FindSearch has confirmed the handle.
  int ok = FindSearch(node, search) && !search->Closing;
  if (ok) {
    // This can be called between ticks, and new packets take their creation time from Now.
    node->Now = Time_GetSeconds();
    for (DHTContactStruct *c = node->Bootstrap; c != nullptr; c = c->Next) {
      DHT_SendGetPeers(node, &c->Address, c->Port, nullptr, search);
    }
    // Nodes the table already knows are asked too: bootstrap contacts alone may know nothing.
    uint8_t closest[kDHTBucketSize * kDHTCompactNodeSize];
    int count = 0;
    if (node->Root != nullptr) {
      DHTRouteStruct *route = Leaf(node, search->InfoHash);
      Collect(route, nullptr, kDHTBucketSize, closest, &count);
      // Starts at the leaf for the info hash and widens one level at a time until the buffer is
      // full. If the leaf has 3 nodes and its sibling subtree 10, the result is those 3 and 5 of
      // the 10.
      for (DHTRouteStruct *up = route->Parent, *from = route; up != nullptr && count < kDHTBucketSize;
           from = up, up = up->Parent) {
        Collect(up, from, kDHTBucketSize, closest, &count);
      }
    }
    for (int i = 0; i < count; i++) {
      DHTNodeStruct *record = nullptr;
      // A compact entry holds id, address and port but no record pointer, so the record is looked
      // up again by id. Passing it along links the request to that node.
      if (DHT_FindNode(node, closest + i * kDHTCompactNodeSize, &record)) {
        DHT_SendGetPeers(node, &record->Address, record->Port, record, search);
      }
    }
  }
  Unlock(node);
  return ok;
}

// Gives back a reference without freeing anything; the next upkeep does that if the search is also
// closed. Releasing before closing is simplest, as DHT_CloseSearch clears the caller's handle.
int DHT_ReleaseSearch(DHTStruct *node, DHTSearchStruct *search) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  if (!Lock(node)) return 0;
  int ok = FindSearch(node, search);
  if (ok) {
    if (search->References <= 0) CORE_FAIL("DHT search released more often than referenced\n");
    search->References--;
  }
  Unlock(node);
  return ok;
}

// Marks the search as closing and clears the caller's pointer, but does not drop the reference.
int DHT_CloseSearch(DHTStruct *node, DHTSearchStruct **search) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(search);
  if (!Lock(node)) return 0;
  int ok = FindSearch(node, *search);
  if (ok) {
    (*search)->Closing = 1;
    DHTPacketStruct **link = &node->Queue;
    while (*link != nullptr) {
      DHTPacketStruct *packet = *link;
      // Queued requests for this search are removed now, because upkeep may free the search later
      // and leave their Search pointer dangling.
      if (packet->Search == *search) {
        *link = packet->Next;
        DHT_FreePacket(node, &packet);
        continue;
      }
      link = &packet->Next;
    }
    *search = nullptr;
  }
  Unlock(node);
  return ok;
}

// ---- routing table --------------------------------------------------------------------------

int DHT_FindRoute(DHTStruct *node, const uint8_t id[kDHTIdSize], DHTRouteStruct **route) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(route);
  *route = Leaf(node, id);
  return *route != nullptr;
}

// Only one leaf has to be scanned, since the ranges of the leaves do not overlap. On a miss record
// is left untouched, so callers set it to null beforehand if they mean to read it.
int DHT_FindNode(DHTStruct *node, const uint8_t id[kDHTIdSize], DHTNodeStruct **record) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(record);
  DHTRouteStruct *route = Leaf(node, id);
  for (DHTNodeStruct *n = route != nullptr ? route->Nodes : nullptr; n != nullptr; n = n->Next) {
    if (DHT_CompareIds(n->Id, id) == 0) {
      *record = n;
      return 1;
    }
  }
  return 0;
}

namespace {

// Searches the whole tree, as it is ordered by id and says nothing about addresses. With anyPort
// the first match in below-then-above order wins, even if several nodes share the address.
DHTNodeStruct *ByAddress(DHTRouteStruct *route, const IPv4Address *address, uint32_t port, bool anyPort) {
  if (route == nullptr) return nullptr;
  if (DHTNodeStruct *found = ByAddress(route->Below, address, port, anyPort)) return found;
  if (DHTNodeStruct *found = ByAddress(route->Above, address, port, anyPort)) return found;
  for (DHTNodeStruct *n = route->Nodes; n != nullptr; n = n->Next) {
    if (memcmp(&n->Address, address, 4) == 0 && (anyPort || n->Port == port)) return n;
  }
  return nullptr;
}

}  // namespace

// port 0 matches any port.
int DHT_FindNodeByAddress(DHTStruct *node, const IPv4Address *address, uint32_t port, DHTNodeStruct **record) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(record);
  DHTNodeStruct *found = ByAddress(node->Root, address, port, port == 0);
  if (found == nullptr) return 0;
  *record = found;
  return 1;
}

// Inserts a node, splitting buckets or replacing a silent node where needed. Returns 1 with the
// new record, or 0 without touching record if the port is out of range, the id is our own, the
// node is already known or the bucket has no room. A caller that wants the existing record must
// look it up itself.
int DHT_AddNode(DHTStruct *node, const uint8_t id[kDHTIdSize], const IPv4Address *address, uint32_t port,
                DHTNodeStruct **record) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(id);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(record);
  char text[2 * kDHTIdSize + 1];
  if (port == 0 || port > 65535 || DHT_CompareIds(id, node->OwnId) == 0) {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Refused DHT node %s (port %d)", Hex(id, text),
               static_cast<int>(port));
    return 0;
  }
  DHTNodeStruct *existing = nullptr;
  // Either lookup leaves its match in existing, so the alert can name the known node whichever of
  // the two found it.
  if (DHT_FindNode(node, id, &existing) ||
      (existing = ByAddress(node->Root, address, port, false)) != nullptr) {
    // One record per id and one per address and port: a sender cannot fill the table alone.
    Alert_Post(kAlertWarning, kAlertLevelNormal, "DHT node already known (%s)", Hex(existing->Id, text));
    return 0;
  }
  if (node->Root == nullptr) {
    Alert_Post(kAlertInformation, kAlertLevelNormal, "Adding base route");
    node->Root = NewRoute(node, nullptr);
    // With Lower already zeroed by NewRoute, the base route covers the whole id range.
    memset(node->Root->Upper, 0xFF, kDHTIdSize);
  }
  DHTRouteStruct *route = Leaf(node, id);
  // One split may not be enough, since the nodes can all land on the newcomer's side. Say our id
  // starts with 00 and eight nodes start with 8x: a newcomer F0 causes a split at 80, all eight go
  // above, and that leaf no longer holds our id. Splitting stops there and the bucket counts as
  // full.
  while (route->Count >= kDHTBucketSize && MaySplit(node, route)) {
    SplitRoute(node, route);
    route = Leaf(node, id);
  }
  if (route->Count >= kDHTBucketSize) {
    // A full bucket takes a newcomer only in place of a node that stopped answering.
    DHTNodeStruct **link = &route->Nodes;
    while (*link != nullptr && (*link)->Unanswered == 0) link = &(*link)->Next;
    if (*link == nullptr) {
      if (node->Verbose) {
        Alert_Post(kAlertInformation, kAlertLevelVerbose, "DHT bucket full, node %s not added", Hex(id, text));
      }
      return 0;
    }
    DHTNodeStruct *stale = *link;
    *link = stale->Next;
    route->Count--;
    FreeNodeRecord(node, &stale);
  }
  auto *fresh = static_cast<DHTNodeStruct *>(Pool_Alloc(node->NodePool, sizeof(DHTNodeStruct), CORE_SITE));
  memset(fresh, 0, sizeof(*fresh));
  // Starting all three at Now gives the newcomer a full RefreshInterval and NodeExpiry. Left at
  // zero, the next upkeep would take it for long silent and could drop it at once.
  fresh->Added = fresh->LastQuery = fresh->LastHeard = node->Now;
  memcpy(fresh->Id, id, kDHTIdSize);
  fresh->Address = *address;
  fresh->Port = port;
  fresh->Next = route->Nodes;
  route->Nodes = fresh;
  route->Count++;
  node->NodeCount++;
  if (node->NodeCount > node->NodePeak) node->NodePeak = node->NodeCount;
  *record = fresh;
  return 1;
}

// Finds the leaf through the record's id and compares pointers, so the id of a stored record must
// not change while it is in the table. Queued packets for the node go with it through
// FreeNodeRecord, and the caller's pointer is invalid after a return of 1.
int DHT_RemoveNode(DHTStruct *node, DHTNodeStruct *record) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(record);
  DHTRouteStruct *route = Leaf(node, record->Id);
  for (DHTNodeStruct **link = route != nullptr ? &route->Nodes : nullptr; link != nullptr && *link != nullptr;
       link = &(*link)->Next) {
    if (*link == record) {
      *link = record->Next;
      route->Count--;
      FreeNodeRecord(node, &record);
      return 1;
    }
  }
  return 0;
}

// Fills the buffer with up to max compact entries, so it needs max times kDHTCompactNodeSize
// bytes. Closeness follows the tree: first the target's own leaf, then the neighbouring subtree at
// each level up. The entries are not sorted by distance. Returns 0 if the table has no root or
// holds no nodes.
int DHT_GetClosestNodes(DHTStruct *node, const uint8_t target[kDHTIdSize], int max, uint8_t *buffer, int *count) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(buffer);
  CORE_CHECK_POINTER(count);
  *count = 0;
  if (node->Verbose) Alert_Post(kAlertInformation, kAlertLevelVerbose, "Returning closest %d nodes", max);
  DHTRouteStruct *route = Leaf(node, target);
  if (route == nullptr) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to find route for hash");
    return 0;
  }
  Collect(route, nullptr, max, buffer, count);
  for (DHTRouteStruct *from = route, *up = route->Parent; up != nullptr && *count < max; from = up, up = up->Parent) {
    Collect(up, from, max, buffer, count);
  }
  if (*count == 0) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to return closest for hash (%d)", max);
    return 0;
  }
  return 1;
}

// Pings an address heard of from elsewhere, provided it passes the limit, the filter and the
// duplicate checks. Nothing is added to the table here; the ping goes out with a null record, and
// the node must enter through DHT_AddNode. With SeveralPerAddress off, a known node on another
// port of the same address is enough to refuse.
int DHT_ContactNewNode(DHTStruct *node, const IPv4Address *address, uint32_t port) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(address);
  if (node->TransactionLimit > 0 && node->PacketCount > node->TransactionLimit) {
    if (node->Verbose) Alert_Post(kAlertError, kAlertLevelVerbose, "Too many transactions already in progress");
    return 0;
  }
  if (port == 0 || port > 65535 || !IPFilter_Check(node->SkipList, address->Bytes, static_cast<int>(port))) {
    if (node->Verbose) Alert_Post(kAlertWarning, kAlertLevelVerbose, "IP not allowed by filter rule");
    return 0;
  }
  DHTNodeStruct *known = nullptr;
  if (ByAddress(node->Root, address, port, false) != nullptr ||
      (!node->SeveralPerAddress && DHT_FindNodeByAddress(node, address, 0, &known))) {
    if (node->Verbose) Alert_Post(kAlertWarning, kAlertLevelVerbose, "IP already in node cache");
    return 0;
  }
  // One first-contact ping per address and port at a time.
  for (DHTPacketStruct *p = node->Queue; p != nullptr; p = p->Next) {
    // A null Node marks a ping to an address that has no record yet, which sets it apart from
    // upkeep pings to known nodes.
    if (p->Direction == kDHTDirectionOut && p->Node == nullptr && p->QueryType == kDHTQueryPing &&
        p->Port == port && memcmp(&p->Address, address, 4) == 0) {
      return 0;
    }
  }
  if (node->Verbose) Alert_Post(kAlertInformation, kAlertLevelVerbose, "New member, pinging for accessibility");
  return DHT_SendPing(node, address, port, nullptr);
}

int DHT_FindFoundPeer(DHTStruct *node, DHTSearchStruct *search, const IPv4Address *address, uint32_t port,
                      DHTFoundPeerStruct **record) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(search);
  CORE_CHECK_POINTER(record);
  for (DHTFoundPeerStruct *p = search->Peers; p != nullptr; p = p->Next) {
    if (p->Port == port && memcmp(&p->Address, address, 4) == 0) {
      *record = p;
      return 1;
    }
  }
  return 0;
}

// Stores a peer for the search and offers it to the download, if one is set. Duplicates are not
// checked, so call DHT_FindFoundPeer first. Adding can free the oldest peer, so do not keep
// pointers to found peers across calls.
int DHT_AddFoundPeer(DHTStruct *node, DHTSearchStruct *search, const IPv4Address *address, uint32_t port,
                     DHTFoundPeerStruct **record) {
  CORE_CHECK_HANDLE(node, kDHTTag);
  CORE_CHECK_POINTER(search);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(record);
  if (port == 0 || port > 65535) return 0;
  auto *peer =
      static_cast<DHTFoundPeerStruct *>(Pool_Alloc(node->PeerPool, sizeof(DHTFoundPeerStruct), CORE_SITE));
  peer->Found = peer->LastReported = node->Now;
  peer->Address = *address;
  peer->Port = port;
  // New peers go to the head, which makes the tail the oldest; the trimming at the end depends on
  // this order.
  peer->Next = search->Peers;
  search->Peers = peer;
  search->Found++;
  node->FoundCount++;
  if (node->FoundCount > node->FoundPeak) node->FoundPeak = node->FoundCount;
  // The download hears of the peer as a candidate address found by the DHT.
  IPListStruct *list = nullptr;
  if (search->Base != nullptr && Base_GetIPList(search->Base, &list) && list != nullptr) {
    IPListMemberStruct *entry = nullptr;
    // A candidate the tracker already named keeps its source.
    if (IPList_AddMember(list, &entry, kIPKindPeer, address->Bytes, static_cast<int>(port)) && entry != nullptr) {
      if (entry->Source == 0) IPList_SetMemberSource(list, entry, kIPSourceDHT);
      // The manager's filter holds for the DHT's candidates as for the tracker's.
      IPFilterStruct *filter = nullptr;
      auto *manager = static_cast<ManagerStruct *>(node->Manager);
      if (manager != nullptr && Manager_GetIPFilter(manager, &filter) && filter != nullptr &&
          !IPFilter_Check(filter, address->Bytes, static_cast<int>(port))) {
        IPList_SetMemberState(list, entry, kIPStateFiltered);
      }
    }
  }
  if (search->Found > static_cast<uint32_t>(kDHTFoundPeerLimit)) {
    // Bounded: the oldest peer goes.
    DHTFoundPeerStruct **link = &search->Peers;
    while ((*link)->Next != nullptr) link = &(*link)->Next;
    // One peer was added, so removing one restores the limit. link is the Next field of the peer
    // before the tail, so the list relies on Pool_Free clearing the pointer it is given.
    Pool_Free(node->PeerPool, link, sizeof(DHTFoundPeerStruct), CORE_SITE);
    search->Found--;
    node->FoundCount--;
  }
  *record = peer;
  return 1;
}

// ---- packets and logs -----------------------------------------------------------------------

DHTPacketStruct *DHT_NewPacket(DHTStruct *node) {
  auto *packet = static_cast<DHTPacketStruct *>(Pool_Alloc(node->PacketPool, sizeof(DHTPacketStruct), CORE_SITE));
  memset(packet, 0, sizeof(*packet));
  packet->Created = node->Now;
  node->PacketCount++;
  if (node->PacketCount > node->PacketPeak) node->PacketPeak = node->PacketCount;
  return packet;
}

// Does not look at node->Queue. A queued packet must be unlinked first, as FreeNodeRecord and
// DHT_CloseSearch do, or the queue would keep a pointer to freed memory.
void DHT_FreePacket(DHTStruct *node, DHTPacketStruct **packet) {
  Pool_Free(node->PacketPool, packet, sizeof(DHTPacketStruct), CORE_SITE);
  node->PacketCount--;
}

// Raw datagram logs: written only with the debug log on, and each stops at kDHTLogLimit.
void DHT_LogDatagram(DHTStruct *node, const char *file, const DHTPacketStruct *packet) {
  if ((CoreDebugFlags & kCoreDebugLog) == 0) return;
  // The first letter of the file name picks the counter: input.log has its own, and other names
  // count as output.
  int64_t *written = file[0] == 'i' ? &node->InputLogBytes : &node->OutputLogBytes;
  // The check comes before the file is opened, with 64 bytes to spare for the header and line end,
  // whose exact size is known only after writing. The counters hold what this node has written,
  // not the size of a file that existed before.
  if (*written + packet->Length + 64 > kDHTLogLimit) return;
  FILE *out = fopen(file, "ab");
  if (out == nullptr) return;
  const uint8_t *a = packet->Address.Bytes;
  int head = fprintf(out, "%12.4f: %d.%d.%d.%d:%d [%d] ", node->Now - node->StartTime, a[0], a[1], a[2], a[3],
                     static_cast<int>(packet->Port), packet->Length);
  fwrite(packet->Data, 1, static_cast<size_t>(packet->Length), out);
  fputs("\r\n", out);
  fclose(out);
  *written += (head > 0 ? head : 0) + packet->Length + 2;
}
