// DHT messages under hostile input: the first byte picks which request of ours the datagram may
// answer (ping, find_node or get_peers, transaction "aaaa"); the rest is the datagram, decoded,
// handled as a query or response, and answered. Nothing may read outside the datagram, and the
// routing table must stay within its bounds.
#include <cstdint>
#include <cstring>

#include "BASE/alert.h"
#include "BASE/dht.h"
#include "fuzz/fuzz_start.h"
#include "runtime/core.h"

namespace {

constexpr IPv4Address kFrom = {{127, 0, 0, 2}};

DHTStruct *Node() {
  static DHTStruct *node = [] {
    DHTStruct *created = nullptr;
    DHT_Create(&created);
    created->Verbose = 0;
    DHTSearchStruct *search = nullptr;
    DHT_CreateSearch(created, &search);
    uint8_t hash[kDHTIdSize] = {1};
    DHT_SetSearchInfoHash(created, search, hash);
    return created;
  }();
  return node;
}

int Leaves(DHTRouteStruct *route) {
  if (route == nullptr) return 0;
  if (route->Below != nullptr) return Leaves(route->Below) + Leaves(route->Above);
  if (route->Count > kDHTBucketSize) __builtin_trap();
  return route->Count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Fuzz_StartQuietRuntime();
  Alert_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size - 1 > static_cast<size_t>(kDHTPacketSize)) return 0;
  DHTStruct *node = Node();
  DHT_FreePackets(node);
  static const uint8_t target[kDHTIdSize] = {2};
  switch (data[0] % 3) {
    case 0: DHT_SendPing(node, &kFrom, 6881, nullptr); break;
    case 1: DHT_SendFindNode(node, &kFrom, 6881, nullptr, target); break;
    default: DHT_SendGetPeers(node, &kFrom, 6881, nullptr, node->Searches); break;
  }
  memcpy(node->Queue->TransactionBytes, "aaaa", 4);
  DHTPacketStruct *packet = DHT_NewPacket(node);
  packet->Address = kFrom;
  packet->Port = 6881;
  packet->Length = static_cast<int>(size - 1);
  memcpy(packet->Data, data + 1, size - 1);
  if (!DHT_HandlePacket(node, packet)) DHT_FreePacket(node, &packet);
  DHT_SendQueue(node);  // answers a query (the socket is closed: sending fails and is reported)
  if (Leaves(node->Root) != node->NodeCount) __builtin_trap();
  return 0;
}
