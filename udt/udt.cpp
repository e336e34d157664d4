// The UDT library. A socket is served by the multiplexer of its local UDP port: the mux's
// worker thread receives every datagram, routes it by destination socket id (0: the
// listener), runs the sockets' timers one per round and answers callers' requests from a
// 16-slot queue. Read, Write, Connect, Accept and Close run on callers' threads. Every field
// of a socket is guarded by its mutex; waiters sleep on its two conditions and are woken
// from before/after snapshots of what would block them.
//
// Lock order: a socket's mutex, then the library's multiplexer mutex or the id mutex; the
// worker locks one socket at a time and never waits for a caller.
//
// This file is the socket interface: library start and stop, records, the slots callers use,
// errors and the "UDT" row of the transport interface. The multiplexer (udt_mux.cpp), the
// protocol engine (udt_engine.cpp), select sets (udt_select.cpp) and statistics
// (udt_stats.cpp) stand beside it.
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

// Takes each socket through its states: created, opened, bound, then either listening or
// connecting and connected, and back to created on close. A call locks the socket, checks the
// state, and then acts, refuses or sleeps on a condition and checks again. Work that belongs to
// the worker is posted as a request, and the socket mutex is released first when the caller waits
// for the answer. The shared record in gUDT holds the multiplexer and id mutexes, the id counter
// and the per-thread error slot, so it must exist before a socket is created.
UDTLibrary *gUDT = nullptr;

// ---- helpers --------------------------------------------------------------------------------

UDTSocketStruct *UDTSocket_FromHandle(echandle handle) {
  UDTSocketStruct *s = reinterpret_cast<UDTSocketStruct *>(handle);
  // A handle is the record's own address, so the tag is what tells a socket from a select set.
  // Destroy clears the tag before it frees the record.
  CORE_CHECK_HANDLE(s, kUDTSocketTag);
  return s;
}

UDTSelectStruct *UDTSelect_FromHandle(echandle handle) {
  UDTSelectStruct *s = reinterpret_cast<UDTSelectStruct *>(handle);
  CORE_CHECK_HANDLE(s, kUDTSelectTag);
  return s;
}

static echandle UDTSocket_ToHandle(UDTSocketStruct *s) { return reinterpret_cast<echandle>(s); }

void UDTSocket_Lock(UDTSocketStruct *s) { UDTMutex_Lock(s->Mutex); }
void UDTSocket_Unlock(UDTSocketStruct *s) { UDTMutex_Unlock(s->Mutex); }

void UDTSocket_SetLastError(int32_t code) {
  // The code passes through uint32_t so that a negative one is not sign-extended in the wider
  // slot; GetLastError reverses the casts. Without a library there is no slot, and the code is
  // dropped.
  if (gUDT != nullptr) Tls_SetValue(gUDT->LastError, static_cast<uintptr_t>(static_cast<uint32_t>(code)));
}

int UDTSocket_Finish(int32_t code) {
  // Success is stored as well, so the slot describes the thread's latest call and not its latest
  // failure.
  UDTSocket_SetLastError(code);
  return code == kUDTOk ? 1 : 0;
}

// Read, Write, Accept and Connect also succeed with would-block.
static int UDTSocket_FinishMayBlock(int32_t code) {
  // A caller that gets 1 with nothing transferred, accepted or connected must read the last error
  // to tell would-block from plain success.
  UDTSocket_SetLastError(code);
  return code == kUDTOk || code == kWsaWouldBlock ? 1 : 0;
}

uint32_t UDTAddress_Word(const IPv4Address &a) {
  uint32_t v;
  // The bytes keep their memory order, so the word serves for equality and as a key, but its
  // numeric order depends on the platform.
  memcpy(&v, a.Bytes, 4);
  return v;
}

bool UDTAddress_IsSame(const HostEntryStruct &a, const HostEntryStruct &b) {
  return UDTAddress_Word(a.Address) == UDTAddress_Word(b.Address) && a.Port == b.Port;
}

// ---- blocked-state snapshots ----------------------------------------------------------------

UDTSnapshot UDTSocket_TakeSnapshot(UDTSocketStruct *s) {
  // Each flag means that a caller of that kind would have to sleep in the present state. The
  // socket mutex must be held, since the state and both buffers are read together.
  UDTSnapshot n = {};
  if (s->State == kUDTConnected) {
    // These are the conditions under which Write sleeps: a non-blocking socket or a zero timeout
    // returns would-block instead, so there is nobody to wake.
    if (s->SendBuffer != nullptr && s->Blocking == 1 && s->WriteTimeout != 0) {
      int space;
      SendBuffer_GetFreeSpace(s->SendBuffer, &space);
      n.Write = space == 0;
    }
    if (s->RecvBuffer != nullptr && s->Blocking == 1 && s->ReadTimeout != 0) {
      int count;
      RecvBuffer_GetDataCount(s->RecvBuffer, &count);
      n.Read = count == 0;
    }
  }
  // Leaving the connecting state in either direction, to connected or to failed, clears this flag
  // and so wakes the caller in Connect.
  n.Connect = s->State == kUDTConnecting && s->Blocking == 1;
  n.Accept = s->State == kUDTListening && s->AcceptTable != nullptr && s->AcceptTable->Count == 0 && s->Blocking == 1;
  // A closing socket lingers until its unacknowledged bytes are gone, so the last acknowledgement
  // turns this flag off.
  if (s->State == kUDTClosing && s->SendBuffer != nullptr) {
    int pending;
    SendBuffer_GetPendingCount(s->SendBuffer, &pending);
    n.Linger = pending > 0;
  }
  return n;
}

// Called after the socket mutex is released.
void UDTSocket_WakeWaiters(UDTSocketStruct *s, const UDTSnapshot &before, const UDTSnapshot &after) {
  // Only a change from blocked to unblocked signals. If the receive buffer goes from 0 to 500
  // bytes, Read goes from true to false and ConditionB is signalled; from 500 to 900 it was false
  // already and nothing happens. Writers and connecting callers sleep on ConditionA; readers,
  // accepting callers and a lingering close sleep on ConditionB.
  if ((before.Write && !after.Write) || (before.Connect && !after.Connect)) CondVar_Signal(s->ConditionA, 1);
  if ((before.Read && !after.Read) || (before.Accept && !after.Accept) || (before.Linger && !after.Linger)) {
    CondVar_Signal(s->ConditionB, 1);
  }
}

// ---- library start and stop -----------------------------------------------------------------

static void RegisterTransportRow();

int UDTSocket_Init() {
  CORE_VERIFY(gUDT == nullptr, "Do not call UDTSocket_Init() more then once\n");
  Socket_Init();
  UDTLibrary *u = MEMORY_NEW(UDTLibrary);
  PeerHistory_Init();
  UDTMutex_Create(&u->MuxMutex);
  UDTMutex_Create(&u->IdMutex);
  Tls_Create(&u->LastError);
  UDTRandom_Seed(static_cast<uint32_t>(std::time(nullptr)));
  // The generator returns at most 32767, so the counter starts between 1 and 1073709057, in steps
  // of 32768.
  u->IdCounter = 1 + 32768 * UDTRandom_Next();
  // The record is published only once its mutexes, error slot and counter are ready, because the
  // helpers reach them through gUDT.
  gUDT = u;
  RegisterTransportRow();
  return 1;
}

int UDTSocket_Remove() {
  CORE_VERIFY(gUDT != nullptr, "Do not call UDTSocket_Remove() if you have not called UDTSocket_Init()\n");
  // Sockets use the mutexes and the error slot freed below, so none may be left.
  CORE_VERIFY(gUDT->First == nullptr, "Delete all sockets before finalizing library\n");
  Transport_UnregisterRow(kTransportUDT);
  UDTLibrary *u = gUDT;
  // Clearing the pointer before the slot is destroyed makes SetLastError and GetLastError skip it
  // from here on.
  gUDT = nullptr;
  Tls_Destroy(&u->LastError);
  UDTMutex_Destroy(&u->MuxMutex);
  UDTMutex_Destroy(&u->IdMutex);
  PeerHistory_Exit();
  MEMORY_DELETE(u);
  Socket_Exit();
  return 1;
}

static int32_t NextSocketId() {
  UDTMutex_Lock(gUDT->IdMutex);
  // Ids count downwards. A counter that started at 1 drops to 0 here, is set back to 0x40000000,
  // and the id handed out is 0x3FFFFFFF.
  int32_t id = --gUDT->IdCounter;
  // 0 addresses a listener on the wire; ids stay positive.
  if (id <= 0) {
    gUDT->IdCounter = 0x40000000;
    id = --gUDT->IdCounter;
  }
  UDTMutex_Unlock(gUDT->IdMutex);
  return id;
}

int UDTSocket_GetChannelSocket(echandle socket, SocketStruct **udpSocket) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(udpSocket);
  *udpSocket = nullptr;
  // The UDP socket is handed out only while the UDT socket is bound or listening; in other states
  // the result is 0 and the pointer stays null.
  if ((s->State != kUDTBound && s->State != kUDTListening) || s->Mux == nullptr || s->Mux->Channel == nullptr) return 0;
  return Channel_GetSocket(s->Mux->Channel, udpSocket);
}

// ---- records --------------------------------------------------------------------------------

int UDTSocket_CreateRecord(UDTSocketStruct **socket) {
  UDTSocketStruct *s = MEMORY_NEW(UDTSocketStruct);
  s->ClassCheck = kUDTSocketTag;
  s->SocketId = NextSocketId();
  s->PeerAddress.Address.Bytes[3] = 1;
  s->PeerAddress.Port = 0;
  s->State = kUDTCreated;
  s->MSS = 1500;
  // The payload is what remains of the MSS after the header overhead, so the two must change
  // together.
  s->PayloadSize = s->MSS - kUDTHeaderOverhead;
  s->Blocking = 1;
  // This size and RecvBufferSize count packets, while SendBufferLimit counts bytes.
  s->FlightFlagSize = 25600;
  s->SendBufferLimit = 1000000;
  s->RecvBufferSize = 25600;
  // Negative means the wait is passed no time limit of its own, the same -1 that Connect and
  // Accept use; zero makes the call return would-block instead of sleeping.
  s->WriteTimeout = -1;
  s->ReadTimeout = -1;
  s->ReuseAddress = 1;
  s->Backlog = 10;
  s->BandwidthEstimate = 1;
  s->Rtt = 0.1;
  s->RttVariance = 0.05;
  s->ConnectTimeout = 30.0;
  s->ConnectRetry = 1.0;
  // The mutex and the conditions live as long as the record, not just while it is open, so a
  // closed socket can still be locked, queried and opened again.
  UDTMutex_Create(&s->Mutex);
  CondVar_Create(&s->ConditionA);
  CondVar_Create(&s->ConditionB);
  *socket = s;
  return 1;
}

void UDTSocket_OpenRecord(UDTSocketStruct *s) {
  s->ExpCount = 1;
  s->LastResponseTime = Time_GetPreciseSeconds();
  s->StatisticsStart = Time_GetSeconds();
  s->LastAckTime = 0;
  s->BandwidthEstimate = 1;
  s->AckSeqNo = 0;
  s->LightAckCount = 0;
  // Each timer is reset and given its index as type and a pointer back to its socket, so an
  // earlier use of the record leaves nothing behind in them.
  for (int i = 0; i < 4; i++) {
    s->Timers[i] = {};
    s->Timers[i].Type = i;
    s->Timers[i].Socket = s;
  }
  s->State = kUDTOpened;
}

int UDTSocket_Create(echandle *socket) {
  CORE_CHECK_POINTER(socket);
  UDTSocketStruct *s;
  UDTSocket_CreateRecord(&s);
  *socket = UDTSocket_ToHandle(s);
  return UDTSocket_Finish(kUDTOk);
}

int UDTSocket_Destroy(echandle *socket) {
  CORE_CHECK_POINTER(socket);
  UDTSocketStruct *s = UDTSocket_FromHandle(*socket);
  // Close comes first because it needs the mutex, the conditions and the multiplexer, and because
  // it takes a connected socket away from the worker before the memory goes. Its result is not
  // passed on: Destroy reports success whatever state the socket was in.
  UDTSocket_Close(*socket);
  if (s->Handshake != nullptr) Packet_Destroy(&s->Handshake);
  if (s->Control != nullptr) Packet_Destroy(&s->Control);
  UDTEngine_FreeConnection(s);
  UDTMutex_Destroy(&s->Mutex);
  CondVar_Destroy(&s->ConditionA);
  CondVar_Destroy(&s->ConditionB);
  // The tag is cleared before the memory is released, as the handle check relies on it.
  s->ClassCheck = nullptr;
  MEMORY_DELETE(s);
  *socket = 0;
  return UDTSocket_Finish(kUDTOk);
}

// ---- slots: open, bind, connect, listen, accept ---------------------------------------------

int UDTSocket_Open(echandle socket, uint32_t) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  UDTSocket_Lock(s);
  int32_t code = kWsaInvalid;
  // Close returns a socket to the created state, so the same record can be opened again; opening
  // one that is already open is refused.
  if (s->State == kUDTCreated) {
    UDTSocket_OpenRecord(s);
    code = kUDTOk;
  }
  UDTSocket_Unlock(s);
  return UDTSocket_Finish(code);
}

int UDTSocket_IsOpen(echandle socket) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  UDTSocket_Lock(s);
  // Bound, listening, connected and broken sockets all count as open; only a created or fully
  // closed one does not.
  int open = s->State != kUDTCreated;
  UDTSocket_Unlock(s);
  UDTSocket_SetLastError(kUDTOk);
  return open;
}

int UDTSocket_IsIncoming(echandle socket) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  UDTSocket_SetLastError(kUDTOk);
  return s->Incoming ? 1 : 0;
}

static int32_t BindLocked(UDTSocketStruct *s, const HostEntryStruct *address, uint32_t detached = 0) {
  int32_t error = 0;
  // The caller already holds the socket mutex, which comes before the multiplexer mutex in the
  // lock order. A null address is passed on as it is, which is how Connect binds without a chosen
  // address.
  UDTMutex_Lock(gUDT->MuxMutex);
  UDTMuxStruct *mux = UDTMux_Open(s->PayloadSize, address, s->ReuseAddress, detached, &error);
  UDTMutex_Unlock(gUDT->MuxMutex);
  // On failure the state is left alone, so an opened socket can try another address. A failure
  // that came without a code is reported as invalid rather than as success.
  if (mux == nullptr) return error != 0 ? error : kWsaInvalid;
  s->Mux = mux;
  s->State = kUDTBound;
  return kUDTOk;
}

int UDTSocket_Bind(echandle socket, const IPv4Address *address, uint32_t port) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(address);
  UDTSocket_Lock(s);
  int32_t code = kWsaInvalid;
  // Only an opened socket can be bound, so a second Bind, or one after an implicit bind by
  // Connect, gets the invalid code.
  if (s->State == kUDTOpened) {
    HostEntryStruct entry = {};
    entry.Address = *address;
    entry.Port = port;
    code = BindLocked(s, &entry);
  }
  UDTSocket_Unlock(s);
  return UDTSocket_Finish(code);
}

static void SendConnectRequest(UDTSocketStruct *s, const IPv4Address *address, uint32_t port) {
  s->PeerAddress = {};
  s->PeerAddress.Address = *address;
  s->PeerAddress.Port = port;
  UDTRandom_Seed(static_cast<uint32_t>(Time_GetPreciseSeconds()));
  // Scales the 15-bit value over the sequence space: 0 gives 0, 1 gives 65535, and 32767 gives
  // 2147418111, which is still below the largest sequence number.
  s->ISN = static_cast<int32_t>(UDTRandom_Next() * 2147483647.0 / 32768.0);
  // A failed attempt puts the socket back to bound and keeps its packet, so a new attempt has to
  // free the old one first.
  if (s->Handshake != nullptr) Packet_Destroy(&s->Handshake);
  Packet_Create(&s->Handshake);
  Packet_SetPayloadSize(s->Handshake, kUDTHandshakeSize);
  Packet_SetControlType(s->Handshake, kUDTHandshake);
  Packet_SetSocketId(s->Handshake, 0);
  Packet_SetPayloadLength(s->Handshake, kUDTHandshakeSize);
  // The window offered to the peer is the smaller of the receive buffer and the flight size, both
  // in packets. The socket's own id goes along so that the peer can address its replies.
  UDTHandshake hs = {kUDTVersion, kUDTStream, s->ISN, s->MSS, std::min(s->RecvBufferSize, s->FlightFlagSize),
                     kUDTRequestConnect, s->SocketId};
  Packet_WriteHandshake(s->Handshake, hs);
  // The clock, the limits and the error are set afresh for each attempt, so nothing carries over
  // from a failed one.
  s->ConnectStart = Time_GetPreciseSeconds();
  s->ConnectTimeout = 30.0;
  s->ConnectRetry = 1.0;
  s->ConnectError = 0;
  s->State = kUDTConnecting;
  // The request is posted without waiting, so the mutex can stay held. The packet and the
  // connecting state are complete before the worker can lock the socket.
  UDTMux_PostRequest(s->Mux, kUDTRequestRegister, s, 0);
}

int UDTSocket_Connect(echandle socket, const IPv4Address *address, uint32_t port) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(address);
  UDTSocket_Lock(s);
  int32_t code = kUDTOk;
  // A socket that was opened but not bound gets its local port here. If that fails, the state
  // stays opened and the code goes to the caller.
  if (s->State == kUDTOpened) code = BindLocked(s, nullptr);
  if (code == kUDTOk && s->State == kUDTBound) {
    SendConnectRequest(s, address, port);
    // A non-blocking caller falls through with the state still connecting and gets would-block.
    // Calling Connect again later skips the request and reports how the attempt stands.
    if (s->Blocking == 1) {
      while (s->State == kUDTConnecting) CondVar_TimedWait(s->ConditionA, s->Mutex, -1);
    }
  }
  if (code == kUDTOk) {
    switch (s->State) {
      case kUDTConnected: code = kUDTOk; break;
      case kUDTConnectFailed:
        // The failure is reported once; going back to bound lets the next call start a new attempt
        // on the same port.
        s->State = kUDTBound;
        code = s->ConnectError;
        break;
      case kUDTConnecting: code = kWsaWouldBlock; break;
      default: code = kWsaInvalid; break;
    }
  }
  UDTSocket_Unlock(s);
  return UDTSocket_FinishMayBlock(code);
}

int UDTSocket_Listen(echandle socket) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  UDTSocket_Lock(s);
  int32_t code = kWsaNotSocket;
  if (s->State == kUDTListening) {
    code = kUDTOk;
  } else if (s->State == kUDTBound) {
    UDTMuxStruct *mux = s->Mux;
    // The answer has to be waited for, and the worker locks sockets, so holding this mutex across
    // the request could leave each waiting for the other.
    UDTSocket_Unlock(s);
    int32_t taken = UDTMux_PostRequest(mux, kUDTRequestSetListener, s, 1);
    UDTSocket_Lock(s);
    // A zero answer means the port's listener place was not given to this socket, which then stays
    // bound.
    if (!taken) {
      code = kWsaAddressInUse;
    } else {
      Hash_Create(&s->AcceptTable);
      // The table is sized from the backlog as it stands now; a later SetBacklog does not resize
      // it.
      Hash_SetPrime(s->AcceptTable, s->Backlog);
      s->State = kUDTListening;
      code = kUDTOk;
    }
  }
  UDTSocket_Unlock(s);
  return UDTSocket_Finish(code);
}

int UDTSocket_Accept(echandle listener, echandle *newSocket) {
  UDTSocketStruct *s = UDTSocket_FromHandle(listener);
  CORE_CHECK_POINTER(newSocket);
  *newSocket = 0;
  UDTSocket_Lock(s);
  int32_t code;
  for (;;) {
    // The state is checked before the table on every pass, because Close takes the table away and
    // wakes the callers sleeping here.
    if (s->State != kUDTListening) {
      code = kWsaNotSocket;
      break;
    }
    HashEntry *e = s->AcceptTable->Oldest;
    if (e != nullptr) {
      // The oldest waiting connection goes first. The child is read before its entry is removed,
      // and from then on it belongs to the caller: closing the listener destroys only the children
      // still in the table.
      UDTSocketStruct *child = static_cast<UDTSocketStruct *>(e->Value);
      Hash_Remove(s->AcceptTable, e->Key);
      *newSocket = UDTSocket_ToHandle(child);
      code = kUDTOk;
      break;
    }
    if (s->Blocking != 1) {
      code = kWsaWouldBlock;
      break;
    }
    // The wait releases the mutex, so another caller may have taken the new connection by the time
    // this one wakes. The loop therefore looks again instead of assuming an entry is there.
    CondVar_TimedWait(s->ConditionB, s->Mutex, -1);
  }
  UDTSocket_Unlock(s);
  return UDTSocket_FinishMayBlock(code);
}

// ---- slot: close ----------------------------------------------------------------------------

// Called holding the socket mutex; releases it around the requests it waits for.
static int32_t CloseLocked(UDTSocketStruct *s) {
  switch (s->State) {
    case kUDTCreated:
      return kUDTOk;
    case kUDTOpened:
      // An opened socket has no multiplexer yet, so only the state needs to change.
      s->State = kUDTCreated;
      return kUDTOk;
    case kUDTBound:
    case kUDTConnectFailed:
      // Dropping gives up the socket's use of the multiplexer. The other paths do the same, but
      // only after their requests to the worker have been answered.
      UDTMux_Drop(s);
      s->State = kUDTCreated;
      return kUDTOk;
    case kUDTListening: {
      // The state changes before the signal, so a woken Accept finds that the socket no longer
      // listens and returns.
      s->State = kUDTClosing;
      CondVar_Signal(s->ConditionB, 1);
      // The waiting children are closed without the listener's mutex: each close waits for
      // the worker, which may itself be waiting for that mutex to answer a handshake.
      HashStruct *table = s->AcceptTable;
      // Taking the table off the socket under the mutex gives this call sole ownership of it and
      // its children.
      s->AcceptTable = nullptr;
      UDTMuxStruct *mux = s->Mux;
      UDTSocket_Unlock(s);
      // The entries belong to the table and not to the children, so the link to the next one can
      // still be followed after a child is destroyed.
      for (HashEntry *e = table->Oldest; e != nullptr; e = e->Newer) {
        echandle child = UDTSocket_ToHandle(static_cast<UDTSocketStruct *>(e->Value));
        UDTSocket_Destroy(&child);
      }
      Hash_Destroy(&table);
      // The null socket clears the listener place, and this must finish before the multiplexer is
      // dropped.
      UDTMux_PostRequest(mux, kUDTRequestSetListener, nullptr, 1);
      UDTSocket_Lock(s);
      UDTMux_Drop(s);
      s->State = kUDTCreated;
      return kUDTOk;
    }
    case kUDTConnecting: {
      // A caller blocked in Connect needs both the failed state and a code to return, so both are
      // set before it is signalled.
      s->ConnectError = kWsaNotSocket;
      s->State = kUDTConnectFailed;
      CondVar_Signal(s->ConditionA, 1);
      UDTMuxStruct *mux = s->Mux;
      UDTSocket_Unlock(s);
      // The wait ends once the worker has handled the request; only then are the handshake packet
      // and the multiplexer given up.
      UDTMux_PostRequest(mux, kUDTRequestUnregister, s, 1);
      UDTSocket_Lock(s);
      if (s->Handshake != nullptr) Packet_Destroy(&s->Handshake);
      UDTMux_Drop(s);
      s->State = kUDTCreated;
      return kUDTOk;
    }
    case kUDTConnected:
    case kUDTBroken: {
      // The state is overwritten next, so whether the peer could still acknowledge data has to be
      // remembered here. A broken connection does not linger.
      bool wasConnected = s->State == kUDTConnected;
      s->State = kUDTClosing;
      // Readers and writers sleep on different conditions, and both must wake to see that the
      // connection is gone.
      CondVar_Signal(s->ConditionA, 1);
      CondVar_Signal(s->ConditionB, 1);
      if (wasConnected && s->Linger > 0) {
        for (;;) {
          int pending;
          SendBuffer_GetPendingCount(s->SendBuffer, &pending);
          // The mutex is free during each wait, so the worker can take in acknowledgements or
          // change the state; either an empty buffer or another state ends the linger.
          if (pending == 0 || s->State != kUDTClosing) break;
          CondVar_TimedWait(s->ConditionB, s->Mutex, s->Linger * 1000);
        }
      }
      // The shutdown is sent only if the state did not change during the linger. Closing is then
      // set again, so that other calls keep being refused while the mutex is released below.
      if (s->State == kUDTClosing) UDTEngine_SendControl(s, kUDTShutdown, 0);
      s->State = kUDTClosing;
      UDTMuxStruct *mux = s->Mux;
      UDTSocket_Unlock(s);
      // The unregister is waited for before the connection's buffers are freed, since the worker
      // uses them for as long as it serves the socket.
      UDTMux_PostRequest(mux, kUDTRequestUnregister, s, 1);
      UDTSocket_Lock(s);
      // The round-trip time and bandwidth are saved under the peer's address without its port,
      // before the connection is taken apart.
      PeerHistory_Update(UDTAddress_Word(s->PeerAddress.Address), s->Rtt, s->BandwidthEstimate);
      UDTEngine_FreeConnection(s);
      UDTMux_Drop(s);
      s->State = kUDTCreated;
      return kUDTOk;
    }
    case kUDTClosing:
    case kUDTClosedByPeer:
      // The mutex is released while a close waits, so a second Close can arrive in the middle; it
      // is turned away and leaves the work to the first.
      return kWsaInvalid;
    default:
      CORE_FAIL("Unknown socket status: %d\n", s->State);
  }
}

int UDTSocket_Close(echandle socket) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  UDTSocket_Lock(s);
  int32_t code = CloseLocked(s);
  UDTSocket_Unlock(s);
  return UDTSocket_Finish(code);
}

// ---- slots: write and read ------------------------------------------------------------------

int UDTSocket_Write(echandle socket, const uint8_t *data, uint32_t length, uint32_t *written) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(written);
  *written = 0;
  // Add sets this only when the buffer goes from nothing unsent to something unsent, so a run of
  // writes to a busy sender does not fill the request queue.
  int wake = 0;
  UDTMuxStruct *mux = nullptr;
  UDTSocket_Lock(s);
  int32_t code;
  for (;;) {
    // The state is checked before the length, so even an empty write fails on a socket that is not
    // connected.
    if (s->State != kUDTConnected) {
      code = kWsaNotConnected;
      break;
    }
    // A length above 0x7FFFFFFF turns negative here and is treated like zero: success with nothing
    // written.
    if (static_cast<int32_t>(length) <= 0) {
      code = kUDTOk;
      break;
    }
    int space;
    SendBuffer_GetFreeSpace(s->SendBuffer, &space);
    uint32_t allowed = length;
    // The rate limit comes before the buffer. With no allowance left even a blocking socket gets
    // would-block, and the caller must try again later.
    if (SocketRate_CutToAllowance(&s->WriteStats, &allowed) && allowed == 0) {
      code = kWsaWouldBlock;
      break;
    }
    if (space > 0) {
      int taken = 0;
      // Add may take less than it is offered: with room for 500 bytes and 2000 allowed, 500 are
      // written and the call succeeds. The caller has to send the rest.
      SendBuffer_Add(s->SendBuffer, data, static_cast<int>(allowed), &taken, &wake);
      *written = static_cast<uint32_t>(taken);
      // The rate is charged with the bytes taken, not with those requested.
      SocketRate_Count(&s->WriteStats, static_cast<uint32_t>(taken));
      // The multiplexer is copied under the mutex because the request below is posted after the
      // unlock.
      mux = s->Mux;
      code = kUDTOk;
      break;
    }
    if (s->Blocking != 1 || s->WriteTimeout == 0) {
      code = kWsaWouldBlock;
      break;
    }
    CondVar_TimedWait(s->ConditionA, s->Mutex, s->WriteTimeout);
  }
  UDTSocket_Unlock(s);
  // Posting without the mutex lets the worker lock the socket as soon as it sees the request.
  if (wake && mux != nullptr) UDTMux_PostRequest(mux, kUDTRequestWake, s, 0);
  return UDTSocket_FinishMayBlock(code);
}

int UDTSocket_Read(echandle socket, uint8_t *buffer, uint32_t size, uint32_t *read) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(read);
  *read = 0;
  UDTSocket_Lock(s);
  int32_t code;
  for (;;) {
    int count = 0;
    // The count stays 0 when there is no receive buffer, so the checks below work in every state.
    if (s->RecvBuffer != nullptr) RecvBuffer_GetDataCount(s->RecvBuffer, &count);
    // Data that arrived before the peer closed is still delivered.
    if (s->State != kUDTConnected && !(s->State == kUDTBroken && count > 0)) {
      code = kWsaNotConnected;
      break;
    }
    if (static_cast<int32_t>(size) <= 0) {
      code = kUDTOk;
      break;
    }
    uint32_t allowed = size;
    // As in Write, an exhausted allowance returns would-block even if data is waiting.
    if (SocketRate_CutToAllowance(&s->ReadStats, &allowed) && allowed == 0) {
      code = kWsaWouldBlock;
      break;
    }
    if (count > 0) {
      int n = 0;
      // Read returns what is there and does not wait to fill the buffer: 300 waiting bytes satisfy
      // a request for 1000.
      RecvBuffer_Read(s->RecvBuffer, buffer, static_cast<int>(allowed), &n);
      *read = static_cast<uint32_t>(n);
      SocketRate_Count(&s->ReadStats, static_cast<uint32_t>(n));
      code = kUDTOk;
      break;
    }
    if (s->Blocking != 1 || s->ReadTimeout == 0) {
      code = kWsaWouldBlock;
      break;
    }
    // After the wait everything is checked again from the top, since a close or a lost connection
    // wakes the reader just as new data does.
    CondVar_TimedWait(s->ConditionB, s->Mutex, s->ReadTimeout);
  }
  UDTSocket_Unlock(s);
  return UDTSocket_FinishMayBlock(code);
}

// ---- slots: addresses -----------------------------------------------------------------------

int UDTSocket_GetPeerAddress(echandle socket, IPv4Address *address, uint32_t *port) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(port);
  UDTSocket_Lock(s);
  int32_t code = kWsaNotConnected;
  // The peer is reported only while connected; GetRemoteAddress returns the stored address in any
  // state, including during a connection attempt.
  if (s->State == kUDTConnected) {
    *address = s->PeerAddress.Address;
    *port = s->PeerAddress.Port;
    code = kUDTOk;
  }
  UDTSocket_Unlock(s);
  return UDTSocket_Finish(code);
}

int UDTSocket_GetLocalAddress(echandle socket, IPv4Address *address, uint32_t *port) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(port);
  UDTSocket_Lock(s);
  int32_t code = kWsaNotConnected;
  // The address comes from the channel, so it exists from binding on. An unbound socket reports
  // not connected.
  if (s->State != kUDTCreated && s->State != kUDTOpened && s->Mux != nullptr) {
    HostEntryStruct local = {};
    if (Channel_GetLocalAddress(s->Mux->Channel, &local)) {
      *address = local.Address;
      *port = local.Port;
      code = kUDTOk;
    }
  }
  UDTSocket_Unlock(s);
  return UDTSocket_Finish(code);
}

int UDTSocket_GetRemoteAddress(echandle socket, IPv4Address *address, uint32_t *port) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(port);
  UDTSocket_Lock(s);
  *address = s->PeerAddress.Address;
  *port = s->PeerAddress.Port;
  UDTSocket_Unlock(s);
  return UDTSocket_Finish(kUDTOk);
}

int UDTSocket_GetRemoteAddressString(echandle socket, char *text, uint32_t size) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(text);
  CORE_VERIFY(size != 0, "Pointer is NULL...\n");
  UDTSocket_Lock(s);
  const uint8_t *b = s->PeerAddress.Address.Bytes;
  String_Format(text, static_cast<int>(size), "%d.%d.%d.%d:%d", static_cast<int32_t>(b[0]), static_cast<int32_t>(b[1]),
                static_cast<int32_t>(b[2]), static_cast<int32_t>(b[3]), static_cast<int32_t>(s->PeerAddress.Port));
  UDTSocket_Unlock(s);
  return UDTSocket_Finish(kUDTOk);
}

// ---- slots: options -------------------------------------------------------------------------

// Stores an option under the socket lock: 10022 unless the value is valid and store, which
// may refuse in the socket's state, took it.
template <typename Store>
static int SetOption(echandle socket, bool valid, Store store) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  UDTSocket_Lock(s);
  // An invalid value stops the expression before store runs, so the option keeps its old value.
  // Store is called with the mutex held and its own result decides the code.
  int32_t code = valid && store(s) ? kUDTOk : kWsaInvalid;
  UDTSocket_Unlock(s);
  return UDTSocket_Finish(code);
}

template <typename T, typename Read>
static int GetOption(echandle socket, T *out, Read read) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(out);
  UDTSocket_Lock(s);
  *out = read(s);
  UDTSocket_Unlock(s);
  return UDTSocket_Finish(kUDTOk);
}

static bool BeforeConnection(UDTSocketStruct *s) {
  // The buffer sizes may change only up to here: the connection request already tells the peer a
  // window derived from the receive size.
  return s->State == kUDTCreated || s->State == kUDTOpened || s->State == kUDTBound;
}

int UDTSocket_SetBlocking(echandle socket, uint32_t blocking) {
  // Any value is accepted, but the waiting calls compare with 1, so a 2 behaves as non-blocking.
  // The comma expression returns true even when the stored value is 0.
  return SetOption(socket, true, [blocking](UDTSocketStruct *s) { return s->Blocking = blocking, true; });
}

int UDTSocket_SetReuseAddress(echandle socket, uint32_t on) {
  return SetOption(socket, true, [on](UDTSocketStruct *s) {
    // The flag is handed over when the multiplexer is opened, so changing it after binding would
    // have no effect on that port.
    if (s->State != kUDTCreated && s->State != kUDTOpened) return false;
    s->ReuseAddress = on;
    return true;
  });
}

int UDTSocket_SetLinger(echandle socket, uint32_t on, uint32_t seconds) {
  return SetOption(socket, true, [on, seconds](UDTSocketStruct *s) {
    // Switched on with 0 seconds is the same as switched off: Close does not wait for
    // unacknowledged data.
    s->Linger = on ? static_cast<int32_t>(seconds) : 0;
    return true;
  });
}

int UDTSocket_SetBacklog(echandle socket, uint32_t backlog) {
  return SetOption(socket, static_cast<int32_t>(backlog) >= 1,
                   [backlog](UDTSocketStruct *s) { return s->Backlog = static_cast<int32_t>(backlog), true; });
}

int UDTSocket_SetSendBufferSize(echandle socket, uint32_t bytes) {
  return SetOption(socket, static_cast<int32_t>(bytes) >= 1, [bytes](UDTSocketStruct *s) {
    if (!BeforeConnection(s)) return false;
    s->SendBufferLimit = static_cast<int32_t>(bytes);
    return true;
  });
}

int UDTSocket_SetRecvBufferSize(echandle socket, uint32_t bytes) {
  int32_t n = static_cast<int32_t>(bytes);
  return SetOption(socket, n >= 1, [n](UDTSocketStruct *s) {
    if (!BeforeConnection(s)) return false;
    // Bytes become whole packets, with at least 32. With a payload of 1000, 50900 bytes give 50
    // packets and 20000 give 32.
    s->RecvBufferSize = n > 32 * s->PayloadSize ? n / s->PayloadSize : 32;
    return true;
  });
}

int UDTSocket_SetTimeouts(echandle socket, int32_t readMs, int32_t connectMs, int32_t acceptMs) {
  // Only a negative accept timeout is valid, as Accept waits without a limit. The connect value is
  // stored as the write timeout; Connect itself does not look at it.
  return SetOption(socket, acceptMs < 0, [readMs, connectMs](UDTSocketStruct *s) {
    s->ReadTimeout = readMs < 0 ? -1 : readMs;
    s->WriteTimeout = connectMs < 0 ? -1 : connectMs;
    return true;
  });
}

int UDTSocket_GetBacklog(echandle socket, uint32_t *backlog) {
  return GetOption(socket, backlog, [](UDTSocketStruct *s) { return static_cast<uint32_t>(s->Backlog); });
}

int UDTSocket_GetSendBufferSize(echandle socket, uint32_t *bytes) {
  return GetOption(socket, bytes, [](UDTSocketStruct *s) { return static_cast<uint32_t>(s->SendBufferLimit); });
}

int UDTSocket_GetRecvBufferSize(echandle socket, uint32_t *bytes) {
  return GetOption(socket, bytes, [](UDTSocketStruct *s) {
    // The size is converted back from packets, so it can differ from what was set: with a payload
    // of 1000, 50900 reads back as 50000 and 20000 as 32000.
    return static_cast<uint32_t>(s->RecvBufferSize) * static_cast<uint32_t>(s->PayloadSize);
  });
}

int UDTSocket_GetTimeouts(echandle socket, int32_t *readMs, int32_t *connectMs, int32_t *acceptMs) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(readMs);
  CORE_CHECK_POINTER(connectMs);
  CORE_CHECK_POINTER(acceptMs);
  UDTSocket_Lock(s);
  *readMs = s->ReadTimeout;
  *connectMs = s->WriteTimeout;
  *acceptMs = -1;
  UDTSocket_Unlock(s);
  return UDTSocket_Finish(kUDTOk);
}

// ---- errors ---------------------------------------------------------------------------------

int32_t UDTSocket_GetLastError(echandle) {
  // The handle is ignored because the code belongs to the calling thread. Reading it does not
  // change it, and without a library the answer is 0.
  if (gUDT == nullptr) return 0;
  uintptr_t value = 0;
  Tls_GetValue(gUDT->LastError, &value);
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

const char *UDTSocket_ErrorText(int32_t code) { return Socket_ErrorText(code); }

const char *UDTSocket_GetLastErrorText(echandle socket) { return Socket_ErrorText(UDTSocket_GetLastError(socket)); }

// ---- tests ----------------------------------------------------------------------------------

int UDTSocket_GetMuxReferences(echandle socket) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  UDTMutex_Lock(gUDT->MuxMutex);
  // The count is read under the multiplexer mutex, and a socket without a multiplexer reports 0.
  int n = s->Mux != nullptr ? s->Mux->References : 0;
  UDTMutex_Unlock(gUDT->MuxMutex);
  return n;
}

uint32_t UDTSocket_GetState(echandle socket) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  UDTSocket_Lock(s);
  uint32_t state = s->State;
  UDTSocket_Unlock(s);
  return state;
}

int UDTSocket_BindDetached(echandle socket, const IPv4Address *address, uint32_t port) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  UDTSocket_Lock(s);
  int32_t code = kWsaInvalid;
  if (s->State == kUDTOpened) {
    HostEntryStruct entry = {};
    if (address != nullptr) {
      entry.Address = *address;
      entry.Port = port;
    }
    // The final 1 asks for a detached multiplexer, the only kind RunDetachedRound accepts. A null
    // address is passed on as in an implicit bind.
    code = BindLocked(s, address != nullptr ? &entry : nullptr, 1);
  }
  UDTSocket_Unlock(s);
  return UDTSocket_Finish(code);
}

int UDTSocket_RunDetachedRound(echandle socket, const uint8_t *datagram, uint32_t length, const IPv4Address *fromAddress,
                               uint32_t fromPort) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  UDTSocket_Lock(s);
  UDTMuxStruct *mux = s->Mux;
  // The mutex is released before the round, because the handlers called below do the worker's job
  // and lock sockets themselves.
  UDTSocket_Unlock(s);
  // A multiplexer that is not detached is refused, since its receive packet and timers are the
  // worker's to use.
  if (mux == nullptr || !mux->Detached) return 0;
  UDTRequest r;
  // A round handles at most one queued request, then the timers, then the datagram, so several
  // queued requests need several rounds.
  if (ReqQueue_Get(mux->Queue, 0, &r)) UDTMux_HandleRequest(mux, r);
  UDTMux_RunTimers(mux);
  // Without a datagram the round ends here and still counts as run, which lets a caller drive only
  // requests and timers.
  if (datagram == nullptr) return 1;
  CORE_CHECK_POINTER(fromAddress);
  PacketStruct *p = mux->RecvPacket;
  uint32_t room = static_cast<uint32_t>(kPacketHeaderSize + p->PayloadCapacity);
  uint32_t n = length < room ? length : room;  // cut as a receive into the packet would cut it
  memcpy(p->Buffer, datagram, n);
  // A datagram the packet refuses is dropped without being routed, and the round still returns 1.
  if (Packet_SetReceived(p, n)) {
    HostEntryStruct from = {};
    from.Address = *fromAddress;
    from.Port = fromPort;
    UDTMux_DispatchDatagram(mux, from);
  }
  return 1;
}

// ---- the "UDT" row of the transport interface -----------------------------------------------

static void RegisterTransportRow() {
  // The entries are matched to the row's fields by position. Several share a signature, such as
  // the getters for the backlog and the two buffer sizes, so swapping them would compile and
  // silently answer the wrong question.
  TransportRowStruct row = {
      UDTSelect_GetMaxSize,        UDTSelect_Copy,
      UDTSelect_Clear,             UDTSelect_Add,
      UDTSelect_Remove,            UDTSelect_IsSet,
      UDTSocket_Wait,              UDTSelect_Create,
      UDTSelect_Destroy,           UDTSocket_Open,
      UDTSocket_IsOpen,            UDTSocket_IsIncoming,
      UDTSocket_Bind,              UDTSocket_Connect,
      UDTSocket_Listen,            UDTSocket_Accept,
      UDTSocket_Close,             UDTSocket_Write,
      UDTSocket_Read,              UDTSocket_GetPeerAddress,
      UDTSocket_GetLocalAddress,   UDTSocket_GetRemoteAddress,
      UDTSocket_GetRemoteAddressString, UDTSocket_SetBlocking,
      UDTSocket_SetReuseAddress,   UDTSocket_SetLinger,
      UDTSocket_SetBacklog,        UDTSocket_SetSendBufferSize,
      UDTSocket_SetRecvBufferSize, UDTSocket_SetTimeouts,
      UDTSocket_GetBacklog,        UDTSocket_GetSendBufferSize,
      UDTSocket_GetRecvBufferSize, UDTSocket_GetTimeouts,
      UDTSocket_ResetStatistics,   UDTSocket_GetTotals,
      UDTSocket_GetAverageRates,   UDTSocket_GetPeakRates,
      UDTSocket_GetCurrentRates,   UDTSocket_GetRateLimits,
      UDTSocket_SetRateLimits,     UDTSocket_GetRecvLimitWait,
      UDTSocket_GetSendLimitWait,  UDTSocket_GetLastError,
      UDTSocket_ErrorText,         UDTSocket_GetLastErrorText,
      UDTSocket_Create,            UDTSocket_Destroy,
  };
  Transport_RegisterRow(kTransportUDT, &row);
}
