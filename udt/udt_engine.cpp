// The UDT protocol engine: control packets, connection setup, handshakes, data, ACK, ACK2 and
// NAK handling, and the four timers of a socket (send, ACK, NAK, expiry). Runs on the
// multiplexer's worker with the socket's mutex held, and never waits for a caller.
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

// ---- engine: sending control packets --------------------------------------------------------

void UDTEngine_SendControl(UDTSocketStruct *s, int32_t type, int length) {
  // Sends whatever payload the caller has already put in the shared Control packet. Word 1 is not
  // written here, so HandleAck and SendFullAck store the ACK number there before they call.
  PacketStruct *c = s->Control;
  uint32_t *h = Packet_Words(c);
  h[0] = kPacketControlBit | (static_cast<uint32_t>(type) << kPacketTypeShift);
  h[2] = 0;
  h[3] = static_cast<uint32_t>(s->PeerSocketId);
  c->PayloadLength = length;
  Channel_Send(s->Mux->Channel, &s->PeerAddress, c);
}

// A single number takes one word; a range takes two, the first marked with kLossRangeStart. So 5
// to 5 sends 4 bytes and 5 to 8 sends 8 bytes. HandleNak reads the same layout.
static void SendNakRange(UDTSocketStruct *s, int32_t first, int32_t last) {
  int32_t *w = Packet_PayloadWords(s->Control);
  if (first == last) {
    w[0] = first;
    UDTEngine_SendControl(s, kUDTNak, 4);
  } else {
    w[0] = static_cast<int32_t>(static_cast<uint32_t>(first) | kLossRangeStart);
    w[1] = last;
    UDTEngine_SendControl(s, kUDTNak, 8);
  }
}

// With a round trip of 0.1 s and a variance of 0.05 s the bound is 0.3 s. It paces NAK reports,
// expiry and repeated ACKs.
static double RttBound(UDTSocketStruct *s) { return s->Rtt + 4 * s->RttVariance; }

static void ScheduleAck(UDTSocketStruct *s, double now) {
  UDTMux_ScheduleTimer(s->Mux, &s->Timers[kUDTTimerAck], now + kUDTAckInterval);
}

static void ScheduleNak(UDTSocketStruct *s, double now) {
  double wait = RttBound(s);
  UDTMux_ScheduleTimer(s->Mux, &s->Timers[kUDTTimerNak], now + (wait > kUDTAckInterval ? wait : kUDTAckInterval));
}

static void ScheduleExp(UDTSocketStruct *s, double now) {
  // The wait grows with ExpCount: at a bound of 0.3 s it is 0.31 s for a count of 1 and 0.91 s for
  // a count of 3. HandlePacket sets the count back to 1.
  UDTMux_ScheduleTimer(s->Mux, &s->Timers[kUDTTimerExp], now + RttBound(s) * s->ExpCount + kUDTAckInterval);
}

// Takes the due time itself, not a delay as the three helpers above do; kUDTAtOnce makes the timer
// due at the next look.
static void ScheduleSnd(UDTSocketStruct *s, double due) { UDTMux_ScheduleTimer(s->Mux, &s->Timers[kUDTTimerSnd], due); }

// ---- engine: connection setup ---------------------------------------------------------------

static void SetSequenceFields(UDTSocketStruct *s, int32_t isn) {
  s->ISN = isn;
  s->SndLastAck = s->SndLastDataAck = s->RcvLastAck = s->RcvLastAckAck = isn;
  // The "current" numbers are the last ones sent and received, so they start one below the ISN:
  // with ISN 1000 they hold 999 and the first packet is number 1000.
  s->SndCurrSeqNo = s->RcvCurrSeqNo = isn - 1;
}

// The null checks let this run on a socket that never connected or is only partly set up. Control
// and Handshake are not touched here.
void UDTEngine_FreeConnection(UDTSocketStruct *s) {
  if (s->SendBuffer != nullptr) SendBuffer_Destroy(&s->SendBuffer);
  if (s->RecvBuffer != nullptr) RecvBuffer_Destroy(&s->RecvBuffer);
  if (s->SendLoss != nullptr) LossList_Destroy(&s->SendLoss);
  if (s->RecvLoss != nullptr) LossList_Destroy(&s->RecvLoss);
  if (s->AckWindow != nullptr) AckWindow_Destroy(&s->AckWindow);
  if (s->ArrivalWindow != nullptr) PktTimeWindow_Destroy(&s->ArrivalWindow);
  if (s->Congestion != nullptr) CongestionControl_Destroy(&s->Congestion);
}

// Shared by both ends of a handshake. The caller must already have set MSS, PayloadSize,
// FlowWindow, PeerAddress and the sequence fields, because the buffers and the congestion control
// are built from them.
static void SetUpConnection(UDTSocketStruct *s) {
  UDTEngine_FreeConnection(s);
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
  // A remembered peer replaces the starting round trip and bandwidth; without one the socket's
  // present values stay. RttVariance is kept either way.
  if (PeerHistory_Lookup(UDTAddress_Word(s->PeerAddress.Address), &rtt, &bandwidth)) {
    s->Rtt = rtt;
    s->BandwidthEstimate = bandwidth;
  }
  CongestionControl_Create(&s->Congestion);
  CongestionControl_SetSeqNo(s->Congestion, s->SndCurrSeqNo);
  CongestionControl_SetRecvRate(s->Congestion, 0);
  CongestionControl_SetRtt(s->Congestion, s->Rtt);
  CongestionControl_SetBandwidth(s->Congestion, s->BandwidthEstimate);
  CongestionControl_Init(s->Congestion, s->MSS, s->FlowWindow);
  // Made anew for each connection, since its size depends on the payload just negotiated.
  if (s->Control != nullptr) Packet_Destroy(&s->Control);
  Packet_Create(&s->Control);
  // A tiny negotiated payload must still hold every fixed control message.
  Packet_SetPayloadSize(s->Control, s->PayloadSize > kUDTControlRoom ? s->PayloadSize : kUDTControlRoom);
  double now = Time_GetPreciseSeconds();
  // The buffers, loss lists and Control exist by now, which the handlers for this state rely on
  // without null checks. Only three timers start here; the send timer runs when there is something
  // to send.
  s->State = kUDTConnected;
  ScheduleAck(s, now);
  ScheduleNak(s, now);
  ScheduleExp(s, now);
}

// ---- engine: handshakes ---------------------------------------------------------------------

// Requesting side, state 5.
static void HandleAnswer(UDTSocketStruct *s, PacketStruct *p) {
  UDTHandshake hs = Packet_ReadHandshake(p);
  // Taken as unsigned both ways: a negative MSS is no small one but one beyond ours.
  uint32_t mss = static_cast<uint32_t>(hs.MSS);
  // The answer must repeat our ISN, so one that belongs to an earlier attempt is refused. With our
  // MSS at 1500, an answer of 1400 passes, 1501 and 71 do not, and -1 reads as 4294967295 and
  // fails too.
  bool accepted = hs.RequestType == kUDTAnswerAccepted && hs.InitialSeqNo == s->ISN &&
                  mss >= static_cast<uint32_t>(kUDTSmallestAnswerMSS) && mss <= static_cast<uint32_t>(s->MSS);
  // Neither outcome needs the request again; OnSndTimer checks for null before it resends it.
  if (s->Handshake != nullptr) Packet_Destroy(&s->Handshake);
  if (!accepted) {
    Core_Print("UDT: connect answer refused (request type %d, MSS %d)\n", hs.RequestType, hs.MSS);
    UDTMux_UnregisterSocket(s->Mux, s);
    s->ConnectError = kWsaConnectionRefused;
    s->State = kUDTConnectFailed;
    return;
  }
  s->MSS = hs.MSS;
  // An MSS of 1500 leaves 1456 payload bytes. The lower bound checked above keeps this positive.
  s->PayloadSize = hs.MSS - kUDTHeaderOverhead;
  s->FlowWindow = hs.FlowWindow;
  s->PeerSocketId = hs.SocketId;
  SetSequenceFields(s, s->ISN);
  // While connecting, the send timer repeats the request. It is taken out here so that no retry
  // stays scheduled once the same timer paces data.
  UDTMux_UnlinkTimer(s->Mux, &s->Timers[kUDTTimerSnd]);
  SetUpConnection(s);
  s->ConnectError = 0;
}

// Listening side, state 4: the request packet is rewritten in place as the answer.
static void UDTEngine_HandleConnectRequest(UDTSocketStruct *l, PacketStruct *p, const HostEntryStruct &from) {
  UDTMuxStruct *mux = l->Mux;
  UDTHandshake hs = Packet_ReadHandshake(p);
  // The answer is addressed to the requester's socket id. This must happen before hs.SocketId is
  // overwritten with our own id further down.
  Packet_Words(p)[3] = static_cast<uint32_t>(hs.SocketId);
  // Sends hs as it stands at the time of the call. A rejection therefore returns the requester's
  // own fields with only the request type changed.
  auto answer = [&](int32_t requestType) {
    hs.RequestType = requestType;
    Packet_WriteHandshake(p, hs);
    Channel_Send(mux->Channel, &from, p);
  };
  // An MSS of 45 still leaves one payload byte after the 44 bytes of headers; a smaller one would
  // make PayloadSize zero or negative.
  bool usable = hs.MSS >= kUDTSmallestMSS && hs.InitialSeqNo >= 0 && hs.InitialSeqNo <= kSeqNoLast;
  if (hs.Version != kUDTVersion || hs.SocketType != kUDTStream || !usable) {
    if (!usable) Core_Print("UDT: connect request refused (MSS %d, ISN %d)\n", hs.MSS, hs.InitialSeqNo);
    answer(kUDTAnswerRejected);
    return;
  }
  // Address, peer socket id and ISN must all match, so a new attempt by the same peer with another
  // ISN counts as a new connection. The search comes before the backlog check, so a repeated
  // request is still accepted when the backlog is full.
  for (HashEntry *e = mux->Sockets->Oldest; e != nullptr; e = e->Newer) {
    UDTSocketStruct *c = static_cast<UDTSocketStruct *>(e->Value);
    if (UDTAddress_IsSame(c->PeerAddress, from) && c->PeerSocketId == hs.SocketId &&
        c->ISN == hs.InitialSeqNo) {
      // A repeated request of a connection already made gets the same answer again.
      hs.InitialSeqNo = c->ISN;
      hs.MSS = c->MSS;
      hs.FlowWindow = c->FlightFlagSize;
      hs.SocketId = c->SocketId;
      answer(kUDTAnswerAccepted);
      return;
    }
  }
  if (l->AcceptTable->Count >= l->Backlog) {
    answer(kUDTAnswerRejected);
    return;
  }
  UDTSocketStruct *s;
  UDTSocket_CreateRecord(&s);
  UDTSocket_OpenRecord(s);
  // The new socket shares the listener's multiplexer and holds a reference of its own. The count
  // is changed only under the library's multiplexer mutex.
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
  // The smaller MSS wins: a listener at 1500 and a request for 1400 give 1400 and a payload of
  // 1356.
  s->MSS = std::min(hs.MSS, s->MSS);
  s->PayloadSize = s->MSS - kUDTHeaderOverhead;
  s->FlowWindow = hs.FlowWindow;
  SetSequenceFields(s, hs.InitialSeqNo);
  // From here hs turns from the request into the answer, so the peer's flow window and socket id
  // must have been copied to the record before this line. The window offered is limited by both
  // our receive buffer and our flight size.
  hs.FlowWindow = std::min(s->RecvBufferSize, s->FlightFlagSize);
  hs.MSS = s->MSS;
  hs.SocketId = s->SocketId;
  Hash_Insert(l->AcceptTable, s->SocketId, s);
  UDTMux_RegisterSocket(mux, s);
  SetUpConnection(s);
  // Goes out last, when the record is registered and its buffers can take data.
  answer(kUDTAnswerAccepted);
}

// ---- engine: data and control ---------------------------------------------------------------

// Returns 1 when the receive buffer kept the packet; *packet is then its replacement or null.
static int HandleData(UDTSocketStruct *s, PacketStruct **packet) {
  PacketStruct *p = *packet;
  // Counts every data packet that arrives, including those dropped below. HandlePacket sends a
  // light ACK once the count reaches 64.
  s->LightAckCount++;
  double now = Time_GetPreciseSeconds();
  PktTimeWindow_OnArrival(s->ArrivalWindow, now);
  int32_t seq = static_cast<int32_t>(Packet_Words(p)[0] & kPacketSeqNoMask);
  // Numbers such as 32 and 33 form a probe pair: OnSndTimer sends the second without the usual
  // pacing delay, so the spacing of their arrivals feeds the bandwidth estimate.
  if ((seq & 0xF) == 0) {
    PktTimeWindow_OnProbe1(s->ArrivalWindow, now);
  } else if ((seq & 0xF) == 1) {
    PktTimeWindow_OnProbe2(s->ArrivalWindow, now);
  }
  if (seq > kSeqNoLast) return 0;  // the top of the mask is no sequence number
  int32_t offset = SeqNo_Offset(s->RcvLastAck, seq);
  int space;
  RecvBuffer_GetFreeSpace(s->RecvBuffer, &space);
  // The offset counts from the first unacknowledged number: with RcvLastAck 100, packet 103 has
  // offset 3. A negative offset is an old packet already acknowledged; one at or past the free
  // space has no room. Both are dropped without touching the loss list.
  if (offset < 0 || offset >= space) return 0;
  // Once this succeeds the buffer owns the packet and p must not be used again; the code below
  // works from seq alone.
  if (!RecvBuffer_AddPacket(s->RecvBuffer, packet, offset)) return 0;
  int32_t expected = SeqNo_Increment(s->RcvCurrSeqNo);
  // A jump means that packets are missing. With 10 as the highest number received and 14 arriving,
  // 11 to 13 are recorded as lost and reported at once, without waiting for the NAK timer.
  if (SeqNo_Compare(seq, expected) > 0) {
    int32_t last = SeqNo_Decrement(seq);
    LossList_Insert(s->RecvLoss, expected, last, nullptr);
    SendNakRange(s, expected, last);
  }
  if (SeqNo_Compare(seq, s->RcvCurrSeqNo) > 0) {
    s->RcvCurrSeqNo = seq;
  } else {
    // Not newer than the highest number seen, so it fills a gap and must leave the loss list, or
    // it would be reported again and hold back the ACK position.
    LossList_Remove(s->RecvLoss, seq);
  }
  return 1;
}

static void SendLightAck(UDTSocketStruct *s) {
  int32_t ack;
  // Acknowledges up to the first missing number or, with no gaps, up to the next one expected.
  // Unlike SendFullAck this neither moves RcvLastAck nor hands data to the reader, and the other
  // side sends no ACK2 for it.
  if (!LossList_GetFirst(s->RecvLoss, &ack)) ack = SeqNo_Increment(s->RcvCurrSeqNo);
  Packet_PayloadWords(s->Control)[kUDTAckNumber] = ack;
  UDTEngine_SendControl(s, kUDTAck, kUDTLightAckSize);
}

static bool IsSeqNo(int32_t v) { return v >= 0 && v <= kSeqNoLast; }

// An acknowledgement beyond what was sent is refused: it would release packets never sent.
static bool AckBeyondSent(UDTSocketStruct *s, int32_t ack) {
  // An ACK names the next number expected, so one past the last sent is the highest valid value:
  // after sending 20, an ACK of 21 is accepted and 22 is refused.
  return !IsSeqNo(ack) || SeqNo_Compare(ack, SeqNo_Increment(s->SndCurrSeqNo)) > 0;
}

static void HandleAck(UDTSocketStruct *s, PacketStruct *p) {
  const int32_t *w = Packet_PayloadWords(p);
  if (p->PayloadLength == kUDTLightAckSize) {
    int32_t ack = w[kUDTAckNumber];
    if (AckBeyondSent(s, ack)) return;
    if (SeqNo_Compare(ack, s->SndLastAck) >= 0) {
      // A window that the peer set to the bottom of the range may not wrap around.
      int64_t window = static_cast<int64_t>(s->FlowWindow) - SeqNo_Offset(s->SndLastAck, ack);
      s->FlowWindow = window < INT32_MIN ? INT32_MIN : static_cast<int32_t>(window);
      s->SndLastAck = ack;
    }
    return;
  }
  // The length is checked before the further words are read; a message of another size is ignored.
  if (p->PayloadLength != kUDTFullAckSize && p->PayloadLength != kUDTRatesAckSize) return;
  int32_t ack = w[kUDTAckNumber];
  if (AckBeyondSent(s, ack)) return;
  // The ACK2 returns the ACK's own number, by which the peer finds the send time. It is sent even
  // for an ACK that is out of date by position.
  Packet_Words(s->Control)[1] = Packet_Words(p)[1];
  UDTEngine_SendControl(s, kUDTAck2, 0);
  // Equal positions count too: the peer may repeat an ACK just to announce a changed window.
  if (SeqNo_Compare(ack, s->SndLastAck) >= 0) {
    s->FlowWindow = w[kUDTAckWindow];
    s->SndLastAck = ack;
  }
  if (SeqNo_Compare(ack, s->SndLastDataAck) > 0) {
    // Counted from SndLastDataAck, not SndLastAck, because light ACKs may have moved the latter
    // without releasing any packets.
    int32_t released = SeqNo_Offset(s->SndLastDataAck, ack);
    s->SndLastDataAck = ack;
    SendBuffer_Acknowledge(s->SendBuffer, released);
    LossList_RemoveUpTo(s->SendLoss, SeqNo_Decrement(s->SndLastDataAck));
    // A negative round trip would turn every timer and the pacing backwards.
    if (w[kUDTAckRtt] >= 0 && w[kUDTAckRttVariance] >= 0) {
      s->Rtt = w[kUDTAckRtt] * 0.000001;
      s->RttVariance = w[kUDTAckRttVariance] * 0.000001;
    }
    CongestionControl_SetRtt(s->Congestion, s->Rtt);
    if (p->PayloadLength == kUDTRatesAckSize) {
      int32_t bandwidth = w[kUDTAckBandwidth];
      // One eighth of the new value is mixed in: 1000 and a report of 1800 give (7000 + 1800) / 8
      // = 1100. The 64-bit product is needed because seven times an estimate above about 306
      // million overflows 32 bits.
      if (bandwidth > 0) s->BandwidthEstimate = static_cast<int32_t>((7 * static_cast<int64_t>(s->BandwidthEstimate) + bandwidth) / 8);
      CongestionControl_SetRecvRate(s->Congestion, w[kUDTAckRecvRate]);
      CongestionControl_SetBandwidth(s->Congestion, s->BandwidthEstimate);
    }
    CongestionControl_OnAck(s->Congestion, ack);
    // OnSndTimer stops rescheduling itself when the window is full, so an ACK has to start it
    // again. A timer still linked keeps its due time, which preserves the pacing.
    if (!s->Timers[kUDTTimerSnd].Linked) ScheduleSnd(s, kUDTAtOnce);
  }
}

static bool AtOrAbove(int32_t a, int32_t b) { return SeqNo_Compare(a, b) >= 0; }

// Cuts a reported range to what is still unacknowledged and was really sent. With SndLastAck 50
// and SndCurrSeqNo 60, a report of 45 to 70 becomes 50 to 60, and one of 40 to 45 is dropped.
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
  // The mask strips the range mark from the first word. The congestion control is told once per
  // report, however many losses it lists.
  if (count > 0) CongestionControl_OnLoss(s->Congestion, static_cast<int32_t>(static_cast<uint32_t>(w[0]) & kPacketSeqNoMask));
  // A marked word takes the next word as its end, and an unmarked word stands alone: marked 11,
  // 13, 20 means 11 to 13 and 20.
  for (int i = 0; i < count;) {
    uint32_t word = static_cast<uint32_t>(w[i]);
    if ((word & kLossRangeStart) != 0) {
      if (i + 1 >= count) break;  // a range start without its end word
      int32_t first = static_cast<int32_t>(word & kPacketSeqNoMask);
      int32_t last = w[i + 1];
      i += 2;
      // i has already moved past both words, so a malformed range is skipped and the rest of the
      // report is still read.
      if (!IsSeqNo(first) || !IsSeqNo(last) || SeqNo_Compare(first, last) > 0) continue;
      AddSendLoss(s, first, last);
    } else {
      i++;
      if (IsSeqNo(static_cast<int32_t>(word))) AddSendLoss(s, static_cast<int32_t>(word), static_cast<int32_t>(word));
    }
  }
  // While anything is unacknowledged, the oldest such number is queued as well, even if the report
  // does not name it.
  if (SeqNo_Compare(s->SndLastAck, s->SndCurrSeqNo) <= 0) LossList_Insert(s->SendLoss, s->SndLastAck, s->SndLastAck, nullptr);
  // Unlike HandleAck, this moves the timer even when it is already scheduled, so the resend does
  // not wait out the pacing delay.
  ScheduleSnd(s, kUDTAtOnce);
}

static void HandleAck2(UDTSocketStruct *s, PacketStruct *p) {
  int32_t position;
  double sent;
  // Finds the position and send time that SendFullAck stored under this ACK number; an ACK2 with
  // no matching entry gives no sample.
  if (!AckWindow_Acknowledge(s->AckWindow, static_cast<int32_t>(Packet_Words(p)[1]), &position, &sent)) return;
  double sample = Time_GetPreciseSeconds() - sent;
  // The variance comes first because it needs the old round trip. With Rtt 0.100, variance 0.020
  // and a sample of 0.180, the variance becomes (0.060 + 0.080) / 4 = 0.035 and then Rtt (0.700 +
  // 0.180) / 8 = 0.110.
  s->RttVariance = (3 * s->RttVariance + std::fabs(sample - s->Rtt)) / 4;
  s->Rtt = (7 * s->Rtt + sample) / 8;
  // The peer is now known to have this position, and SendFullAck stays quiet until there is a
  // later one. An ACK2 arriving out of order cannot move it back.
  if (SeqNo_Compare(position, s->RcvLastAckAck) > 0) s->RcvLastAckAck = position;
}

static void HandleControl(UDTSocketStruct *s, PacketStruct *p) {
  int32_t type = Packet_TypeOfWord(Packet_Words(p)[0]);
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
      // A shutdown that meets our own close completes it; in a connected socket it means that the
      // peer left first.
      s->State = s->State == kUDTClosing ? kUDTClosedByPeer : kUDTBroken;
      break;
    case kUDTAck2:
      ScheduleNak(s, now);
      HandleAck2(s, p);
      break;
    // A keep-alive needs nothing more: HandlePacket has already noted that the peer is alive.
    default:
      break;
  }
}

// Every datagram for a socket, on the worker under the socket mutex.
int UDTEngine_HandlePacket(UDTSocketStruct *s, PacketStruct **packet, const HostEntryStruct &from) {
  PacketStruct *p = *packet;
  bool control = (Packet_Words(p)[0] & kPacketControlBit) != 0;
  if (s->State == kUDTConnected || s->State == kUDTClosing) {
    double now = Time_GetPreciseSeconds();
    s->LastResponseTime = now;
    s->ExpCount = 1;
    // True when all that was sent is acknowledged, for example last sent 20 and SndLastAck 21.
    // With data in flight only an ACK or NAK puts expiry off, so a peer that sends but
    // acknowledges nothing still triggers a resend.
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
  // Outside a connection only a full-sized handshake counts; the length check protects the
  // handshake reads that follow.
  if (!control || Packet_TypeOfWord(Packet_Words(p)[0]) != kUDTHandshake || p->PayloadLength < kUDTHandshakeSize) {
    return 0;
  }
  if (s->State == kUDTConnecting) {
    HandleAnswer(s, p);
  } else if (s->State == kUDTListening && s->AcceptTable != nullptr) {
    UDTEngine_HandleConnectRequest(s, p, from);
  }
  return 0;
}

// ---- engine: timers -------------------------------------------------------------------------

static void SendData(UDTSocketStruct *s, PacketStruct *p, int32_t seq) {
  uint32_t *h = Packet_Words(p);
  h[0] = static_cast<uint32_t>(seq) & kPacketSeqNoMask;
  h[1] = 0;
  h[2] = 0;
  h[3] = static_cast<uint32_t>(s->PeerSocketId);
  Channel_Send(s->Mux->Channel, &s->PeerAddress, p);
}

static void OnSndTimer(UDTSocketStruct *s, double now) {
  if (s->State == kUDTConnecting) {
    // The send timer doubles as the connect timer: it repeats the request every ConnectRetry
    // seconds until ConnectTimeout has passed since ConnectStart.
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
  // Lost packets go before new ones and are not held back by the window. One packet is resent per
  // run, then the pacing period applies.
  while (LossList_PopFirst(s->SendLoss, &lost)) {
    PacketStruct *p = nullptr;
    // The send buffer starts at SndLastDataAck: if that is 50, lost number 53 is the packet at
    // offset 3.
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
    // Returning without a new due time stops the send timer while the window is full; an ACK, a
    // NAK or the expiry timer can start it again.
    if (SeqNo_Length(s->SndLastAck, SeqNo_Increment(s->SndCurrSeqNo)) > window) return;
    PacketStruct *p;
    SendBuffer_GetNextPacket(s->SendBuffer, &p);
    if (p == nullptr) return;
    s->SndCurrSeqNo = SeqNo_Increment(s->SndCurrSeqNo);
    CongestionControl_SetSeqNo(s->Congestion, s->SndCurrSeqNo);
    SendData(s, p, s->SndCurrSeqNo);
    // After a number divisible by 16 the loop goes round once more, so 32 and 33 leave back to
    // back as a probe pair. The window and the buffer are still checked for the second packet.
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
  // 0.25 s gives 250000. Values beyond about 2147 s are clamped, because converting an
  // out-of-range double to an integer is undefined.
  return us >= 2147483647.0 ? INT32_MAX : us <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(us);
}

static void SendFullAck(UDTSocketStruct *s, double now) {
  int32_t ack;
  if (!LossList_GetFirst(s->RecvLoss, &ack)) ack = SeqNo_Increment(s->RcvCurrSeqNo);
  int32_t order = SeqNo_Compare(ack, s->RcvLastAck);
  if (order > 0) {
    // Everything before the first gap is now in order, and the receive buffer is told how many
    // more packets that covers.
    RecvBuffer_Acknowledge(s->RecvBuffer, SeqNo_Offset(s->RcvLastAck, ack));
    s->RcvLastAck = ack;
  } else if (order == 0) {
    // The same position is repeated only after a full round-trip bound, which gives the ACK2 time
    // to arrive.
    if (now - s->LastAckTime < RttBound(s)) return;
  } else {
    return;
  }
  if (SeqNo_Compare(s->RcvLastAck, s->RcvLastAckAck) <= 0) return;
  s->AckSeqNo = SeqNo_Increment(s->AckSeqNo);
  int32_t *w = Packet_PayloadWords(s->Control);
  int space;
  RecvBuffer_GetFreeSpace(s->RecvBuffer, &space);
  w[kUDTAckNumber] = s->RcvLastAck;
  w[kUDTAckRtt] = MicrosecondsWord(s->Rtt);
  w[kUDTAckRttVariance] = MicrosecondsWord(s->RttVariance);
  // At least 2 is offered even when the buffer is full, so the sender's flow window does not close
  // completely.
  w[kUDTAckWindow] = space > 2 ? space : 2;
  int length = kUDTFullAckSize;
  // The rates are added only when more than 10 ms have passed since the last full ACK; the length
  // tells the receiver which form it has.
  if (now - s->LastAckTime > kUDTAckInterval) {
    PktTimeWindow_GetRecvSpeed(s->ArrivalWindow, &w[kUDTAckRecvRate]);
    PktTimeWindow_GetBandwidth(s->ArrivalWindow, &w[kUDTAckBandwidth]);
    length = kUDTRatesAckSize;
  }
  Packet_Words(s->Control)[1] = static_cast<uint32_t>(s->AckSeqNo);
  UDTEngine_SendControl(s, kUDTAck, length);
  s->LastAckTime = now;
  // Remembers which position this ACK number carried and when it left, for HandleAck2 to turn into
  // a round-trip sample.
  AckWindow_Store(s->AckWindow, s->AckSeqNo, s->RcvLastAck, now);
}

static void OnAckTimer(UDTSocketStruct *s, double now) {
  if (s->State != kUDTConnected && s->State != kUDTClosing) return;
  SendFullAck(s, now);
  ScheduleAck(s, now);
  // Starts the count afresh, so light ACKs fill in only when 64 packets arrive between two runs of
  // this timer.
  s->LightAckCount = 0;
}

static void OnNakTimer(UDTSocketStruct *s, double now) {
  if (s->State != kUDTConnected && s->State != kUDTClosing) return;
  if (!LossList_IsEmpty(s->RecvLoss)) {
    int count;
    // The report is limited to one payload, counted in words: a payload of 1456 bytes holds 364.
    // The timer repeats it as long as gaps remain.
    LossList_GetReport(s->RecvLoss, Packet_PayloadWords(s->Control), s->PayloadSize / 4, &count);
    UDTEngine_SendControl(s, kUDTNak, count * 4);
  }
  ScheduleNak(s, now);
}

static void OnExpTimer(UDTSocketStruct *s, double now) {
  if (s->State != kUDTConnected && s->State != kUDTClosing) return;
  double silent = now - s->LastResponseTime;
  // The peer is given up after 30 s of silence, or after just over 3 s once more than 16 expiries
  // have passed without a packet. The count alone is not enough, since on a fast link 16 expiries
  // pass quickly.
  if ((s->ExpCount > 16 && silent > 3.0) || silent > 30.0) {
    s->State = s->State == kUDTClosing ? kUDTClosedByPeer : kUDTBroken;
    return;
  }
  if (SeqNo_Increment(s->SndCurrSeqNo) != s->SndLastAck) {
    // With no answer to data in flight, everything from the oldest unacknowledged number to the
    // last one sent is queued again; an idle connection sends a keep-alive instead.
    LossList_Insert(s->SendLoss, s->SndLastAck, s->SndCurrSeqNo, nullptr);
  } else {
    UDTEngine_SendControl(s, kUDTKeepAlive, 0);
  }
  int pending;
  SendBuffer_GetPendingCount(s->SendBuffer, &pending);
  if (pending > 0) ScheduleSnd(s, kUDTAtOnce);
  CongestionControl_OnTimeout(s->Congestion);
  // Raised before scheduling, so each silent round waits one round-trip bound longer than the one
  // before.
  s->ExpCount++;
  ScheduleExp(s, now);
}

// Must be entered with the socket locked and returns with it unlocked. Both snapshots are taken
// under the lock, so their difference is exactly what this timer changed; the waiters are woken
// after the unlock.
static void RunTimerLocked(UDTSocketStruct *s, int32_t type, double now) {
  UDTSnapshot before = UDTSocket_TakeSnapshot(s);
  switch (type) {
    case kUDTTimerSnd: OnSndTimer(s, now); break;
    case kUDTTimerAck: OnAckTimer(s, now); break;
    case kUDTTimerNak: OnNakTimer(s, now); break;
    case kUDTTimerExp: OnExpTimer(s, now); break;
    default:
      CORE_FAIL("Unknown timer type: %d\n", type);
  }
  UDTSnapshot after = UDTSocket_TakeSnapshot(s);
  UDTSocket_Unlock(s);
  UDTSocket_WakeWaiters(s, before, after);
}

void UDTEngine_RunTimer(UDTSocketStruct *s, int32_t type, double now) {
  UDTSocket_Lock(s);
  RunTimerLocked(s, type, now);
}
