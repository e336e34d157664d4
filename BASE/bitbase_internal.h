// Peer set, shared by its source files: the figures of a member's connection it reads most,
// through the connection's own interface.
#pragma once
#include "BASE/bitpeer.h"

// None while the connection has no transport.
inline TransportStruct *BitBase_PeerTransport(BitPeerStruct *peer) {
  TransportStruct *transport = nullptr;
  BitPeer_GetTransport(peer, &transport);
  return transport;
}

inline uint8_t BitBase_PeerState(BitPeerStruct *peer) {
  uint8_t state = kBitPeerInactive;
  BitPeer_GetState(peer, &state);
  return state;
}

inline StreamStruct *BitBase_PeerStream(BitPeerStruct *peer) {
  StreamStruct *stream = nullptr;
  BitPeer_GetStream(peer, &stream);
  return stream;
}

inline BitFieldStruct *BitBase_PeerMap(BitPeerStruct *peer) {
  BitFieldStruct *map = nullptr;
  BitPeer_GetPeerBitfield(peer, &map);
  return map;
}

// Bytes of block data received from the peer.
inline uint64_t BitBase_PeerReceived(BitPeerStruct *peer) {
  uint64_t totals[5] = {};
  BitPeer_GetTotals(peer, &totals[0], &totals[1], &totals[2], &totals[3], &totals[4]);
  return totals[0];
}

// When we last unchoked the peer; 0: never.
inline double BitBase_WeUnchokedAt(BitPeerStruct *peer) {
  double byPeer = 0, byUs = 0;
  BitPeer_GetUnchokeTimes(peer, &byPeer, &byUs);
  return byUs;
}
