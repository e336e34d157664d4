// The UDT library. A socket is served by the multiplexer of its local UDP port: the mux's
// worker thread receives every datagram, routes it by destination socket id (0: the
// listener), runs the sockets' timers one per round and answers callers' requests from a
// 16-slot queue. Read, Write, Connect, Accept and Close run on callers' threads. Every field
// of a socket is guarded by its mutex; waiters sleep on its two conditions and are woken
// from before/after snapshots of what would block them.
//
// Lock order: a socket's mutex, then the library's multiplexer mutex or the id mutex; the
// worker locks one socket at a time and never waits for a caller.
#include "udt/udt.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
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

static const char kUDTSocketTag[] = "UDTSocketStruct";
static const char kUDTSelectTag[] = "UDTSelectStruct";

// Success; failures are the Winsock codes of platform/wsaerror.h.
constexpr int32_t kUDTOk = 0;

constexpr int32_t kUDTVersion = 4;
constexpr int32_t kUDTStream = 1;
constexpr int32_t kUDTRequestConnect = 1;
constexpr int32_t kUDTAnswerAccepted = -1;
constexpr int32_t kUDTAnswerRejected = 1002;
constexpr int32_t kUDTHeaderOverhead = 44;    // 20 IP, 8 UDP and 16 UDT header bytes
constexpr int32_t kUDTSmallestMSS = 45;       // below this no payload byte is left
constexpr int32_t kUDTSmallestAnswerMSS = 72;
constexpr int32_t kUDTControlRoom = 28;       // the largest fixed control payload, the handshake
constexpr int kUDTLightAckPackets = 64;
constexpr double kUDTAckInterval = 0.01;
constexpr double kUDTAtOnce = 1.0;  // a due time in the past of the precise clock
constexpr int kUDTQueueSlots = 16;
constexpr int kUDTSocketBuckets = 1024;

enum UDTRequestType : int32_t {
  kUDTRequestStop = 0,
  kUDTRequestSetListener = 1,
  kUDTRequestRegister = 2,
  kUDTRequestUnregister = 3,
  kUDTRequestWake = 4,
};

struct UDTRequest {
  int32_t Type;
  UDTSocketStruct *Socket;
  int32_t SocketId;
  int32_t Result;
  SemaphoreStruct *Done;  // posted once the worker stored the result; the poster deletes it
  int32_t *ResultOut;     // where the worker stores the result for a waiting poster
};

struct UDTMuxStruct {
  UDTMuxStruct *Prev;
  UDTMuxStruct *Next;
  int32_t References;
  int32_t PayloadSize;
  uint32_t Reusable;
  echandle Thread;
  ReqQueueStruct *Queue;
  EventStruct *StopEvent;
  ChannelStruct *Channel;
  PacketStruct *RecvPacket;
  UDTSocketStruct *Listener;
  HashStruct *Sockets;
  UDTTimerStruct *TimerHead;
  UDTTimerStruct *TimerTail;
  uint32_t Detached;  // no worker thread: UDTSocket_RunDetachedRound drives it
};

struct UDTLibrary {
  TlsStruct *LastError;
  UDTMutexStruct *MuxMutex;
  UDTMutexStruct *IdMutex;
  int32_t IdCounter;
  UDTMuxStruct *First;
  UDTMuxStruct *Last;
};

static UDTLibrary *gUDT = nullptr;

// ---- helpers --------------------------------------------------------------------------------

static UDTSocketStruct *SocketOf(echandle handle) {
  UDTSocketStruct *s = reinterpret_cast<UDTSocketStruct *>(handle);
  CORE_CHECK_HANDLE(s, kUDTSocketTag);
  return s;
}

static UDTSelectStruct *SelectOf(echandle handle) {
  UDTSelectStruct *s = reinterpret_cast<UDTSelectStruct *>(handle);
  CORE_CHECK_HANDLE(s, kUDTSelectTag);
  return s;
}

static echandle HandleOf(UDTSocketStruct *s) { return reinterpret_cast<echandle>(s); }

static void Lock(UDTSocketStruct *s) { UDTMutex_Lock(s->Mutex); }
static void Unlock(UDTSocketStruct *s) { UDTMutex_Unlock(s->Mutex); }

void UDTSocket_SetLastError(int32_t code) {
  if (gUDT != nullptr) Tls_SetValue(gUDT->LastError, static_cast<uintptr_t>(static_cast<uint32_t>(code)));
}

static int Finish(int32_t code) {
  UDTSocket_SetLastError(code);
  return code == kUDTOk ? 1 : 0;
}

// Read, Write, Accept and Connect also succeed with would-block.
static int FinishMayBlock(int32_t code) {
  UDTSocket_SetLastError(code);
  return code == kUDTOk || code == kWsaWouldBlock ? 1 : 0;
}

static uint32_t AddressWord(const IPv4Address &a) {
  uint32_t v;
  memcpy(&v, a.Bytes, 4);
  return v;
}

static bool SameAddress(const HostEntryStruct &a, const HostEntryStruct &b) {
  return AddressWord(a.Address) == AddressWord(b.Address) && a.Port == b.Port;
}

// ---- blocked-state snapshots ----------------------------------------------------------------

struct UDTSnapshot {
  bool Write, Read, Connect, Accept, Linger;
};

static UDTSnapshot TakeSnapshot(UDTSocketStruct *s) {
  UDTSnapshot n = {};
  if (s->State == kUDTConnected) {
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
  n.Connect = s->State == kUDTConnecting && s->Blocking == 1;
  n.Accept = s->State == kUDTListening && s->AcceptTable != nullptr && s->AcceptTable->Count == 0 && s->Blocking == 1;
  if (s->State == kUDTClosing && s->SendBuffer != nullptr) {
    int pending;
    SendBuffer_GetPendingCount(s->SendBuffer, &pending);
    n.Linger = pending > 0;
  }
  return n;
}

// Called after the socket mutex is released.
static void WakeWaiters(UDTSocketStruct *s, const UDTSnapshot &before, const UDTSnapshot &after) {
  if ((before.Write && !after.Write) || (before.Connect && !after.Connect)) CondVar_Signal(s->ConditionA, 1);
  if ((before.Read && !after.Read) || (before.Accept && !after.Accept) || (before.Linger && !after.Linger)) {
    CondVar_Signal(s->ConditionB, 1);
  }
}

// ---- multiplexer: timers, registration, requests --------------------------------------------

static void UnlinkTimer(UDTMuxStruct *mux, UDTTimerStruct *t) {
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

static void UDTMux_ScheduleTimer(UDTMuxStruct *mux, UDTTimerStruct *timer, double due) {
  if (timer->Linked && timer->Due == due) return;
  UnlinkTimer(mux, timer);
  timer->Due = due;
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

static void UDTMux_RegisterSocket(UDTMuxStruct *mux, UDTSocketStruct *s) { Hash_Insert(mux->Sockets, s->SocketId, s); }

static void UDTMux_UnregisterSocket(UDTMuxStruct *mux, UDTSocketStruct *s) {
  for (UDTTimerStruct &t : s->Timers) UnlinkTimer(mux, &t);
  Hash_Remove(mux->Sockets, s->SocketId);
}

static int32_t HandleMuxRequest(UDTMuxStruct *mux, const UDTRequest &r);

static int32_t UDTMux_PostRequest(UDTMuxStruct *mux, int32_t type, UDTSocketStruct *s, int wait) {
  UDTRequest r = {};
  int32_t result = 0;
  r.Type = type;
  r.Socket = s;
  r.SocketId = s != nullptr ? s->SocketId : 0;
  if (mux->Detached) {
    // Awaited requests are posted without a socket mutex held and run here at once; the
    // others wait for the next round, as on a worker.
    if (wait) return HandleMuxRequest(mux, r);
    ReqQueue_Put(mux->Queue, 0, &r);
    return 0;
  }
  if (wait) {
    Semaphore_Create(&r.Done);
    r.ResultOut = &result;
  }
  ReqQueue_Put(mux->Queue, 1, &r);
  if (wait) {
    Semaphore_TimedWait(r.Done, kSemaphoreInfinite);
    Semaphore_Delete(&r.Done);
  }
  return result;
}

// ---- engine: sending control packets --------------------------------------------------------

static void SendControl(UDTSocketStruct *s, int32_t type, int length) {
  PacketStruct *c = s->Control;
  uint32_t *h = Packet_Words(c);
  h[0] = kPacketControlBit | (static_cast<uint32_t>(type) << 16);
  h[2] = 0;
  h[3] = static_cast<uint32_t>(s->PeerSocketId);
  c->PayloadLength = length;
  Channel_Send(s->Mux->Channel, &s->PeerAddress, c);
}

static void SendNakRange(UDTSocketStruct *s, int32_t first, int32_t last) {
  int32_t *w = Packet_PayloadWords(s->Control);
  if (first == last) {
    w[0] = first;
    SendControl(s, kUDTNak, 4);
  } else {
    w[0] = static_cast<int32_t>(static_cast<uint32_t>(first) | 0x80000000u);
    w[1] = last;
    SendControl(s, kUDTNak, 8);
  }
}

static double RttBound(UDTSocketStruct *s) { return s->Rtt + 4 * s->RttVariance; }

static void ScheduleAck(UDTSocketStruct *s, double now) {
  UDTMux_ScheduleTimer(s->Mux, &s->Timers[kUDTTimerAck], now + kUDTAckInterval);
}

static void ScheduleNak(UDTSocketStruct *s, double now) {
  double wait = RttBound(s);
  UDTMux_ScheduleTimer(s->Mux, &s->Timers[kUDTTimerNak], now + (wait > kUDTAckInterval ? wait : kUDTAckInterval));
}

static void ScheduleExp(UDTSocketStruct *s, double now) {
  UDTMux_ScheduleTimer(s->Mux, &s->Timers[kUDTTimerExp], now + RttBound(s) * s->ExpCount + kUDTAckInterval);
}

static void ScheduleSnd(UDTSocketStruct *s, double due) { UDTMux_ScheduleTimer(s->Mux, &s->Timers[kUDTTimerSnd], due); }

// ---- engine: connection setup ---------------------------------------------------------------

static void SetSequenceFields(UDTSocketStruct *s, int32_t isn) {
  s->ISN = isn;
  s->SndLastAck = s->SndLastDataAck = s->RcvLastAck = s->RcvLastAckAck = isn;
  s->SndCurrSeqNo = s->RcvCurrSeqNo = isn - 1;
}

static void FreeConnection(UDTSocketStruct *s) {
  if (s->SendBuffer != nullptr) SendBuffer_Destroy(&s->SendBuffer);
  if (s->RecvBuffer != nullptr) RecvBuffer_Destroy(&s->RecvBuffer);
  if (s->SendLoss != nullptr) LossList_Destroy(&s->SendLoss);
  if (s->RecvLoss != nullptr) LossList_Destroy(&s->RecvLoss);
  if (s->AckWindow != nullptr) AckWindow_Destroy(&s->AckWindow);
  if (s->ArrivalWindow != nullptr) PktTimeWindow_Destroy(&s->ArrivalWindow);
  if (s->Congestion != nullptr) CongestionControl_Destroy(&s->Congestion);
}

static void SetUpConnection(UDTSocketStruct *s) {
  FreeConnection(s);
  SendBuffer_Create(&s->SendBuffer);
  SendBuffer_Open(s->SendBuffer, s->PayloadSize, s->SendBufferLimit);
  RecvBuffer_Create(&s->RecvBuffer);
  RecvBuffer_Open(s->RecvBuffer, s->RecvBufferSize);
  LossList_Create(&s->SendLoss);
  LossList_Create(&s->RecvLoss);
  AckWindow_Create(&s->AckWindow);
  PktTimeWindow_Create(&s->ArrivalWindow);
  double rtt;
  int32_t bandwidth;
  if (PeerHistory_Lookup(AddressWord(s->PeerAddress.Address), &rtt, &bandwidth)) {
    s->Rtt = rtt;
    s->BandwidthEstimate = bandwidth;
  }
  CongestionControl_Create(&s->Congestion);
  CongestionControl_SetSeqNo(s->Congestion, s->SndCurrSeqNo);
  CongestionControl_SetRecvRate(s->Congestion, 0);
  CongestionControl_SetRtt(s->Congestion, s->Rtt);
  CongestionControl_SetBandwidth(s->Congestion, s->BandwidthEstimate);
  CongestionControl_Init(s->Congestion, s->MSS, s->FlowWindow);
  if (s->Control != nullptr) Packet_Destroy(&s->Control);
  Packet_Create(&s->Control);
  // A tiny negotiated payload must still hold every fixed control message.
  Packet_SetPayloadSize(s->Control, s->PayloadSize > kUDTControlRoom ? s->PayloadSize : kUDTControlRoom);
  double now = Time_GetPreciseSeconds();
  s->State = kUDTConnected;
  ScheduleAck(s, now);
  ScheduleNak(s, now);
  ScheduleExp(s, now);
}

// ---- engine: handshakes ---------------------------------------------------------------------

static void FillHandshake(UDTHandshake *hs, const int32_t *words) { memcpy(hs, words, sizeof(UDTHandshake)); }

// Requesting side, state 5.
static void HandleAnswer(UDTSocketStruct *s, PacketStruct *p) {
  UDTHandshake hs;
  FillHandshake(&hs, Packet_PayloadWords(p));
  // Taken as unsigned both ways: a negative MSS is no small one but one beyond ours.
  uint32_t mss = static_cast<uint32_t>(hs.MSS);
  bool accepted = hs.RequestType == kUDTAnswerAccepted && hs.InitialSeqNo == s->ISN &&
                  mss >= static_cast<uint32_t>(kUDTSmallestAnswerMSS) && mss <= static_cast<uint32_t>(s->MSS);
  if (s->Handshake != nullptr) Packet_Destroy(&s->Handshake);
  if (!accepted) {
    Core_Print("UDT: connect answer refused (request type %d, MSS %d)\n", hs.RequestType, hs.MSS);
    UDTMux_UnregisterSocket(s->Mux, s);
    s->ConnectError = kWsaConnectionRefused;
    s->State = kUDTConnectFailed;
    return;
  }
  s->MSS = hs.MSS;
  s->PayloadSize = hs.MSS - kUDTHeaderOverhead;
  s->FlowWindow = hs.FlowWindow;
  s->PeerSocketId = hs.SocketId;
  SetSequenceFields(s, s->ISN);
  UnlinkTimer(s->Mux, &s->Timers[kUDTTimerSnd]);
  SetUpConnection(s);
  s->ConnectError = 0;
}

static int32_t Smaller(int32_t a, int32_t b) { return a < b ? a : b; }

static int UDTSocket_CreateRecord(UDTSocketStruct **socket);
static void OpenRecord(UDTSocketStruct *s);

// Listening side, state 4: the request packet is rewritten in place as the answer.
static void HandleRequest(UDTSocketStruct *l, PacketStruct *p, const HostEntryStruct &from) {
  UDTMuxStruct *mux = l->Mux;
  int32_t *w = Packet_PayloadWords(p);
  UDTHandshake hs;
  FillHandshake(&hs, w);
  Packet_Words(p)[3] = static_cast<uint32_t>(hs.SocketId);
  bool usable = hs.MSS >= kUDTSmallestMSS && hs.InitialSeqNo >= 0 && hs.InitialSeqNo <= kSeqNoLast;
  if (hs.Version != kUDTVersion || hs.SocketType != kUDTStream || !usable) {
    if (!usable) Core_Print("UDT: connect request refused (MSS %d, ISN %d)\n", hs.MSS, hs.InitialSeqNo);
    w[5] = kUDTAnswerRejected;
    Channel_Send(mux->Channel, &from, p);
    return;
  }
  for (HashEntry *e = mux->Sockets->Oldest; e != nullptr; e = e->Newer) {
    UDTSocketStruct *c = static_cast<UDTSocketStruct *>(e->Value);
    if (SameAddress(c->PeerAddress, from) && c->PeerSocketId == hs.SocketId &&
        c->ISN == hs.InitialSeqNo) {
      w[2] = c->ISN;
      w[3] = c->MSS;
      w[4] = c->FlightFlagSize;
      w[6] = c->SocketId;
      w[5] = kUDTAnswerAccepted;
      Channel_Send(mux->Channel, &from, p);
      return;
    }
  }
  if (l->AcceptTable->Count >= l->Backlog) {
    w[5] = kUDTAnswerRejected;
    Channel_Send(mux->Channel, &from, p);
    return;
  }
  UDTSocketStruct *s;
  UDTSocket_CreateRecord(&s);
  OpenRecord(s);
  UDTMutex_Lock(gUDT->MuxMutex);
  mux->References++;
  UDTMutex_Unlock(gUDT->MuxMutex);
  s->Mux = mux;
  s->MSS = l->MSS;
  s->Blocking = l->Blocking;
  s->FlightFlagSize = l->FlightFlagSize;
  s->SendBufferLimit = l->SendBufferLimit;
  s->RecvBufferSize = l->RecvBufferSize;
  s->Linger = l->Linger;
  s->ReadTimeout = l->ReadTimeout;
  s->WriteTimeout = l->WriteTimeout;
  s->Rtt = l->Rtt;
  s->RttVariance = l->RttVariance;
  s->PeerAddress = from;
  s->PeerSocketId = hs.SocketId;
  s->Incoming = 1;
  s->MSS = Smaller(hs.MSS, s->MSS);
  s->PayloadSize = s->MSS - kUDTHeaderOverhead;
  s->FlowWindow = hs.FlowWindow;
  SetSequenceFields(s, hs.InitialSeqNo);
  w[4] = Smaller(s->RecvBufferSize, s->FlightFlagSize);
  w[3] = s->MSS;
  w[6] = s->SocketId;
  w[5] = kUDTAnswerAccepted;
  Hash_Insert(l->AcceptTable, s->SocketId, s);
  UDTMux_RegisterSocket(mux, s);
  SetUpConnection(s);
  Channel_Send(mux->Channel, &from, p);
}

// ---- engine: data and control ---------------------------------------------------------------

// Returns 1 when the receive buffer kept the packet; *packet is then its replacement or null.
static int HandleData(UDTSocketStruct *s, PacketStruct **packet) {
  PacketStruct *p = *packet;
  s->LightAckCount++;
  double now = Time_GetPreciseSeconds();
  PktTimeWindow_OnArrival(s->ArrivalWindow, now);
  int32_t seq = static_cast<int32_t>(Packet_Words(p)[0] & 0x7FFFFFFFu);
  if ((seq & 0xF) == 0) {
    PktTimeWindow_OnProbe1(s->ArrivalWindow, now);
  } else if ((seq & 0xF) == 1) {
    PktTimeWindow_OnProbe2(s->ArrivalWindow, now);
  }
  if (seq > kSeqNoLast) return 0;  // 0x7FFFFFFF is no sequence number
  int32_t offset = SeqNo_Offset(s->RcvLastAck, seq);
  int space;
  RecvBuffer_GetFreeSpace(s->RecvBuffer, &space);
  if (offset < 0 || offset >= space) return 0;
  if (!RecvBuffer_AddPacket(s->RecvBuffer, packet, offset)) return 0;
  int32_t expected = SeqNo_Increment(s->RcvCurrSeqNo);
  if (SeqNo_Compare(seq, expected) > 0) {
    int32_t last = SeqNo_Decrement(seq);
    LossList_Insert(s->RecvLoss, expected, last, nullptr);
    SendNakRange(s, expected, last);
  }
  if (SeqNo_Compare(seq, s->RcvCurrSeqNo) > 0) {
    s->RcvCurrSeqNo = seq;
  } else {
    LossList_Remove(s->RecvLoss, seq);
  }
  return 1;
}

static void SendLightAck(UDTSocketStruct *s) {
  int32_t ack;
  if (!LossList_GetFirst(s->RecvLoss, &ack)) ack = SeqNo_Increment(s->RcvCurrSeqNo);
  Packet_PayloadWords(s->Control)[0] = ack;
  SendControl(s, kUDTAck, 4);
}

static bool IsSeqNo(int32_t v) { return v >= 0 && v <= kSeqNoLast; }

// An acknowledgement beyond what was sent is refused: it would release packets never sent.
static bool AckBeyondSent(UDTSocketStruct *s, int32_t ack) {
  return !IsSeqNo(ack) || SeqNo_Compare(ack, SeqNo_Increment(s->SndCurrSeqNo)) > 0;
}

static void HandleAck(UDTSocketStruct *s, PacketStruct *p) {
  const int32_t *w = Packet_PayloadWords(p);
  if (p->PayloadLength == 4) {
    int32_t ack = w[0];
    if (AckBeyondSent(s, ack)) return;
    if (SeqNo_Compare(ack, s->SndLastAck) >= 0) {
      // A window that the peer set to the bottom of the range may not wrap around.
      int64_t window = static_cast<int64_t>(s->FlowWindow) - SeqNo_Offset(s->SndLastAck, ack);
      s->FlowWindow = window < INT32_MIN ? INT32_MIN : static_cast<int32_t>(window);
      s->SndLastAck = ack;
    }
    return;
  }
  if (p->PayloadLength != 16 && p->PayloadLength != 24) return;
  int32_t ack = w[0];
  if (AckBeyondSent(s, ack)) return;
  Packet_Words(s->Control)[1] = Packet_Words(p)[1];
  SendControl(s, kUDTAck2, 0);
  if (SeqNo_Compare(ack, s->SndLastAck) >= 0) {
    s->FlowWindow = w[3];
    s->SndLastAck = ack;
  }
  if (SeqNo_Compare(ack, s->SndLastDataAck) > 0) {
    int32_t released = SeqNo_Offset(s->SndLastDataAck, ack);
    s->SndLastDataAck = ack;
    SendBuffer_Acknowledge(s->SendBuffer, released);
    LossList_RemoveUpTo(s->SendLoss, SeqNo_Decrement(s->SndLastDataAck));
    // A negative round trip would turn every timer and the pacing backwards.
    if (w[1] >= 0 && w[2] >= 0) {
      s->Rtt = w[1] * 0.000001;
      s->RttVariance = w[2] * 0.000001;
    }
    CongestionControl_SetRtt(s->Congestion, s->Rtt);
    if (p->PayloadLength == 24) {
      if (w[5] > 0) s->BandwidthEstimate = static_cast<int32_t>((7 * static_cast<int64_t>(s->BandwidthEstimate) + w[5]) / 8);
      CongestionControl_SetRecvRate(s->Congestion, w[4]);
      CongestionControl_SetBandwidth(s->Congestion, s->BandwidthEstimate);
    }
    CongestionControl_OnAck(s->Congestion, ack);
    if (!s->Timers[kUDTTimerSnd].Linked) ScheduleSnd(s, kUDTAtOnce);
  }
}

static bool AtOrAbove(int32_t a, int32_t b) { return SeqNo_Compare(a, b) >= 0; }

static void AddSendLoss(UDTSocketStruct *s, int32_t first, int32_t last) {
  // Numbers never sent are no loss.
  if (SeqNo_Compare(first, s->SndCurrSeqNo) > 0) return;
  if (SeqNo_Compare(last, s->SndCurrSeqNo) > 0) last = s->SndCurrSeqNo;
  if (!AtOrAbove(first, s->SndLastAck)) {
    if (!AtOrAbove(last, s->SndLastAck)) return;
    first = s->SndLastAck;
  }
  LossList_Insert(s->SendLoss, first, last, nullptr);
}

static void HandleNak(UDTSocketStruct *s, PacketStruct *p) {
  const int32_t *w = Packet_PayloadWords(p);
  int count = p->PayloadLength / 4;
  if (count > 0) CongestionControl_OnLoss(s->Congestion, static_cast<int32_t>(static_cast<uint32_t>(w[0]) & 0x7FFFFFFFu));
  for (int i = 0; i < count;) {
    uint32_t word = static_cast<uint32_t>(w[i]);
    if ((word & 0x80000000u) != 0) {
      if (i + 1 >= count) break;  // a range start without its end word
      int32_t first = static_cast<int32_t>(word & 0x7FFFFFFFu);
      int32_t last = w[i + 1];
      i += 2;
      if (!IsSeqNo(first) || !IsSeqNo(last) || SeqNo_Compare(first, last) > 0) continue;
      AddSendLoss(s, first, last);
    } else {
      i++;
      if (IsSeqNo(static_cast<int32_t>(word))) AddSendLoss(s, static_cast<int32_t>(word), static_cast<int32_t>(word));
    }
  }
  if (SeqNo_Compare(s->SndLastAck, s->SndCurrSeqNo) <= 0) LossList_Insert(s->SendLoss, s->SndLastAck, s->SndLastAck, nullptr);
  ScheduleSnd(s, kUDTAtOnce);
}

static void HandleAck2(UDTSocketStruct *s, PacketStruct *p) {
  int32_t position;
  double sent;
  if (!AckWindow_Acknowledge(s->AckWindow, static_cast<int32_t>(Packet_Words(p)[1]), &position, &sent)) return;
  double sample = Time_GetPreciseSeconds() - sent;
  s->RttVariance = (3 * s->RttVariance + std::fabs(sample - s->Rtt)) / 4;
  s->Rtt = (7 * s->Rtt + sample) / 8;
  if (SeqNo_Compare(position, s->RcvLastAckAck) > 0) s->RcvLastAckAck = position;
}

static void HandleControl(UDTSocketStruct *s, PacketStruct *p) {
  int32_t type = static_cast<int32_t>((Packet_Words(p)[0] >> 16) & 0x7FFFu);
  double now = Time_GetPreciseSeconds();
  switch (type) {
    case kUDTAck:
      ScheduleNak(s, now);
      ScheduleExp(s, now);
      HandleAck(s, p);
      break;
    case kUDTNak:
      ScheduleExp(s, now);
      HandleNak(s, p);
      break;
    case kUDTShutdown:
      s->State = s->State == kUDTClosing ? kUDTClosedByPeer : kUDTBroken;
      break;
    case kUDTAck2:
      ScheduleNak(s, now);
      HandleAck2(s, p);
      break;
    default:
      break;
  }
}

// Every datagram for a socket, on the worker under the socket mutex.
static int HandlePacket(UDTSocketStruct *s, PacketStruct **packet, const HostEntryStruct &from) {
  PacketStruct *p = *packet;
  bool control = (Packet_Words(p)[0] & kPacketControlBit) != 0;
  if (s->State == kUDTConnected || s->State == kUDTClosing) {
    double now = Time_GetPreciseSeconds();
    s->LastResponseTime = now;
    s->ExpCount = 1;
    if (SeqNo_Increment(s->SndCurrSeqNo) == s->SndLastAck) ScheduleExp(s, now);
    if (!control) {
      int kept = HandleData(s, packet);
      if (s->LightAckCount >= kUDTLightAckPackets) {
        SendLightAck(s);
        s->LightAckCount = 0;
      }
      return kept;
    }
    HandleControl(s, p);
    return 0;
  }
  if (!control || ((Packet_Words(p)[0] >> 16) & 0x7FFFu) != kUDTHandshake || p->PayloadLength < kUDTHandshakeSize) {
    return 0;
  }
  if (s->State == kUDTConnecting) {
    HandleAnswer(s, p);
  } else if (s->State == kUDTListening && s->AcceptTable != nullptr) {
    HandleRequest(s, p, from);
  }
  return 0;
}

// ---- engine: timers -------------------------------------------------------------------------

static void SendData(UDTSocketStruct *s, PacketStruct *p, int32_t seq) {
  uint32_t *h = Packet_Words(p);
  h[0] = static_cast<uint32_t>(seq) & 0x7FFFFFFFu;
  h[1] = 0;
  h[2] = 0;
  h[3] = static_cast<uint32_t>(s->PeerSocketId);
  Channel_Send(s->Mux->Channel, &s->PeerAddress, p);
}

static void OnSndTimer(UDTSocketStruct *s, double now) {
  if (s->State == kUDTConnecting) {
    if (s->ConnectStart + s->ConnectTimeout <= now) {
      if (s->Handshake != nullptr) Packet_Destroy(&s->Handshake);
      UDTMux_UnregisterSocket(s->Mux, s);
      s->ConnectError = kWsaTimedOut;
      s->State = kUDTConnectFailed;
      return;
    }
    if (s->Handshake != nullptr) Channel_Send(s->Mux->Channel, &s->PeerAddress, s->Handshake);
    ScheduleSnd(s, now + s->ConnectRetry);
    return;
  }
  if (s->State != kUDTConnected && s->State != kUDTClosing) return;
  double period;
  CongestionControl_GetPeriod(s->Congestion, &period);
  int32_t lost;
  while (LossList_PopFirst(s->SendLoss, &lost)) {
    PacketStruct *p = nullptr;
    int32_t offset = SeqNo_Offset(s->SndLastDataAck, lost);
    if (offset >= 0) SendBuffer_GetPacketAt(s->SendBuffer, offset, &p);
    if (p == nullptr) continue;  // already acknowledged or never sent: nothing to resend
    SendData(s, p, lost);
    ScheduleSnd(s, now + period);
    return;
  }
  int32_t window;
  CongestionControl_GetWindow(s->Congestion, &window);
  if (s->FlowWindow < window) window = s->FlowWindow;
  for (;;) {
    if (SeqNo_Length(s->SndLastAck, SeqNo_Increment(s->SndCurrSeqNo)) > window) return;
    PacketStruct *p;
    SendBuffer_GetNextPacket(s->SendBuffer, &p);
    if (p == nullptr) return;
    s->SndCurrSeqNo = SeqNo_Increment(s->SndCurrSeqNo);
    CongestionControl_SetSeqNo(s->Congestion, s->SndCurrSeqNo);
    SendData(s, p, s->SndCurrSeqNo);
    if ((s->SndCurrSeqNo & 0xF) != 0) {
      ScheduleSnd(s, now + period);
      return;
    }
  }
}

// Truncated microseconds; an ACK2 that the peer held back for most of an hour makes more than
// a word holds.
static int32_t MicrosecondsWord(double seconds) {
  double us = seconds * 1000000;
  return us >= 2147483647.0 ? INT32_MAX : us <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(us);
}

static void SendFullAck(UDTSocketStruct *s, double now) {
  int32_t ack;
  if (!LossList_GetFirst(s->RecvLoss, &ack)) ack = SeqNo_Increment(s->RcvCurrSeqNo);
  int32_t order = SeqNo_Compare(ack, s->RcvLastAck);
  if (order > 0) {
    RecvBuffer_Acknowledge(s->RecvBuffer, SeqNo_Offset(s->RcvLastAck, ack));
    s->RcvLastAck = ack;
  } else if (order == 0) {
    if (now - s->LastAckTime < RttBound(s)) return;
  } else {
    return;
  }
  if (SeqNo_Compare(s->RcvLastAck, s->RcvLastAckAck) <= 0) return;
  s->AckSeqNo = SeqNo_Increment(s->AckSeqNo);
  int32_t *w = Packet_PayloadWords(s->Control);
  int space;
  RecvBuffer_GetFreeSpace(s->RecvBuffer, &space);
  w[0] = s->RcvLastAck;
  w[1] = MicrosecondsWord(s->Rtt);
  w[2] = MicrosecondsWord(s->RttVariance);
  w[3] = space > 2 ? space : 2;
  int length = 16;
  if (now - s->LastAckTime > kUDTAckInterval) {
    PktTimeWindow_GetRecvSpeed(s->ArrivalWindow, &w[4]);
    PktTimeWindow_GetBandwidth(s->ArrivalWindow, &w[5]);
    length = 24;
  }
  Packet_Words(s->Control)[1] = static_cast<uint32_t>(s->AckSeqNo);
  SendControl(s, kUDTAck, length);
  s->LastAckTime = now;
  AckWindow_Store(s->AckWindow, s->AckSeqNo, s->RcvLastAck, now);
}

static void OnAckTimer(UDTSocketStruct *s, double now) {
  if (s->State != kUDTConnected && s->State != kUDTClosing) return;
  SendFullAck(s, now);
  ScheduleAck(s, now);
  s->LightAckCount = 0;
}

static void OnNakTimer(UDTSocketStruct *s, double now) {
  if (s->State != kUDTConnected && s->State != kUDTClosing) return;
  if (!LossList_IsEmpty(s->RecvLoss)) {
    int count;
    LossList_GetReport(s->RecvLoss, Packet_PayloadWords(s->Control), s->PayloadSize / 4, &count);
    SendControl(s, kUDTNak, count * 4);
  }
  ScheduleNak(s, now);
}

static void OnExpTimer(UDTSocketStruct *s, double now) {
  if (s->State != kUDTConnected && s->State != kUDTClosing) return;
  double silent = now - s->LastResponseTime;
  if ((s->ExpCount > 16 && silent > 3.0) || silent > 30.0) {
    s->State = s->State == kUDTClosing ? kUDTClosedByPeer : kUDTBroken;
    return;
  }
  if (SeqNo_Increment(s->SndCurrSeqNo) != s->SndLastAck) {
    LossList_Insert(s->SendLoss, s->SndLastAck, s->SndCurrSeqNo, nullptr);
  } else {
    SendControl(s, kUDTKeepAlive, 0);
  }
  int pending;
  SendBuffer_GetPendingCount(s->SendBuffer, &pending);
  if (pending > 0) ScheduleSnd(s, kUDTAtOnce);
  CongestionControl_OnTimeout(s->Congestion);
  s->ExpCount++;
  ScheduleExp(s, now);
}

static void RunTimerLocked(UDTSocketStruct *s, int32_t type, double now) {
  UDTSnapshot before = TakeSnapshot(s);
  switch (type) {
    case kUDTTimerSnd: OnSndTimer(s, now); break;
    case kUDTTimerAck: OnAckTimer(s, now); break;
    case kUDTTimerNak: OnNakTimer(s, now); break;
    case kUDTTimerExp: OnExpTimer(s, now); break;
    default:
      CORE_FAIL("Unknown timer type: %d\n", type);
  }
  UDTSnapshot after = TakeSnapshot(s);
  Unlock(s);
  WakeWaiters(s, before, after);
}

static void RunTimer(UDTSocketStruct *s, int32_t type, double now) {
  Lock(s);
  RunTimerLocked(s, type, now);
}

// ---- multiplexer: worker thread -------------------------------------------------------------

static int32_t HandleMuxRequest(UDTMuxStruct *mux, const UDTRequest &r) {
  switch (r.Type) {
    case kUDTRequestSetListener:
      if (mux->Listener != nullptr && r.Socket != nullptr) return 0;
      mux->Listener = r.Socket;
      return 1;
    case kUDTRequestRegister:
      UDTMux_RegisterSocket(mux, r.Socket);
      RunTimer(r.Socket, kUDTTimerSnd, Time_GetPreciseSeconds());
      return 1;
    case kUDTRequestUnregister:
      UDTMux_UnregisterSocket(mux, r.Socket);
      return 1;
    case kUDTRequestWake: {
      // The socket may have been unregistered since the request was posted.
      void *found;
      if (Hash_Lookup(mux->Sockets, r.SocketId, &found) && found == r.Socket) {
        RunTimer(r.Socket, kUDTTimerSnd, Time_GetPreciseSeconds());
      }
      return 1;
    }
    default:
      return 0;
  }
}

// Fires at most one due timer; returns the receive wait in milliseconds.
static int UDTMux_RunTimers(UDTMuxStruct *mux) {
  UDTTimerStruct *t = mux->TimerHead;
  if (t == nullptr) return 1;
  double now = Time_GetPreciseSeconds();
  if (t->Due <= now) {
    UnlinkTimer(mux, t);
    RunTimer(t->Socket, t->Type, now);
    return 0;
  }
  double ms = (t->Due - now) * 1000;
  return ms >= 1 ? 1 : 0;
}

static void DispatchDatagram(UDTMuxStruct *mux, const HostEntryStruct &from) {
  PacketStruct *p = mux->RecvPacket;
  int32_t id = static_cast<int32_t>(Packet_Words(p)[3]);
  UDTSocketStruct *s = nullptr;
  if (id == 0) {
    s = mux->Listener;
  } else {
    void *found;
    if (Hash_Lookup(mux->Sockets, id, &found)) s = static_cast<UDTSocketStruct *>(found);
  }
  if (s == nullptr) return;
  Lock(s);
  // Ids are easy to guess: a connection takes datagrams only from its own peer.
  if (id != 0 && !SameAddress(s->PeerAddress, from)) {
    Unlock(s);
    return;
  }
  UDTSnapshot before = TakeSnapshot(s);
  int kept = HandlePacket(s, &mux->RecvPacket, from);
  UDTSnapshot after = TakeSnapshot(s);
  Unlock(s);
  WakeWaiters(s, before, after);
  if (kept && mux->RecvPacket == nullptr) {
    Packet_Create(&mux->RecvPacket);
    Packet_SetPayloadSize(mux->RecvPacket, mux->PayloadSize);
  }
}

static uint32_t UDTMux_WorkerThread(void *parameter) {
  UDTMuxStruct *mux = static_cast<UDTMuxStruct *>(parameter);
  for (;;) {
    UDTRequest r;
    if (ReqQueue_Get(mux->Queue, 0, &r)) {
      if (r.Type == kUDTRequestStop) break;
      int32_t result = HandleMuxRequest(mux, r);
      if (r.Done != nullptr) {
        *r.ResultOut = result;
        Semaphore_PostMultiple(r.Done, 1);
      }
    }
    int wait = UDTMux_RunTimers(mux);
    HostEntryStruct from;
    while (Channel_Receive(mux->Channel, &from, mux->RecvPacket, wait)) {
      DispatchDatagram(mux, from);
      wait = 0;
    }
  }
  return 0;
}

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
static UDTMuxStruct *UDTMux_Open(int32_t payloadSize, const HostEntryStruct *address, uint32_t reuse, uint32_t detached,
                                 int32_t *error) {
  if (reuse && !detached) {
    UDTMuxStruct *m = UDTMux_FindByPort(payloadSize, address);
    if (m != nullptr) {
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

static void DropMux(UDTSocketStruct *s) {
  if (s->Mux == nullptr) return;
  UDTMux_Release(s->Mux);
  s->Mux = nullptr;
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
  u->IdCounter = 1 + 32768 * UDTRandom_Next();
  gUDT = u;
  RegisterTransportRow();
  return 1;
}

int UDTSocket_Remove() {
  CORE_VERIFY(gUDT != nullptr, "Do not call UDTSocket_Remove() if you have not called UDTSocket_Init()\n");
  CORE_VERIFY(gUDT->First == nullptr, "Delete all sockets before finalizing library\n");
  Transport_UnregisterRow(kTransportUDT);
  UDTLibrary *u = gUDT;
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
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(udpSocket);
  *udpSocket = nullptr;
  if ((s->State != kUDTBound && s->State != kUDTListening) || s->Mux == nullptr || s->Mux->Channel == nullptr) return 0;
  return Channel_GetSocket(s->Mux->Channel, udpSocket);
}

// ---- records --------------------------------------------------------------------------------

static int UDTSocket_CreateRecord(UDTSocketStruct **socket) {
  UDTSocketStruct *s = MEMORY_NEW(UDTSocketStruct);
  s->ClassCheck = kUDTSocketTag;
  s->SocketId = NextSocketId();
  s->PeerAddress.Address.Bytes[3] = 1;
  s->PeerAddress.Port = 0;
  s->State = kUDTCreated;
  s->MSS = 1500;
  s->PayloadSize = s->MSS - kUDTHeaderOverhead;
  s->Blocking = 1;
  s->FlightFlagSize = 25600;
  s->SendBufferLimit = 1000000;
  s->RecvBufferSize = 25600;
  s->WriteTimeout = -1;
  s->ReadTimeout = -1;
  s->ReuseAddress = 1;
  s->Backlog = 10;
  s->BandwidthEstimate = 1;
  s->Rtt = 0.1;
  s->RttVariance = 0.05;
  s->ConnectTimeout = 30.0;
  s->ConnectRetry = 1.0;
  UDTMutex_Create(&s->Mutex);
  CondVar_Create(&s->ConditionA);
  CondVar_Create(&s->ConditionB);
  *socket = s;
  return 1;
}

static void OpenRecord(UDTSocketStruct *s) {
  s->ExpCount = 1;
  s->LastResponseTime = Time_GetPreciseSeconds();
  s->StatisticsStart = Time_GetSeconds();
  s->LastAckTime = 0;
  s->BandwidthEstimate = 1;
  s->AckSeqNo = 0;
  s->LightAckCount = 0;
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
  *socket = HandleOf(s);
  return Finish(kUDTOk);
}

int UDTSocket_Destroy(echandle *socket) {
  CORE_CHECK_POINTER(socket);
  UDTSocketStruct *s = SocketOf(*socket);
  UDTSocket_Close(*socket);
  if (s->Handshake != nullptr) Packet_Destroy(&s->Handshake);
  if (s->Control != nullptr) Packet_Destroy(&s->Control);
  FreeConnection(s);
  UDTMutex_Destroy(&s->Mutex);
  CondVar_Destroy(&s->ConditionA);
  CondVar_Destroy(&s->ConditionB);
  s->ClassCheck = nullptr;
  MEMORY_DELETE(s);
  *socket = 0;
  return Finish(kUDTOk);
}

// ---- slots: open, bind, connect, listen, accept ---------------------------------------------

int UDTSocket_Open(echandle socket, uint32_t) {
  UDTSocketStruct *s = SocketOf(socket);
  Lock(s);
  int32_t code = kWsaInvalid;
  if (s->State == kUDTCreated) {
    OpenRecord(s);
    code = kUDTOk;
  }
  Unlock(s);
  return Finish(code);
}

int UDTSocket_IsOpen(echandle socket) {
  UDTSocketStruct *s = SocketOf(socket);
  Lock(s);
  int open = s->State != kUDTCreated;
  Unlock(s);
  UDTSocket_SetLastError(kUDTOk);
  return open;
}

int UDTSocket_IsIncoming(echandle socket) {
  UDTSocketStruct *s = SocketOf(socket);
  UDTSocket_SetLastError(kUDTOk);
  return s->Incoming ? 1 : 0;
}

static int32_t BindLocked(UDTSocketStruct *s, const HostEntryStruct *address, uint32_t detached = 0) {
  int32_t error = 0;
  UDTMutex_Lock(gUDT->MuxMutex);
  UDTMuxStruct *mux = UDTMux_Open(s->PayloadSize, address, s->ReuseAddress, detached, &error);
  UDTMutex_Unlock(gUDT->MuxMutex);
  if (mux == nullptr) return error != 0 ? error : kWsaInvalid;
  s->Mux = mux;
  s->State = kUDTBound;
  return kUDTOk;
}

int UDTSocket_Bind(echandle socket, const IPv4Address *address, uint32_t port) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(address);
  Lock(s);
  int32_t code = kWsaInvalid;
  if (s->State == kUDTOpened) {
    HostEntryStruct entry = {};
    entry.Address = *address;
    entry.Port = port;
    code = BindLocked(s, &entry);
  }
  Unlock(s);
  return Finish(code);
}

static void SendConnectRequest(UDTSocketStruct *s, const IPv4Address *address, uint32_t port) {
  s->PeerAddress = {};
  s->PeerAddress.Address = *address;
  s->PeerAddress.Port = port;
  UDTRandom_Seed(static_cast<uint32_t>(Time_GetPreciseSeconds()));
  s->ISN = static_cast<int32_t>(UDTRandom_Next() * 2147483647.0 / 32768.0);
  if (s->Handshake != nullptr) Packet_Destroy(&s->Handshake);
  Packet_Create(&s->Handshake);
  Packet_SetPayloadSize(s->Handshake, kUDTHandshakeSize);
  Packet_SetControlType(s->Handshake, kUDTHandshake);
  Packet_SetSocketId(s->Handshake, 0);
  Packet_SetPayloadLength(s->Handshake, kUDTHandshakeSize);
  UDTHandshake hs = {kUDTVersion, kUDTStream, s->ISN, s->MSS, Smaller(s->RecvBufferSize, s->FlightFlagSize),
                     kUDTRequestConnect, s->SocketId};
  memcpy(s->Handshake->Payload, &hs, sizeof(hs));
  s->ConnectStart = Time_GetPreciseSeconds();
  s->ConnectTimeout = 30.0;
  s->ConnectRetry = 1.0;
  s->ConnectError = 0;
  s->State = kUDTConnecting;
  UDTMux_PostRequest(s->Mux, kUDTRequestRegister, s, 0);
}

int UDTSocket_Connect(echandle socket, const IPv4Address *address, uint32_t port) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(address);
  Lock(s);
  int32_t code = kUDTOk;
  if (s->State == kUDTOpened) code = BindLocked(s, nullptr);
  if (code == kUDTOk && s->State == kUDTBound) {
    SendConnectRequest(s, address, port);
    if (s->Blocking == 1) {
      while (s->State == kUDTConnecting) CondVar_TimedWait(s->ConditionA, s->Mutex, -1);
    }
  }
  if (code == kUDTOk) {
    switch (s->State) {
      case kUDTConnected: code = kUDTOk; break;
      case kUDTConnectFailed:
        s->State = kUDTBound;
        code = s->ConnectError;
        break;
      case kUDTConnecting: code = kWsaWouldBlock; break;
      default: code = kWsaInvalid; break;
    }
  }
  Unlock(s);
  return FinishMayBlock(code);
}

int UDTSocket_Listen(echandle socket) {
  UDTSocketStruct *s = SocketOf(socket);
  Lock(s);
  int32_t code = kWsaNotSocket;
  if (s->State == kUDTListening) {
    code = kUDTOk;
  } else if (s->State == kUDTBound) {
    UDTMuxStruct *mux = s->Mux;
    Unlock(s);
    int32_t taken = UDTMux_PostRequest(mux, kUDTRequestSetListener, s, 1);
    Lock(s);
    if (!taken) {
      code = kWsaAddressInUse;
    } else {
      Hash_Create(&s->AcceptTable);
      Hash_SetPrime(s->AcceptTable, s->Backlog);
      s->State = kUDTListening;
      code = kUDTOk;
    }
  }
  Unlock(s);
  return Finish(code);
}

int UDTSocket_Accept(echandle listener, echandle *newSocket) {
  UDTSocketStruct *s = SocketOf(listener);
  CORE_CHECK_POINTER(newSocket);
  *newSocket = 0;
  Lock(s);
  int32_t code;
  for (;;) {
    if (s->State != kUDTListening) {
      code = kWsaNotSocket;
      break;
    }
    HashEntry *e = s->AcceptTable->Oldest;
    if (e != nullptr) {
      UDTSocketStruct *child = static_cast<UDTSocketStruct *>(e->Value);
      Hash_Remove(s->AcceptTable, e->Key);
      *newSocket = HandleOf(child);
      code = kUDTOk;
      break;
    }
    if (s->Blocking != 1) {
      code = kWsaWouldBlock;
      break;
    }
    CondVar_TimedWait(s->ConditionB, s->Mutex, -1);
  }
  Unlock(s);
  return FinishMayBlock(code);
}

// ---- slot: close ----------------------------------------------------------------------------

// Called holding the socket mutex; releases it around the requests it waits for.
static int32_t CloseLocked(UDTSocketStruct *s) {
  switch (s->State) {
    case kUDTCreated:
      return kUDTOk;
    case kUDTOpened:
      s->State = kUDTCreated;
      return kUDTOk;
    case kUDTBound:
    case kUDTConnectFailed:
      DropMux(s);
      s->State = kUDTCreated;
      return kUDTOk;
    case kUDTListening: {
      s->State = kUDTClosing;
      CondVar_Signal(s->ConditionB, 1);
      // The waiting children are closed without the listener's mutex: each close waits for
      // the worker, which may itself be waiting for that mutex to answer a handshake.
      HashStruct *table = s->AcceptTable;
      s->AcceptTable = nullptr;
      UDTMuxStruct *mux = s->Mux;
      Unlock(s);
      for (HashEntry *e = table->Oldest; e != nullptr; e = e->Newer) {
        echandle child = HandleOf(static_cast<UDTSocketStruct *>(e->Value));
        UDTSocket_Destroy(&child);
      }
      Hash_Destroy(&table);
      UDTMux_PostRequest(mux, kUDTRequestSetListener, nullptr, 1);
      Lock(s);
      DropMux(s);
      s->State = kUDTCreated;
      return kUDTOk;
    }
    case kUDTConnecting: {
      s->ConnectError = kWsaNotSocket;
      s->State = kUDTConnectFailed;
      CondVar_Signal(s->ConditionA, 1);
      UDTMuxStruct *mux = s->Mux;
      Unlock(s);
      UDTMux_PostRequest(mux, kUDTRequestUnregister, s, 1);
      Lock(s);
      if (s->Handshake != nullptr) Packet_Destroy(&s->Handshake);
      DropMux(s);
      s->State = kUDTCreated;
      return kUDTOk;
    }
    case kUDTConnected:
    case kUDTBroken: {
      bool wasConnected = s->State == kUDTConnected;
      s->State = kUDTClosing;
      CondVar_Signal(s->ConditionA, 1);
      CondVar_Signal(s->ConditionB, 1);
      if (wasConnected && s->Linger > 0) {
        for (;;) {
          int pending;
          SendBuffer_GetPendingCount(s->SendBuffer, &pending);
          if (pending == 0 || s->State != kUDTClosing) break;
          CondVar_TimedWait(s->ConditionB, s->Mutex, s->Linger * 1000);
        }
      }
      if (s->State == kUDTClosing) SendControl(s, kUDTShutdown, 0);
      s->State = kUDTClosing;
      UDTMuxStruct *mux = s->Mux;
      Unlock(s);
      UDTMux_PostRequest(mux, kUDTRequestUnregister, s, 1);
      Lock(s);
      PeerHistory_Update(AddressWord(s->PeerAddress.Address), s->Rtt, s->BandwidthEstimate);
      FreeConnection(s);
      DropMux(s);
      s->State = kUDTCreated;
      return kUDTOk;
    }
    case kUDTClosing:
    case kUDTClosedByPeer:
      return kWsaInvalid;
    default:
      CORE_FAIL("Unknown socket status: %d\n", s->State);
  }
}

int UDTSocket_Close(echandle socket) {
  UDTSocketStruct *s = SocketOf(socket);
  Lock(s);
  int32_t code = CloseLocked(s);
  Unlock(s);
  return Finish(code);
}

// ---- slots: write and read ------------------------------------------------------------------

int UDTSocket_Write(echandle socket, const uint8_t *data, uint32_t length, uint32_t *written) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(written);
  *written = 0;
  int wake = 0;
  UDTMuxStruct *mux = nullptr;
  Lock(s);
  int32_t code;
  for (;;) {
    if (s->State != kUDTConnected) {
      code = kWsaNotConnected;
      break;
    }
    if (static_cast<int32_t>(length) <= 0) {
      code = kUDTOk;
      break;
    }
    int space;
    SendBuffer_GetFreeSpace(s->SendBuffer, &space);
    uint32_t allowed = length;
    if (SocketRate_CutToAllowance(&s->WriteStats, &allowed) && allowed == 0) {
      code = kWsaWouldBlock;
      break;
    }
    if (space > 0) {
      int taken = 0;
      SendBuffer_Add(s->SendBuffer, data, static_cast<int>(allowed), &taken, &wake);
      *written = static_cast<uint32_t>(taken);
      SocketRate_Count(&s->WriteStats, static_cast<uint32_t>(taken));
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
  Unlock(s);
  if (wake && mux != nullptr) UDTMux_PostRequest(mux, kUDTRequestWake, s, 0);
  return FinishMayBlock(code);
}

int UDTSocket_Read(echandle socket, uint8_t *buffer, uint32_t size, uint32_t *read) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(read);
  *read = 0;
  Lock(s);
  int32_t code;
  for (;;) {
    int count = 0;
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
    if (SocketRate_CutToAllowance(&s->ReadStats, &allowed) && allowed == 0) {
      code = kWsaWouldBlock;
      break;
    }
    if (count > 0) {
      int n = 0;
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
    CondVar_TimedWait(s->ConditionB, s->Mutex, s->ReadTimeout);
  }
  Unlock(s);
  return FinishMayBlock(code);
}

// ---- slots: addresses -----------------------------------------------------------------------

int UDTSocket_GetPeerAddress(echandle socket, IPv4Address *address, uint32_t *port) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(port);
  Lock(s);
  int32_t code = kWsaNotConnected;
  if (s->State == kUDTConnected) {
    *address = s->PeerAddress.Address;
    *port = s->PeerAddress.Port;
    code = kUDTOk;
  }
  Unlock(s);
  return Finish(code);
}

int UDTSocket_GetLocalAddress(echandle socket, IPv4Address *address, uint32_t *port) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(port);
  Lock(s);
  int32_t code = kWsaNotConnected;
  if (s->State != kUDTCreated && s->State != kUDTOpened && s->Mux != nullptr) {
    HostEntryStruct local = {};
    if (Channel_GetLocalAddress(s->Mux->Channel, &local)) {
      *address = local.Address;
      *port = local.Port;
      code = kUDTOk;
    }
  }
  Unlock(s);
  return Finish(code);
}

int UDTSocket_GetRemoteAddress(echandle socket, IPv4Address *address, uint32_t *port) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(port);
  Lock(s);
  *address = s->PeerAddress.Address;
  *port = s->PeerAddress.Port;
  Unlock(s);
  return Finish(kUDTOk);
}

int UDTSocket_GetRemoteAddressString(echandle socket, char *text, uint32_t size) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(text);
  CORE_VERIFY(size != 0, "Pointer is NULL...\n");
  Lock(s);
  const uint8_t *b = s->PeerAddress.Address.Bytes;
  String_Format(text, static_cast<int>(size), "%d.%d.%d.%d:%d", static_cast<int32_t>(b[0]), static_cast<int32_t>(b[1]),
                static_cast<int32_t>(b[2]), static_cast<int32_t>(b[3]), static_cast<int32_t>(s->PeerAddress.Port));
  Unlock(s);
  return Finish(kUDTOk);
}

// ---- slots: options -------------------------------------------------------------------------

// Stores an option under the socket lock: 10022 unless the value is valid and store, which
// may refuse in the socket's state, took it.
template <typename Store>
static int SetOption(echandle socket, bool valid, Store store) {
  UDTSocketStruct *s = SocketOf(socket);
  Lock(s);
  int32_t code = valid && store(s) ? kUDTOk : kWsaInvalid;
  Unlock(s);
  return Finish(code);
}

template <typename T, typename Read>
static int GetOption(echandle socket, T *out, Read read) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(out);
  Lock(s);
  *out = read(s);
  Unlock(s);
  return Finish(kUDTOk);
}

static bool BeforeConnection(UDTSocketStruct *s) {
  return s->State == kUDTCreated || s->State == kUDTOpened || s->State == kUDTBound;
}

int UDTSocket_SetBlocking(echandle socket, uint32_t blocking) {
  return SetOption(socket, true, [blocking](UDTSocketStruct *s) { return s->Blocking = blocking, true; });
}

int UDTSocket_SetReuseAddress(echandle socket, uint32_t on) {
  return SetOption(socket, true, [on](UDTSocketStruct *s) {
    if (s->State != kUDTCreated && s->State != kUDTOpened) return false;
    s->ReuseAddress = on;
    return true;
  });
}

int UDTSocket_SetLinger(echandle socket, uint32_t on, uint32_t seconds) {
  return SetOption(socket, true, [on, seconds](UDTSocketStruct *s) {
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
    s->RecvBufferSize = n > 32 * s->PayloadSize ? n / s->PayloadSize : 32;
    return true;
  });
}

int UDTSocket_SetTimeouts(echandle socket, int32_t readMs, int32_t connectMs, int32_t acceptMs) {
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
    return static_cast<uint32_t>(s->RecvBufferSize) * static_cast<uint32_t>(s->PayloadSize);
  });
}

int UDTSocket_GetTimeouts(echandle socket, int32_t *readMs, int32_t *connectMs, int32_t *acceptMs) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(readMs);
  CORE_CHECK_POINTER(connectMs);
  CORE_CHECK_POINTER(acceptMs);
  Lock(s);
  *readMs = s->ReadTimeout;
  *connectMs = s->WriteTimeout;
  *acceptMs = -1;
  Unlock(s);
  return Finish(kUDTOk);
}

// ---- select sets and waiting ----------------------------------------------------------------

int UDTSelect_GetMaxSize(echandle set, uint32_t *capacity) {
  SelectOf(set);
  CORE_CHECK_POINTER(capacity);
  *capacity = kUDTSelectSize;
  return 1;
}

int UDTSelect_Copy(echandle destination, echandle source) {
  UDTSelectStruct *d = SelectOf(destination);
  UDTSelectStruct *s = SelectOf(source);
  d->Count = s->Count;
  memcpy(d->Members, s->Members, sizeof(d->Members));
  return 1;
}

int UDTSelect_Clear(echandle set) {
  UDTSelectStruct *s = SelectOf(set);
  memset(s->Members, 0, sizeof(s->Members));
  s->Count = 0;
  return 1;
}

int UDTSelect_Add(echandle set, echandle socket) {
  UDTSelectStruct *s = SelectOf(set);
  if (s->Count >= kUDTSelectSize) return 0;
  s->Members[s->Count++] = {0, socket};
  return 1;
}

int UDTSelect_Remove(echandle set, echandle socket) {
  UDTSelectStruct *s = SelectOf(set);
  for (int i = 0; i < s->Count; i++) {
    if (s->Members[i].Socket != socket) continue;
    memmove(&s->Members[i], &s->Members[i + 1], sizeof(UDTSelectMember) * static_cast<size_t>(s->Count - i - 1));
    s->Count--;
    s->Members[s->Count] = {};
    return 1;
  }
  return 0;
}

int UDTSelect_IsSet(echandle set, echandle socket) {
  UDTSelectStruct *s = SelectOf(set);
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
  UDTSelectStruct *s = SelectOf(*set);
  s->ClassCheck = nullptr;
  MEMORY_DELETE(s);
  *set = 0;
  return 1;
}

static bool WouldBlockReader(UDTSocketStruct *s) {
  Lock(s);
  bool blocks = false;
  if (s->State == kUDTConnected) {
    int count;
    RecvBuffer_GetDataCount(s->RecvBuffer, &count);
    blocks = count == 0;
  } else if (s->State == kUDTListening) {
    blocks = s->AcceptTable->Count == 0;
  }
  Unlock(s);
  return blocks;
}

static bool WouldBlockWriter(UDTSocketStruct *s) {
  Lock(s);
  bool blocks = false;
  if (s->State == kUDTConnecting) {
    blocks = true;
  } else if (s->State == kUDTConnected) {
    int space;
    SendBuffer_GetFreeSpace(s->SendBuffer, &space);
    blocks = space == 0;
  }
  Unlock(s);
  return blocks;
}

static uint32_t MarkReady(UDTSelectStruct *set, bool reader) {
  uint32_t count = 0;
  if (set == nullptr) return 0;
  for (int i = 0; i < set->Count; i++) {
    UDTSocketStruct *s = SocketOf(set->Members[i].Socket);
    if (reader ? !WouldBlockReader(s) : !WouldBlockWriter(s)) {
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
  UDTSelectStruct *r = readSet != 0 ? SelectOf(readSet) : nullptr;
  UDTSelectStruct *w = writeSet != 0 ? SelectOf(writeSet) : nullptr;
  int members = (r != nullptr ? r->Count : 0) + (w != nullptr ? w->Count : 0);
  if (exceptSet != 0 || members == 0) return Finish(kWsaInvalid);
  int32_t timeout = static_cast<int32_t>(ms);
  double deadline = timeout >= 0 ? Time_GetPreciseSeconds() + timeout * 0.001 : 0;
  for (;;) {
    uint32_t count = MarkReady(r, true) + MarkReady(w, false);
    if (count > 0) {
      *ready = count;
      return Finish(kUDTOk);
    }
    Platform_Sleep(timeout > 0 ? 1 : 0);
    if (Time_GetPreciseSeconds() >= deadline) {
      *ready = 0;
      return Finish(kWsaWouldBlock);
    }
  }
}

// ---- statistics and rate limits -------------------------------------------------------------

int UDTSocket_ResetStatistics(echandle socket) {
  UDTSocketStruct *s = SocketOf(socket);
  double now = Time_GetSeconds();
  s->StatisticsStart = now;
  SocketRate_Reset(&s->ReadStats, now);
  SocketRate_Reset(&s->WriteStats, now);
  return 1;
}

// One figure of both directions (no lock, as the statistics slots take none).
template <typename T, typename Pick>
static int GetBoth(echandle socket, T *read, T *written, Pick pick) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(read);
  CORE_CHECK_POINTER(written);
  *read = pick(s->ReadStats);
  *written = pick(s->WriteStats);
  return 1;
}

int UDTSocket_GetTotals(echandle socket, uint64_t *read, uint64_t *written) {
  return GetBoth(socket, read, written, [](UDTRateBlock &b) { return b.Total; });
}

int UDTSocket_GetAverageRates(echandle socket, double *read, double *written) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(read);
  CORE_CHECK_POINTER(written);
  return SocketRate_GetAverages(&s->ReadStats, &s->WriteStats, s->StatisticsStart, read, written);
}

int UDTSocket_GetPeakRates(echandle socket, double *read, double *written) {
  return GetBoth(socket, read, written, [](UDTRateBlock &b) { return b.Peak; });
}

int UDTSocket_GetCurrentRates(echandle socket, double *read, double *written) {
  double now = Time_GetSeconds();
  return GetBoth(socket, read, written, [now](UDTRateBlock &b) { return SocketRate_GetCurrent(&b, now); });
}

int UDTSocket_GetRateLimits(echandle socket, uint32_t *read, uint32_t *write) {
  return GetBoth(socket, read, write, [](UDTRateBlock &b) { return static_cast<uint32_t>(b.Limit); });
}

int UDTSocket_SetRateLimits(echandle socket, uint32_t read, uint32_t write) {
  UDTSocketStruct *s = SocketOf(socket);
  s->ReadStats.Limit = static_cast<int32_t>(read);
  s->WriteStats.Limit = static_cast<int32_t>(write);
  return 1;
}

int UDTSocket_GetRecvLimitWait(echandle socket, uint32_t *ms) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(ms);
  return SocketRate_GetLimitWait(&s->ReadStats, ms);
}

int UDTSocket_GetSendLimitWait(echandle socket, uint32_t *ms) {
  UDTSocketStruct *s = SocketOf(socket);
  CORE_CHECK_POINTER(ms);
  return SocketRate_GetLimitWait(&s->WriteStats, ms);
}

// ---- errors ---------------------------------------------------------------------------------

int32_t UDTSocket_GetLastError(echandle) {
  if (gUDT == nullptr) return 0;
  uintptr_t value = 0;
  Tls_GetValue(gUDT->LastError, &value);
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

const char *UDTSocket_ErrorText(int32_t code) { return Socket_ErrorText(code); }

const char *UDTSocket_GetLastErrorText(echandle socket) { return Socket_ErrorText(UDTSocket_GetLastError(socket)); }

// ---- tests ----------------------------------------------------------------------------------

int UDTSocket_GetMuxReferences(echandle socket) {
  UDTSocketStruct *s = SocketOf(socket);
  UDTMutex_Lock(gUDT->MuxMutex);
  int n = s->Mux != nullptr ? s->Mux->References : 0;
  UDTMutex_Unlock(gUDT->MuxMutex);
  return n;
}

uint32_t UDTSocket_GetState(echandle socket) {
  UDTSocketStruct *s = SocketOf(socket);
  Lock(s);
  uint32_t state = s->State;
  Unlock(s);
  return state;
}

int UDTSocket_BindDetached(echandle socket, const IPv4Address *address, uint32_t port) {
  UDTSocketStruct *s = SocketOf(socket);
  Lock(s);
  int32_t code = kWsaInvalid;
  if (s->State == kUDTOpened) {
    HostEntryStruct entry = {};
    if (address != nullptr) {
      entry.Address = *address;
      entry.Port = port;
    }
    code = BindLocked(s, address != nullptr ? &entry : nullptr, 1);
  }
  Unlock(s);
  return Finish(code);
}

int UDTSocket_RunDetachedRound(echandle socket, const uint8_t *datagram, uint32_t length, const IPv4Address *fromAddress,
                               uint32_t fromPort) {
  UDTSocketStruct *s = SocketOf(socket);
  Lock(s);
  UDTMuxStruct *mux = s->Mux;
  Unlock(s);
  if (mux == nullptr || !mux->Detached) return 0;
  UDTRequest r;
  if (ReqQueue_Get(mux->Queue, 0, &r)) HandleMuxRequest(mux, r);
  UDTMux_RunTimers(mux);
  if (datagram == nullptr) return 1;
  CORE_CHECK_POINTER(fromAddress);
  PacketStruct *p = mux->RecvPacket;
  uint32_t room = static_cast<uint32_t>(kPacketHeaderSize + p->PayloadCapacity);
  uint32_t n = length < room ? length : room;  // cut as a receive into the packet would cut it
  memcpy(p->Buffer, datagram, n);
  if (Packet_SetReceived(p, n)) {
    HostEntryStruct from = {};
    from.Address = *fromAddress;
    from.Port = fromPort;
    DispatchDatagram(mux, from);
  }
  return 1;
}

// ---- the "UDT" row of the transport interface -----------------------------------------------

static void RegisterTransportRow() {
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
