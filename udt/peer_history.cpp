// Peer history: a list with the most recently stored peer first, at most 1024 entries.
#include "udt/peer_history.h"

#include "runtime/core.h"
#include "udt/condvar.h"

// Shares measured values between connections through one global list guarded by a mutex. An update
// puts its peer at the head, so the tail is the peer updated longest ago and the one to drop when
// the list is full; a lookup does not change the order. The global pointer itself is read and set
// outside the mutex, so PeerHistory_Init has to finish before other threads use the list, and they
// must be done before PeerHistory_Exit.
struct PeerHistoryState {
  UDTMutexStruct *Mutex;
  int32_t Count;
  PeerHistoryEntry *First;
};

static PeerHistoryState *gPeerHistory = nullptr;

int PeerHistory_Init() {
  if (gPeerHistory != nullptr) return 1;
  PeerHistoryState *h = MEMORY_NEW(PeerHistoryState);
  UDTMutex_Create(&h->Mutex);
  gPeerHistory = h;
  return 1;
}

int PeerHistory_Exit() {
  PeerHistoryState *h = gPeerHistory;
  if (h == nullptr) return 1;
  gPeerHistory = nullptr;
  PeerHistoryEntry *e = h->First;
  while (e != nullptr) {
    PeerHistoryEntry *next = e->Next;
    MEMORY_DELETE(e);
    e = next;
  }
  UDTMutex_Destroy(&h->Mutex);
  MEMORY_DELETE(h);
  return 1;
}

int PeerHistory_Lookup(uint32_t address, double *rtt, int32_t *bandwidth) {
  PeerHistoryState *h = gPeerHistory;
  if (h == nullptr) return 0;
  int found = 0;
  UDTMutex_Lock(h->Mutex);
  for (PeerHistoryEntry *e = h->First; e != nullptr; e = e->Next) {
    if (e->Address == address) {
      *rtt = e->Rtt;
      *bandwidth = e->Bandwidth;
      found = 1;
      break;
    }
  }
  UDTMutex_Unlock(h->Mutex);
  return found;
}

int PeerHistory_Update(uint32_t address, double rtt, int32_t bandwidth) {
  PeerHistoryState *h = gPeerHistory;
  if (h == nullptr) return 0;
  UDTMutex_Lock(h->Mutex);
  PeerHistoryEntry *prev = nullptr, *e = h->First;
  while (e != nullptr && e->Address != address) {
    prev = e;
    e = e->Next;
  }
  if (e != nullptr) {
    // A null prev means that the peer is already at the head. Otherwise it moves there: updating C
    // in A, B, C gives C, A, B.
    if (prev != nullptr) {
      prev->Next = e->Next;
      e->Next = h->First;
      h->First = e;
    }
  } else {
    e = MEMORY_NEW(PeerHistoryEntry);
    e->Address = address;
    e->Next = h->First;
    h->First = e;
    h->Count++;
  }
  e->Rtt = rtt;
  e->Bandwidth = bandwidth;
  // Each call adds at most one entry, so removing one restores the limit: the 1025th peer pushes
  // out the last. The walk stops at the entry before the tail, and the new peer at the head is not
  // the one removed.
  if (h->Count > kPeerHistoryLimit) {
    PeerHistoryEntry *p = h->First;
    while (p->Next->Next != nullptr) p = p->Next;
    MEMORY_DELETE(p->Next);
    h->Count--;
  }
  UDTMutex_Unlock(h->Mutex);
  return 1;
}
