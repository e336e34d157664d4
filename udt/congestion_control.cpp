// Congestion control of one UDT connection (the engine calls it on every send decision,
// ACK, NAK and EXP). The period is the pacing gap between two new packets.
#include "udt/congestion_control.h"

#include <cmath>
#include <cstdint>

#include "runtime/core.h"
#include "udt/seqno.h"

// Turns the feedback of one connection into a pacing period and a window, which the getters hand
// out. The setters merely store measurements for later steps, except that CongestionControl_Init
// starts from the stored sequence number, so CongestionControl_SetSeqNo has to come first. ACKs
// adjust the window and may shorten the period, losses lengthen the period, and a timeout only
// ends slow start. Once ended, slow start returns only through CongestionControl_Init.
static const char kCongestionControlTag[] = "congestion_control.c";
constexpr double kRateControlInterval = 0.01;

int CongestionControl_Create(CongestionControlStruct **cc) {
  CORE_CHECK_POINTER(cc);
  CongestionControlStruct *c = MEMORY_NEW(CongestionControlStruct);
  c->ClassCheck = kCongestionControlTag;
  *cc = c;
  return 1;
}

int CongestionControl_Destroy(CongestionControlStruct **cc) {
  CORE_CHECK_POINTER(cc);
  CongestionControlStruct *c = *cc;
  CORE_CHECK_HANDLE(c, kCongestionControlTag);
  c->ClassCheck = nullptr;
  MEMORY_DELETE(c);
  *cc = nullptr;
  return 1;
}

int CongestionControl_SetSeqNo(CongestionControlStruct *cc, int32_t seq) {
  CORE_CHECK_HANDLE(cc, kCongestionControlTag);
  cc->CurrSeqNo = seq;
  return 1;
}

int CongestionControl_SetBandwidth(CongestionControlStruct *cc, double packetsPerSecond) {
  CORE_CHECK_HANDLE(cc, kCongestionControlTag);
  cc->Bandwidth = packetsPerSecond;
  return 1;
}

int CongestionControl_SetRecvRate(CongestionControlStruct *cc, double packetsPerSecond) {
  CORE_CHECK_HANDLE(cc, kCongestionControlTag);
  cc->RecvRate = packetsPerSecond;
  return 1;
}

int CongestionControl_SetRtt(CongestionControlStruct *cc, double seconds) {
  CORE_CHECK_HANDLE(cc, kCongestionControlTag);
  cc->Rtt = seconds;
  return 1;
}

int CongestionControl_GetPeriod(CongestionControlStruct *cc, double *seconds) {
  CORE_CHECK_HANDLE(cc, kCongestionControlTag);
  *seconds = cc->Period;
  return 1;
}

int CongestionControl_GetWindow(CongestionControlStruct *cc, int32_t *packets) {
  CORE_CHECK_HANDLE(cc, kCongestionControlTag);
  // A peer's rate and RTT words can drive the window past what a whole number of packets holds.
  double w = cc->Window;
  *packets = w >= 2147483647.0 ? INT32_MAX : w <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(w);
  return 1;
}

int CongestionControl_Init(CongestionControlStruct *cc, int32_t mss, int32_t flowWindow) {
  CORE_CHECK_HANDLE(cc, kCongestionControlTag);
  cc->MSS = mss;
  cc->SlowStart = 1;
  cc->MaxWindow = flowWindow;
  cc->Loss = 0;
  // Slow start opens with 16 packets, or fewer if the flow window is smaller. The period of one
  // microsecond hardly paces at all, which leaves the window as the effective limit.
  cc->Window = flowWindow < 16 ? flowWindow : 16;
  cc->Period = 0.000001;
  cc->LastRateControlTime = Time_GetPreciseSeconds();
  cc->LastAck = cc->CurrSeqNo;
  // One before the current number, so a loss beginning at CurrSeqNo itself already counts as a new
  // loss event in CongestionControl_OnLoss.
  cc->LastDecreaseSeqNo = SeqNo_Decrement(cc->CurrSeqNo);
  cc->LastDecreasePeriod = cc->Period;
  cc->NakCount = 0;
  cc->DecreaseRandom = 1;
  cc->AverageNakNumber = 0;
  return 1;
}

// Sets the first real pacing gap. A receive rate of 1000 packets/s gives 0.001 s; with no rate
// yet, the window is spread over one round trip plus the interval, so an RTT of 0.1 s and 20
// packets give 0.11 / 20 = 0.0055 s.
static void EndSlowStart(CongestionControlStruct *cc) {
  cc->SlowStart = 0;
  if (cc->RecvRate > 0) {
    cc->Period = 1.0 / cc->RecvRate;
  } else {
    cc->Period = (cc->Rtt + kRateControlInterval) / cc->Window;
  }
}

int CongestionControl_OnAck(CongestionControlStruct *cc, int32_t ack) {
  CORE_CHECK_HANDLE(cc, kCongestionControlTag);
  double now = Time_GetPreciseSeconds();
  // An ACK inside the interval changes nothing, not even LastAck, so the next one accepted in slow
  // start also credits the packets it covered.
  if (now - cc->LastRateControlTime < kRateControlInterval) return 1;
  cc->LastRateControlTime = now;
  if (cc->SlowStart) {
    cc->Window += SeqNo_Length(cc->LastAck, ack);
    cc->LastAck = ack;
    if (cc->Window <= cc->MaxWindow) return 1;
    EndSlowStart(cc);
  } else {
    // A smoothed move towards the packets in flight at the receive rate, plus 16. With window 100,
    // rate 1000 and RTT 0.09 the result is (700 + 100) / 8 + 16 = 116; under steady input it
    // settles 128 above the rate's share, here at 228.
    cc->Window = (7 * cc->Window + cc->RecvRate * (cc->Rtt + kRateControlInterval)) / 8 + 16;
  }
  // The first accepted ACK after a loss skips the rate increase, though the window above has been
  // updated.
  if (cc->Loss) {
    cc->Loss = 0;
    return 1;
  }
  // The unused capacity in packets per second, 1 / Period being the current rate. While the period
  // is longer than before the last decrease, at most a ninth of the bandwidth counts as spare.
  double spare = cc->Bandwidth - 1.0 / cc->Period;
  if (cc->Period > cc->LastDecreasePeriod && spare > cc->Bandwidth / 9) spare = cc->Bandwidth / 9;
  double inc;
  // This branch also keeps zero and negative values away from the logarithm.
  if (spare <= 0) {
    inc = 1.0 / cc->MSS;
  } else {
    // The increase, in packets per interval, grows in powers of ten with the spare bits per
    // second. Spare 100 at MSS 1500 is 1200000 bits, rounded up to 10^7, so inc is 15 / 1500 =
    // 0.01; the floor is 1 / 1500.
    inc = std::pow(10.0, std::ceil(std::log10(spare * cc->MSS * 8))) * 0.0000015 / cc->MSS;
    if (inc < 1.0 / cc->MSS) inc = 1.0 / cc->MSS;
  }
  // Adds inc to the packets sent per interval: a period of 0.001 s means 10 packets, which become
  // 10.01, so the period falls to about 0.000999 s.
  cc->Period = cc->Period * kRateControlInterval / (cc->Period * inc + kRateControlInterval);
  return 1;
}

int CongestionControl_OnLoss(CongestionControlStruct *cc, int32_t firstLost) {
  CORE_CHECK_HANDLE(cc, kCongestionControlTag);
  if (cc->SlowStart) EndSlowStart(cc);
  cc->Loss = 1;
  // A loss beyond the last decrease point opens a new loss event and slows at once: 0.8 ms becomes
  // 0.9 ms, eight ninths of the rate. The old period is saved first, for the cap in
  // CongestionControl_OnAck.
  if (SeqNo_Compare(firstLost, cc->LastDecreaseSeqNo) > 0) {
    cc->LastDecreasePeriod = cc->Period;
    cc->Period *= 1.125;
    // NakCount still holds the previous event's count here, so it is averaged in before being
    // reset. An average of 8 and a count of 16 give 7 + 2 = 9.
    cc->AverageNakNumber = static_cast<int32_t>(std::ceil(cc->AverageNakNumber * 0.875 + cc->NakCount * 0.125));
    cc->NakCount = 1;
    cc->DecreaseCount = 1;
    cc->LastDecreaseSeqNo = cc->CurrSeqNo;
    UDTRandom_Seed(static_cast<uint32_t>(cc->LastDecreaseSeqNo));
    int32_t r = UDTRandom_Next();
    // Picks a random share of the average: 9 with r at 16384 gives 4.5, rounded up to 5. The
    // minimum of 1 keeps the modulo below from dividing by zero.
    cc->DecreaseRandom = static_cast<int32_t>(std::ceil(cc->AverageNakNumber * static_cast<double>(r) / 32768.0));
    if (cc->DecreaseRandom < 1) cc->DecreaseRandom = 1;
  } else if (cc->DecreaseCount++ < 5 && (++cc->NakCount % cc->DecreaseRandom) == 0) {
    // Later NAKs of the same event slow down again only when NakCount is a multiple of
    // DecreaseRandom. DecreaseCount starts at 1, so just four of them are considered; with
    // DecreaseRandom 2, NakCount runs from 2 to 5 and the period grows at 2 and 4.
    cc->Period *= 1.125;
    cc->LastDecreaseSeqNo = cc->CurrSeqNo;
  }
  return 1;
}

int CongestionControl_OnTimeout(CongestionControlStruct *cc) {
  CORE_CHECK_HANDLE(cc, kCongestionControlTag);
  if (cc->SlowStart) EndSlowStart(cc);
  return 1;
}
