// The peer-wire message reader on arbitrary bytes from a peer: one connection in state Good on
// a torrent of ten pieces, its input filled with the fuzz data as if the peer had sent it, then
// read as the engine reads it. Whatever arrives, the reader keeps or closes the connection;
// it never reads outside a message, and the request queues stay inside the torrent.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/bufferio.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/picker.h"
#include "BASE/slice.h"
#include "BASE/stream.h"
#include "BASE/trnsport.h"
#include "fuzz/fuzz_download.h"
#include "runtime/bitfield.h"

namespace {

constexpr int kPieces = 10;
constexpr int kPieceLength = 32768;

struct World : FuzzDownload {
  TransportStruct *Listener = nullptr;
  uint32_t Port = 0;
};

World *Setup() {
  auto *world = new World();
  std::string hashes(kPieces * 20, '\x11');
  FuzzDownload_Open(world,
                    "d4:infod6:lengthi" + std::to_string(kPieces * kPieceLength - 100) + "e4:name4:fuzz12:piece lengthi" +
                        std::to_string(kPieceLength) + "e6:pieces" + std::to_string(hashes.size()) + ":" + hashes + "ee",
                    "peerwire");
  Transport_Create(&world->Listener);
  Transport_SetType(world->Listener, kTransportNormal);
  Transport_OpenSocket(world->Listener, kSocketTCP);
  IPv4Address loopback = {{127, 0, 0, 1}};
  if (!Transport_Bind(world->Listener, &loopback, 0) || !Transport_Listen(world->Listener) ||
      !Transport_GetLocalAddress(world->Listener, &loopback, &world->Port)) {
    abort();
  }
  return world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World *world = Setup();
  BitBaseStruct *set = nullptr;
  BitBase_Open(&set);
  BitBase_SetParent(set, world->Base);
  BitBase_SetPicker(set, world->Picker);
  Piece_SetPeerSet(world->Picker, set);
  BitPeerStruct *peer = nullptr;
  BitPeer_Open(&peer);
  BitPeer_SetParent(peer, world->Base);
  BitBase_AddPeer(set, peer, nullptr, 0);
  // Alternate between a plain and a Fast connection, and a choked and unchoked one.
  peer->Fast = size > 0 && (data[0] & 1);
  peer->WeChokePeer = size > 0 && (data[0] & 2) ? 0 : 1;
  peer->MaxRequests = 20;
  peer->State = kBitPeerGood;

  TransportStruct *remote = nullptr, *ours = nullptr;
  Transport_Create(&remote);
  Transport_SetType(remote, kTransportNormal);
  Transport_OpenSocket(remote, kSocketTCP);
  IPv4Address loopback = {{127, 0, 0, 1}};
  Transport_Connect(remote, &loopback, world->Port);
  for (int tries = 0; ours == nullptr && tries < 1000; tries++) {
    Transport_Accept(world->Listener, &ours);
    if (ours == nullptr) usleep(100);
  }
  if (ours == nullptr) abort();
  Transport_SetBlocking(ours, 0);
  Transport_SetBlocking(remote, 0);
  BitPeer_SetTransport(peer, ours);

  BufferIOStruct *input = nullptr;
  Stream_GetInputBuffer(peer->Stream, &input);
  size_t at = size > 0 ? 1 : 0;
  int keep = 1;
  uint8_t drain[65536];
  while (at < size && keep) {
    int32_t chunk = static_cast<int32_t>(size - at < 4096 ? size - at : 4096);
    if (!BufferIO_Append(input, ours, data + at, chunk)) break;
    at += static_cast<size_t>(chunk);
    keep = BitPeer_ReadHandler(peer);
    uint32_t got = 0;
    while (Transport_Read(remote, drain, sizeof(drain), &got) && got > 0) {
    }
  }
  // Whatever was queued lies inside the torrent.
  SliceStruct *node = nullptr;
  for (Slice_First(peer->PeerRequestQueue, &node); node != nullptr; Slice_Next(peer->PeerRequestQueue, node, &node)) {
    if (!Slice_IsValid(peer->PeerRequestQueue, node->Piece, node->Offset, node->Length)) abort();
  }
  int32_t queued = 0;
  Slice_GetCount(peer->PeerRequestQueue, &queued);
  if (queued > 2000) abort();
  BitBase_Close(&set);
  Piece_SetPeerSet(world->Picker, nullptr);
  Transport_Destroy(&remote);
  return 0;
}
