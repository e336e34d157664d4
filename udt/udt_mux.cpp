// The UDT multiplexer: one UDP port, its channel, its sockets by id, its timer list and its
// worker thread, which receives every datagram and routes it to a socket, runs due timers one
// per round and answers the callers' requests from a 16-slot queue. A detached multiplexer
// has no worker: UDTSocket_RunDetachedRound drives it (tests and fuzz targets).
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

// ---- multiplexer: timers, registration, requests --------------------------------------------

void UDTMux_UnlinkTimer(UDTMuxStruct *mux, UDTTimerStruct *t) {
  // The Linked flag decides membership, not the pointers: a lone timer in the list has Prev and
  // Next both null, just like an unlinked one. A second unlink is therefore harmless.
  if (!t->Linked) return;
  if (t->Prev != nullptr) {
    t->Prev->Next = t->Next;
  } else {
    mux->TimerHead = t->Next;
  }
  if (t->Next != nullptr) {
    t->Next->Prev = t->Prev;
  } else {
    mux->TimerTail = t->Prev;
  }
  t->Prev = t->Next = nullptr;
  t->Linked = 0;
}

// Keeps the list sorted by Due, earliest at the head, which is why UDTMux_RunTimers can look at
// the head alone. Scheduling a timer that is already linked moves it: with 3, 5 and 8 in the list,
// a timer moved to 5 lands after the existing 5 and before the 8.
void UDTMux_ScheduleTimer(UDTMuxStruct *mux, UDTTimerStruct *timer, double due) {
  if (timer->Linked && timer->Due == due) return;
  // Unlinking comes before the search, or the walk could stop at the timer itself and link it to
  // itself.
  UDTMux_UnlinkTimer(mux, timer);
  timer->Due = due;
  // Passing over equal due times makes timers with the same Due fire in the order they were
  // scheduled. If the walk runs off the end, after is null and the timer becomes the new tail.
  UDTTimerStruct *after = mux->TimerHead;
  while (after != nullptr && after->Due <= due) after = after->Next;
  timer->Linked = 1;
  timer->Next = after;
  if (after != nullptr) {
    timer->Prev = after->Prev;
    after->Prev = timer;
  } else {
    timer->Prev = mux->TimerTail;
    mux->TimerTail = timer;
  }
  if (timer->Prev != nullptr) {
    timer->Prev->Next = timer;
  } else {
    mux->TimerHead = timer;
  }
}

void UDTMux_RegisterSocket(UDTMuxStruct *mux, UDTSocketStruct *s) { Hash_Insert(mux->Sockets, s->SocketId, s); }

// The timers have to leave the list along with the socket: UDTMux_RunTimers follows t->Socket
// without looking the id up, so a timer left behind would run on a socket that is no longer
// registered.
void UDTMux_UnregisterSocket(UDTMuxStruct *mux, UDTSocketStruct *s) {
  for (UDTTimerStruct &t : s->Timers) UDTMux_UnlinkTimer(mux, &t);
  Hash_Remove(mux->Sockets, s->SocketId);
}

// With wait set, returns the handler's result; without it, returns 0 before the request has been
// handled. An awaited request must not come from the worker thread itself, since the worker is the
// one that would answer it.
int32_t UDTMux_PostRequest(UDTMuxStruct *mux, int32_t type, UDTSocketStruct *s, int wait) {
  UDTRequest r = {};
  int32_t result = 0;
  r.Type = type;
  r.Socket = s;
  // The id is taken now, while the socket is known to exist, so that a wake handled later can look
  // it up without reading through the pointer. A stop request has no socket and carries 0.
  r.SocketId = s != nullptr ? s->SocketId : 0;
  if (mux->Detached) {
    // Awaited requests are posted without a socket mutex held and run here at once; the
    // others wait for the next round, as on a worker.
    if (wait) return UDTMux_HandleRequest(mux, r);
    ReqQueue_Put(mux->Queue, 0, &r);
    return 0;
  }
  if (wait) {
    Semaphore_Create(&r.Done);
    r.ResultOut = &result;
  }
  ReqQueue_Put(mux->Queue, 1, &r);
  if (wait) {
    // Done and result belong to this call, and the worker writes through ResultOut, so the call
    // cannot return before the post arrives. That is why the wait has no time limit.
    Semaphore_TimedWait(r.Done, kSemaphoreInfinite);
    Semaphore_Delete(&r.Done);
  }
  return result;
}

// ---- multiplexer: worker thread -------------------------------------------------------------

int32_t UDTMux_HandleRequest(UDTMuxStruct *mux, const UDTRequest &r) {
  switch (r.Type) {
    case kUDTRequestSetListener:
      // One listener per multiplexer: setting a socket while one is present is refused with 0. A
      // null socket clears the listener and succeeds even if there was none.
      if (mux->Listener != nullptr && r.Socket != nullptr) return 0;
      mux->Listener = r.Socket;
      return 1;
    case kUDTRequestRegister:
      UDTMux_RegisterSocket(mux, r.Socket);
      UDTEngine_RunTimer(r.Socket, kUDTTimerSnd, Time_GetPreciseSeconds());
      return 1;
    case kUDTRequestUnregister:
      UDTMux_UnregisterSocket(mux, r.Socket);
      return 1;
    case kUDTRequestWake: {
      // The socket may have been unregistered since the request was posted.
      void *found;
      // The pointer is compared before it is used. If the id is gone, or now belongs to another
      // socket, the wake is dropped and still counts as handled.
      if (Hash_Lookup(mux->Sockets, r.SocketId, &found) && found == r.Socket) {
        UDTEngine_RunTimer(r.Socket, kUDTTimerSnd, Time_GetPreciseSeconds());
      }
      return 1;
    }
    default:
      return 0;
  }
}

// Fires at most one due timer; returns the receive wait in milliseconds.
int UDTMux_RunTimers(UDTMuxStruct *mux) {
  UDTTimerStruct *t = mux->TimerHead;
  // Even with no timers the wait is 1 ms, not endless, because the worker has to come back to look
  // at its request queue.
  if (t == nullptr) return 1;
  double now = Time_GetPreciseSeconds();
  if (t->Due <= now) {
    // The timer is taken off first so that it can be scheduled again while it runs. Were it still
    // linked, scheduling it with an unchanged Due would return early and the unlink would then
    // lose it.
    UDTMux_UnlinkTimer(mux, t);
    UDTEngine_RunTimer(t->Socket, t->Type, now);
    return 0;
  }
  // The wait is capped at 1 ms and drops to 0 for anything shorter, so a timer is not overslept:
  // due in 5 ms gives 1, due in 0.4 ms gives 0 and the worker polls until it is due.
  double ms = (t->Due - now) * 1000;
  return ms >= 1 ? 1 : 0;
}

void UDTMux_DispatchDatagram(UDTMuxStruct *mux, const HostEntryStruct &from) {
  PacketStruct *p = mux->RecvPacket;
  // The fourth word of the packet holds the destination socket id. Id 0 names no socket and goes
  // to the listener; datagrams for an unknown id, or for a missing listener, are dropped.
  int32_t id = static_cast<int32_t>(Packet_Words(p)[3]);
  UDTSocketStruct *s = nullptr;
  if (id == 0) {
    s = mux->Listener;
  } else {
    void *found;
    if (Hash_Lookup(mux->Sockets, id, &found)) s = static_cast<UDTSocketStruct *>(found);
  }
  if (s == nullptr) return;
  UDTSocket_Lock(s);
  // Ids are easy to guess: a connection takes datagrams only from its own peer.
  if (id != 0 && !UDTAddress_IsSame(s->PeerAddress, from)) {
    UDTSocket_Unlock(s);
    return;
  }
  // Both snapshots are taken under the same lock as the handling, so their difference is the
  // effect of this one packet. The waiters are woken from that difference after the unlock.
  UDTSnapshot before = UDTSocket_TakeSnapshot(s);
  int kept = UDTEngine_HandlePacket(s, &mux->RecvPacket, from);
  UDTSnapshot after = UDTSocket_TakeSnapshot(s);
  UDTSocket_Unlock(s);
  UDTSocket_WakeWaiters(s, before, after);
  // A handler that keeps the packet leaves RecvPacket null, and the next receive needs a new one
  // of full payload size. Otherwise the same packet is used again.
  if (kept && mux->RecvPacket == nullptr) {
    Packet_Create(&mux->RecvPacket);
    Packet_SetPayloadSize(mux->RecvPacket, mux->PayloadSize);
  }
}

static uint32_t UDTMux_WorkerThread(void *parameter) {
  UDTMuxStruct *mux = static_cast<UDTMuxStruct *>(parameter);
  for (;;) {
    UDTRequest r;
    // Each pass takes at most one request and fires at most one timer before it turns to the
    // datagrams.
    if (ReqQueue_Get(mux->Queue, 0, &r)) {
      if (r.Type == kUDTRequestStop) break;
      int32_t result = UDTMux_HandleRequest(mux, r);
      // Done is set for awaited requests alone. The result has to be stored before the post,
      // because the poster may return at once and its variables are then gone.
      if (r.Done != nullptr) {
        *r.ResultOut = result;
        Semaphore_PostMultiple(r.Done, 1);
      }
    }
    int wait = UDTMux_RunTimers(mux);
    HostEntryStruct from;
    // The first receive alone may wait; the datagrams already queued behind it are then drained
    // without waiting.
    while (Channel_Receive(mux->Channel, &from, mux->RecvPacket, wait)) {
      UDTMux_DispatchDatagram(mux, from);
      wait = 0;
    }
  }
  return 0;
}

// The new multiplexer starts with one reference, held by the caller. On failure it returns null
// and leaves the channel alone, so the caller still has to destroy it.
static UDTMuxStruct *UDTMux_Create(ChannelStruct *channel, int32_t payloadSize, uint32_t reusable, uint32_t detached) {
  UDTMuxStruct *mux = MEMORY_NEW(UDTMuxStruct);
  mux->References = 1;
  mux->PayloadSize = payloadSize;
  mux->Reusable = reusable;
  mux->Detached = detached;
  mux->Channel = channel;
  Packet_Create(&mux->RecvPacket);
  Packet_SetPayloadSize(mux->RecvPacket, payloadSize);
  Hash_Create(&mux->Sockets);
  Hash_SetPrime(mux->Sockets, kUDTSocketBuckets);
  Event_Create(&mux->StopEvent);
  Event_Set(mux->StopEvent, 0);
  ReqQueue_Create(&mux->Queue);
  ReqQueue_Open(mux->Queue, kUDTQueueSlots, static_cast<int>(sizeof(UDTRequest)));
  // The thread starts last, since it uses the queue, the packet and the socket table from its
  // first pass.
  if (!detached && !Thread_Create(&mux->Thread, mux, UDTMux_WorkerThread)) {
    Core_Print("UDT: cannot start the worker thread of a multiplexer\n");
    Event_Destroy(&mux->StopEvent);
    Hash_Destroy(&mux->Sockets);
    Packet_Destroy(&mux->RecvPacket);
    ReqQueue_Destroy(&mux->Queue);
    MEMORY_DELETE(mux);
    return nullptr;
  }
  return mux;
}

static UDTMuxStruct *UDTMux_FindByPort(int32_t payloadSize, const HostEntryStruct *address) {
  // Compares the port and the payload size, not the host address. With no address, or port 0, the
  // oldest reusable multiplexer of that payload size will do.
  for (UDTMuxStruct *m = gUDT->First; m != nullptr; m = m->Next) {
    if (m->PayloadSize != payloadSize || !m->Reusable) continue;
    if (address != nullptr && address->Port != 0) {
      HostEntryStruct local = {};
      if (!Channel_GetLocalAddress(m->Channel, &local) || local.Port != address->Port) continue;
    }
    return m;
  }
  return nullptr;
}

// Called holding the library's multiplexer mutex. A detached multiplexer is never shared, and
// without an address its UDP socket stays closed (nothing goes out).
UDTMuxStruct *UDTMux_Open(int32_t payloadSize, const HostEntryStruct *address, uint32_t reuse, uint32_t detached,
                          int32_t *error) {
  if (reuse && !detached) {
    UDTMuxStruct *m = UDTMux_FindByPort(payloadSize, address);
    if (m != nullptr) {
      // Sharing adds a reference, and each reference needs its own release.
      m->References++;
      *error = 0;
      return m;
    }
  }
  ChannelStruct *channel;
  Channel_Create(&channel);
  if ((!detached || address != nullptr) && !Channel_Open(channel, address, error)) {
    Core_Print("UDT: cannot open the UDP socket (error %d)\n", *error);
    Channel_Destroy(&channel);
    return nullptr;
  }
  // A detached multiplexer is stored as not reusable, which is what makes UDTMux_FindByPort pass
  // over it.
  UDTMuxStruct *mux = UDTMux_Create(channel, payloadSize, detached ? 0 : reuse, detached);
  if (mux == nullptr) {
    Channel_Destroy(&channel);
    *error = kWsaNoBuffers;
    return nullptr;
  }
  mux->Prev = gUDT->Last;
  if (gUDT->Last != nullptr) {
    gUDT->Last->Next = mux;
  } else {
    gUDT->First = mux;
  }
  gUDT->Last = mux;
  *error = 0;
  return mux;
}

// The last reference tears the multiplexer down. The mutex is held to the end, so UDTMux_Open,
// whose caller holds it too, cannot pick up one that is being dismantled. Work done on the worker
// must therefore not take this mutex, or the join below would not end.
static void UDTMux_Release(UDTMuxStruct *mux) {
  UDTMutex_Lock(gUDT->MuxMutex);
  if (--mux->References > 0) {
    UDTMutex_Unlock(gUDT->MuxMutex);
    return;
  }
  if (mux->Prev != nullptr) {
    mux->Prev->Next = mux->Next;
  } else {
    gUDT->First = mux->Next;
  }
  if (mux->Next != nullptr) {
    mux->Next->Prev = mux->Prev;
  } else {
    gUDT->Last = mux->Prev;
  }
  // The worker has to be gone before anything is freed, because it uses the queue, channel, packet
  // and table until it sees the stop request.
  if (!mux->Detached) {
    UDTMux_PostRequest(mux, kUDTRequestStop, nullptr, 0);
    Thread_Wait(mux->Thread, kThreadInfinite);
    Thread_CloseHandle(&mux->Thread);
  }
  Event_Set(mux->StopEvent, 1);
  Event_Destroy(&mux->StopEvent);
  Hash_Destroy(&mux->Sockets);
  if (mux->RecvPacket != nullptr) Packet_Destroy(&mux->RecvPacket);
  ReqQueue_Destroy(&mux->Queue);
  Channel_Destroy(&mux->Channel);
  MEMORY_DELETE(mux);
  UDTMutex_Unlock(gUDT->MuxMutex);
}

void UDTMux_Drop(UDTSocketStruct *s) {
  // Clearing Mux below makes a second drop do nothing, so a socket gives back its reference once.
  if (s->Mux == nullptr) return;
  UDTMux_Release(s->Mux);
  s->Mux = nullptr;
}
