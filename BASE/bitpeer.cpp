// Peer connection: the record, its state machine, its log lines and closing. The connection is
// created by the peer set or the accept loop and lives as a member of the peer set.
#include "BASE/bitpeer.h"

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/slice.h"
#include "runtime/bitfield.h"

static const char kBitPeerTag[] = "bitpeer.c";

namespace {

constexpr int32_t kBitPeerDefaultMaxRequests = 1;

const char *StateName(uint8_t state) {
  switch (state) {
    case kBitPeerInactive: return "Inactive";
    case kBitPeerContact: return "Contact";
    case kBitPeerIdentify: return "Identify";
    case kBitPeerHandoff: return "Handoff";
    case kBitPeerSelect: return "Select";
    case kBitPeerKeyExchange: return "KeyExchange";
    case kBitPeerNegotiate: return "Negotiate";
    case kBitPeerGood: return "Good";
    case kBitPeerFailure: return "Failure";
    case kBitPeerClose: return "Close";
    default: return "Unknown";
  }
}

}  // namespace

int BitPeer_Open(BitPeerStruct **peer) {
  CORE_CHECK_POINTER(peer);
  BitPeerStruct *made = MEMORY_NEW(BitPeerStruct);
  made->ClassCheck = kBitPeerTag;
  made->RequestMode = 2;  // Scarcity until the peer set says otherwise
  made->MaxRequests = kBitPeerDefaultMaxRequests;
  made->ConnectTime = Time_GetSeconds();
  made->LastReceive = made->ConnectTime;
  made->State = kBitPeerContact;
  made->PeerChokesUs = 1;
  made->WeChokePeer = 1;
  String_CopyN(made->Status, "Initialized", kBitPeerTextSize);
  Slice_Open(&made->RequestQueue);
  Slice_Open(&made->PeerRequestQueue);
  BitField_Create(&made->ScratchMap);
  BitField_Create(&made->AdvertisedMap);
  BitField_Create(&made->PeerMap);
  *peer = made;
  return 1;
}

int BitPeer_Close(BitPeerStruct **peer) {
  CORE_CHECK_POINTER(peer);
  BitPeerStruct *doomed = *peer;
  CORE_CHECK_HANDLE(doomed, kBitPeerTag);
  BitField_Destroy(&doomed->ScratchMap);
  BitField_Destroy(&doomed->AdvertisedMap);
  BitField_Destroy(&doomed->PeerMap);
  Slice_Clear(doomed->RequestQueue);
  Slice_Clear(doomed->PeerRequestQueue);
  Slice_Close(&doomed->RequestQueue);
  Slice_Close(&doomed->PeerRequestQueue);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *peer = nullptr;
  return 1;
}

int BitPeer_IsValid(const void *pointer) {
  return pointer != nullptr && static_cast<const BitPeerStruct *>(pointer)->ClassCheck == kBitPeerTag;
}

int BitPeer_SetParent(BitPeerStruct *peer, BaseStruct *base) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(base);
  if (peer->Base != nullptr) {
    Core_SetFailSite(CORE_SITE);
    Core_Abort("Parent handle already set\n");
  }
  peer->Base = base;
  Base_GetManager(base, &peer->Manager);
  Base_GetContent(base, &peer->Content);
  Slice_SetParent(peer->RequestQueue, base);
  Slice_SetParent(peer->PeerRequestQueue, base);
  BitFieldStruct *have = nullptr, *reserved = nullptr;
  Content_GetBitfield(peer->Content, &have);
  Content_GetReservedBitfield(peer->Content, &reserved);
  BitField_SetSize(peer->ScratchMap, have->BitCount);
  BitField_SetSize(peer->AdvertisedMap, have->BitCount);
  BitField_SetSize(peer->PeerMap, have->BitCount);
  Slice_SetBitField(peer->RequestQueue, reserved);
  return 1;
}

int BitPeer_SetPeerSet(BitPeerStruct *peer, BitBaseStruct *set) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  peer->BitBase = set;
  return 1;
}

int BitPeer_GetState(BitPeerStruct *peer, uint8_t *state) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(state);
  *state = peer->State;
  return 1;
}

int BitPeer_GetStateName(BitPeerStruct *peer, char *text, int size) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(text);
  String_CopyN(text, StateName(peer->State), size);
  return 1;
}

int BitPeer_SetState(BitPeerStruct *peer, uint8_t state) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  if (state == peer->State) return 1;
  if (state == kBitPeerContact) peer->ConnectTime = Time_GetSeconds();
  uint8_t old = peer->State;
  peer->State = state;
  BitPeer_Log(peer, "BitPeer State changed from (%s to %s)", StateName(old), StateName(state));
  return 1;
}

int BitPeer_SetRequestMode(BitPeerStruct *peer, uint32_t mode) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  peer->RequestMode = mode;
  return 1;
}

int BitPeer_GetPeerBitfield(BitPeerStruct *peer, BitFieldStruct **bitfield) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(bitfield);
  *bitfield = peer->PeerMap;
  return 1;
}

int BitPeer_GetRequestQueue(BitPeerStruct *peer, SliceListStruct **list) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(list);
  *list = peer->RequestQueue;
  return 1;
}

int BitPeer_LogUnchecked(BitPeerStruct *peer, const char *format, ...) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  va_list arguments;
  va_start(arguments, format);
  String_FormatV(peer->Status, kBitPeerTextSize, format, arguments);
  va_end(arguments);
  if (peer->Verbose) {
    Alert_Post(kAlertInformation, kAlertLevelVerbose, "%.8X: %s\n",
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(peer->Transport)),
               static_cast<const char *>(peer->Status));
  }
  return 1;
}

int BitPeer_CloseConnection(BitPeerStruct *peer, const char *reason, int failure) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(reason);
  if (peer->State >= kBitPeerFailure) return 1;
  BitPeer_Log(peer, "Closing at [%s]", reason);
  BitPeer_HandOffRequests(peer);
  BitPeer_SetState(peer, failure ? kBitPeerFailure : kBitPeerClose);
  return 1;
}
