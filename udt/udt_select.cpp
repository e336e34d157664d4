// UDT select sets and the wait over them: a set holds up to 100 sockets with a ready mark
// each; a wait marks the readers and writers that would not block and returns their count.
#include "udt/udt.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <initializer_list>

#include "platform/clock.h"
#include "runtime/thread.h"
#include "udt/ackwindow.h"
#include "udt/channel.h"
#include "udt/condvar.h"
#include "udt/congestion_control.h"
#include "udt/hash.h"
#include "udt/losslist.h"
#include "udt/packet.h"
#include "udt/peer_history.h"
#include "udt/rcvbuf.h"
#include "udt/reqqueue.h"
#include "udt/seqno.h"
#include "udt/sndbuf.h"
#include "udt/tls.h"
#include "udt/udtsem.h"
#include "udt/window.h"

// ---- select sets and waiting ----------------------------------------------------------------

int UDTSelect_GetMaxSize(echandle set, uint32_t *capacity) {
  // The capacity is one constant for all sets, so the converted handle goes unused.
  UDTSelect_FromHandle(set);
  CORE_CHECK_POINTER(capacity);
  *capacity = kUDTSelectSize;
  return 1;
}

int UDTSelect_Copy(echandle destination, echandle source) {
  UDTSelectStruct *d = UDTSelect_FromHandle(destination);
  UDTSelectStruct *s = UDTSelect_FromHandle(source);
  d->Count = s->Count;
  // Copies the ready marks and the unused slots too; whatever the destination held is replaced.
  memcpy(d->Members, s->Members, sizeof(d->Members));
  return 1;
}

int UDTSelect_Clear(echandle set) {
  UDTSelectStruct *s = UDTSelect_FromHandle(set);
  memset(s->Members, 0, sizeof(s->Members));
  s->Count = 0;
  return 1;
}

int UDTSelect_Add(echandle set, echandle socket) {
  UDTSelectStruct *s = UDTSelect_FromHandle(set);
  // A full set refuses the socket with 0. Duplicates are not looked for: a socket added twice
  // takes two slots and counts twice when ready, while removal takes out the first entry alone.
  if (s->Count >= kUDTSelectSize) return 0;
  s->Members[s->Count++] = {0, socket};
  return 1;
}

int UDTSelect_Remove(echandle set, echandle socket) {
  UDTSelectStruct *s = UDTSelect_FromHandle(set);
  for (int i = 0; i < s->Count; i++) {
    if (s->Members[i].Socket != socket) continue;
    // Closes the gap and keeps the order. With Count 5 and i 1, three entries move from slots 2 to
    // 4 down to 1 to 3, and slot 4 is cleared. For the last entry nothing moves.
    memmove(&s->Members[i], &s->Members[i + 1], sizeof(UDTSelectMember) * static_cast<size_t>(s->Count - i - 1));
    s->Count--;
    s->Members[s->Count] = {};
    return 1;
  }
  return 0;
}

// Returns the mark left by a wait, without looking at the socket's present state. A socket that is
// not in the set gives 0, the same as one that is not ready.
int UDTSelect_IsSet(echandle set, echandle socket) {
  UDTSelectStruct *s = UDTSelect_FromHandle(set);
  for (int i = 0; i < s->Count; i++) {
    if (s->Members[i].Socket == socket) return static_cast<int>(s->Members[i].Ready);
  }
  return 0;
}

int UDTSelect_Create(echandle *set) {
  CORE_CHECK_POINTER(set);
  UDTSelectStruct *s = MEMORY_NEW(UDTSelectStruct);
  s->ClassCheck = kUDTSelectTag;
  *set = reinterpret_cast<echandle>(s);
  return 1;
}

int UDTSelect_Destroy(echandle *set) {
  CORE_CHECK_POINTER(set);
  UDTSelectStruct *s = UDTSelect_FromHandle(*set);
  s->ClassCheck = nullptr;
  MEMORY_DELETE(s);
  *set = 0;
  return 1;
}

// A connected socket blocks while its receive buffer is empty, a listening one while no connection
// waits in its accept table. Other states count as ready, so a wait does not hang on a socket that
// has left them.
static bool WouldBlockReader(UDTSocketStruct *s) {
  UDTSocket_Lock(s);
  bool blocks = false;
  if (s->State == kUDTConnected) {
    int count;
    RecvBuffer_GetDataCount(s->RecvBuffer, &count);
    blocks = count == 0;
  } else if (s->State == kUDTListening) {
    blocks = s->AcceptTable->Count == 0;
  }
  UDTSocket_Unlock(s);
  return blocks;
}

// A socket still connecting blocks, and a connected one blocks when its send buffer has no free
// space. In other states, listening among them, the writer counts as ready.
static bool WouldBlockWriter(UDTSocketStruct *s) {
  UDTSocket_Lock(s);
  bool blocks = false;
  if (s->State == kUDTConnecting) {
    blocks = true;
  } else if (s->State == kUDTConnected) {
    int space;
    SendBuffer_GetFreeSpace(s->SendBuffer, &space);
    blocks = space == 0;
  }
  UDTSocket_Unlock(s);
  return blocks;
}

// Counts ready entries, not distinct sockets: one that is ready in both the read and the write set
// adds 2 to the total. A null set adds 0, which lets a caller wait on one set alone.
static uint32_t MarkReady(UDTSelectStruct *set, bool reader) {
  uint32_t count = 0;
  if (set == nullptr) return 0;
  for (int i = 0; i < set->Count; i++) {
    UDTSocketStruct *s = UDTSocket_FromHandle(set->Members[i].Socket);
    if (reader ? !WouldBlockReader(s) : !WouldBlockWriter(s)) {
      // Marks are set here and not taken back, so an earlier wait's mark stays until the entry is
      // removed or the set is cleared or copied over.
      set->Members[i].Ready = 1;
      count++;
    }
  }
  return count;
}

int UDTSocket_Wait(echandle readSet, echandle writeSet, echandle exceptSet, int32_t *cancel, uint32_t ms,
                   uint32_t *ready) {
  CORE_CHECK_POINTER(cancel);
  CORE_CHECK_POINTER(ready);
  UDTSelectStruct *r = readSet != 0 ? UDTSelect_FromHandle(readSet) : nullptr;
  UDTSelectStruct *w = writeSet != 0 ? UDTSelect_FromHandle(writeSet) : nullptr;
  int members = (r != nullptr ? r->Count : 0) + (w != nullptr ? w->Count : 0);
  // An except set is not supported, and a wait with no members is refused at once, since nothing
  // could ever end it but the timeout.
  if (exceptSet != 0 || members == 0) return UDTSocket_Finish(kWsaInvalid);
  int32_t timeout = static_cast<int32_t>(ms);
  // Milliseconds become seconds on the precise clock: 250 gives a deadline 0.25 s from now.
  double deadline = timeout >= 0 ? Time_GetPreciseSeconds() + timeout * 0.001 : 0;
  for (;;) {
    // Both sets are scanned on each pass, so writers get their marks even when a reader is already
    // ready.
    uint32_t count = MarkReady(r, true) + MarkReady(w, false);
    if (count > 0) {
      *ready = count;
      return UDTSocket_Finish(kUDTOk);
    }
    // A zero-timeout poll ends here without yielding: the engine polls every pass.
    if (timeout == 0) {
      *ready = 0;
      return UDTSocket_Finish(kWsaWouldBlock);
    }
    // Sockets are polled, not signalled: with a positive timeout each pass sleeps about 1 ms, so
    // readiness is noticed with roughly that delay.
    Platform_Sleep(timeout > 0 ? 1 : 0);
    if (Time_GetPreciseSeconds() >= deadline) {
      *ready = 0;
      return UDTSocket_Finish(kWsaWouldBlock);
    }
  }
}
