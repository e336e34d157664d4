// One of our peer connections on a download, wired over loopback TCP to a raw socket that the
// test drives as the remote peer: it writes framed messages and reads what our side sends.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/bufferio.h"
#include "BASE/content.h"
#include "BASE/picker.h"
#include "BASE/slice.h"
#include "BASE/stream.h"
#include "BASE/trnsport.h"
#include "runtime/bitfield.h"
#include "tests/BASE/engine_fixture.h"
#include "tests/BASE/wire_fixture.h"

namespace wire_test {

using namespace engine_test;

inline std::string Word(uint32_t value) {
  std::string bytes(4, '\0');
  for (int at = 0; at < 4; at++) bytes[at] = static_cast<char>(value >> (24 - 8 * at));
  return bytes;
}

// A framed message: length, id, payload.
inline std::string Message(int id, const std::string &payload = "") {
  return Word(static_cast<uint32_t>(payload.size() + 1)) + static_cast<char>(id) + payload;
}
inline std::string Triple(int id, uint32_t a, uint32_t b, uint32_t c) { return Message(id, Word(a) + Word(b) + Word(c)); }

// Connected non-blocking loopback pair over one row ("Normal" TCP or UDT); ours goes to the
// connection, remote stays with the test.
inline int LoopbackPair(TransportStruct **ours, TransportStruct **remote, uint32_t type = kTransportNormal) {
  return MakeLoopbackPair(type, remote, ours) ? 1 : 0;
}

// A non-blocking TCP listener on 127.0.0.1 at a free port; null when it cannot listen.
inline TransportStruct *LoopbackListener(uint32_t *port) {
  static const IPv4Address loopback = {{127, 0, 0, 1}};
  TransportStruct *listener = nullptr;
  Transport_Create(&listener);
  Transport_SetType(listener, kTransportNormal);
  IPv4Address local;
  if (!Transport_OpenSocket(listener, kSocketTCP) || !Transport_Bind(listener, &loopback, 0) ||
      !Transport_Listen(listener) || !Transport_GetLocalAddress(listener, &local, port)) {
    Transport_Destroy(&listener);
    return nullptr;
  }
  Transport_SetBlocking(listener, 0);
  return listener;
}

// Both transport rows for the life of a test; declared before anything that holds a transport.
struct TransportsStarted {
  TransportsStarted() { Transport_Init(); }
  ~TransportsStarted() { Transport_Exit(); }
};

// A download's picker and peer set with one connection in it, wired as the download wires them.
struct Swarm {
  void Open(BaseStruct *base, const char *peerId = nullptr, uint32_t fast = 0) {
    Piece_Open(&Picker);
    Piece_SetParent(Picker, base);
    BitBase_Open(&Set);
    BitBase_SetParent(Set, base);
    BitBase_SetPicker(Set, Picker);
    if (peerId != nullptr) BitBase_SetLocalPeerId(Set, reinterpret_cast<const uint8_t *>(peerId));
    BitBase_SetFastOffered(Set, fast);
    Piece_SetPeerSet(Picker, Set);
    BitPeer_Open(&Peer);
    BitPeer_SetParent(Peer, base);
    BitBase_AddPeer(Set, Peer, nullptr, 0);
    Peer->MaxRequests = 20;
  }
  void Close() {
    if (Set != nullptr) BitBase_Close(&Set);
    if (Picker != nullptr) Piece_Close(&Picker);
  }
  PieceStruct *Picker = nullptr;
  BitBaseStruct *Set = nullptr;
  BitPeerStruct *Peer = nullptr;  // owned by the set
};

// Runs both connections' handshake steps, from whatever states they are in, until both are Good
// (1) or one fails (0).
inline int FinishHandshakes(BitPeerStruct *outgoing, BitPeerStruct *incoming) {
  for (int round = 0; round < 4000; round++) {
    if (outgoing->State == kBitPeerKeyExchange && !BitPeer_KeyExchange(outgoing, kBitPeerNegotiate)) return 0;
    if (incoming->State == kBitPeerKeyExchange && !BitPeer_KeyExchange(incoming, kBitPeerNegotiate)) return 0;
    if (incoming->State == kBitPeerContact && !BitPeer_SyncHandshake(incoming, kBitPeerSelect)) return 0;
    if (incoming->State == kBitPeerSelect && !BitPeer_StartHandshake(incoming, kBitPeerNegotiate)) return 0;
    if (incoming->State == kBitPeerNegotiate && !BitPeer_ReadHandshake(incoming, kBitPeerGood)) return 0;
    if (outgoing->State == kBitPeerNegotiate && !BitPeer_ReadHandshake(outgoing, kBitPeerGood)) return 0;
    if (outgoing->State == kBitPeerGood && incoming->State == kBitPeerGood) return 1;
    usleep(200);
  }
  return 0;
}

struct WireFixture : testing::Test {
  TransportsStarted started;
  // pieces of 32768 bytes (two blocks) unless said otherwise, the last one shorter; complete
  // makes our side a seed.
  void Build(int pieces, bool complete, int pieceLength = 32768) {
    payload = Bytes(static_cast<int64_t>(pieces) * pieceLength - 1000, 11);
    std::string torrent = folder.File("t.torrent");
    WriteFile(torrent, MakeTorrent("w.bin", {{"w.bin", payload}}, pieceLength));
    ASSERT_EQ(engine.Open(torrent, folder.File("out")), 1);
    // As a download starts: the files are laid out under the output folder.
    ASSERT_EQ(Content_ScanExisting(engine.Content, 1), 1);
    if (complete) {
      ASSERT_EQ(WriteAllBlocks(engine, payload, 3, 16384), pieces);
    }
    swarm.Open(engine.Base);
    picker = swarm.Picker;
    set = swarm.Set;
    peer = swarm.Peer;
    TransportStruct *ours = nullptr;
    ASSERT_EQ(LoopbackPair(&ours, &remote), 1);
    BitPeer_SetTransport(peer, ours);
    peer->State = kBitPeerGood;
  }
  void TearDown() override {
    swarm.Close();
    if (remote != nullptr) Transport_Destroy(&remote);
  }
  // A new connection of the set on a new loopback pair (the set keeps the old ones); 0 when the
  // pair cannot be made.
  BitPeerStruct *FreshConnection() {
    BitPeerStruct *fresh = nullptr;
    BitPeer_Open(&fresh);
    BitPeer_SetParent(fresh, engine.Base);
    BitBase_AddPeer(set, fresh, nullptr, 0);
    TransportStruct *ours = nullptr;
    Transport_Destroy(&remote);
    if (LoopbackPair(&ours, &remote) != 1) return nullptr;
    BitPeer_SetTransport(fresh, ours);
    return fresh;
  }
  // Writes the bytes as the remote peer, then runs the read handler until they are handled.
  // Returns the handler's last result.
  int Deliver(const std::string &bytes, size_t chunk = 0) {
    if (chunk == 0) chunk = bytes.size();
    BufferIOStruct *input = nullptr;
    Stream_GetInputBuffer(peer->Stream, &input);
    int result = 1;
    for (size_t at = 0; at < bytes.size() && result; at += chunk) {
      std::string part = bytes.substr(at, chunk);
      uint64_t before = 0;
      BufferIO_GetTotal(input, &before);
      for (size_t done = 0; done < part.size();) {
        uint32_t written = 0;
        Transport_Write(remote, reinterpret_cast<const uint8_t *>(part.data()) + done,
                        static_cast<uint32_t>(part.size() - done), &written);
        done += written;
        if (written == 0) {
          BitPeer_ReadHandler(peer);  // make room: our side reads while the test writes
          usleep(100);
        }
      }
      // Until every byte of the part has reached our side and been handled.
      for (int round = 0; round < 5000 && result; round++) {
        result = BitPeer_ReadHandler(peer);
        uint64_t total = 0;
        BufferIO_GetTotal(input, &total);
        if (total >= before + part.size()) break;
        usleep(100);
      }
    }
    return result;
  }
  // Everything our side sent so far.
  std::string Received() {
    std::string all;
    uint8_t buffer[65536];
    for (int idle = 0; idle < 20;) {
      uint32_t got = 0;
      if (!Transport_Read(remote, buffer, sizeof(buffer), &got) || got == 0) {
        idle++;
        usleep(500);
        continue;
      }
      all.append(reinterpret_cast<char *>(buffer), got);
    }
    return all;
  }
  int32_t Count(SliceListStruct *list) {
    int32_t count = 0;
    Slice_GetCount(list, &count);
    return count;
  }
  TempFolder folder;
  Engine engine{folder.Path};
  std::string payload;
  Swarm swarm;
  PieceStruct *picker = nullptr;
  BitBaseStruct *set = nullptr;
  BitPeerStruct *peer = nullptr;  // owned by the set
  TransportStruct *remote = nullptr;
};

}  // namespace wire_test
