// Rate-based congestion control of a UDT sender: slow start up to the peer's flow window,
// then a rate increase every 0.01 s driven by the link capacity and a randomised decrease
// on loss. Times are seconds. Guarded by the socket mutex.
#pragma once
#include <cstdint>

struct CongestionControlStruct {
  const char *ClassCheck;
  int32_t MSS;
  double MaxWindow;
  int32_t CurrSeqNo;
  double Bandwidth;
  double RecvRate;
  double Rtt;
  double Period;
  double Window;
  uint32_t SlowStart;
  uint32_t Loss;
  double LastRateControlTime;
  int32_t LastAck;
  int32_t LastDecreaseSeqNo;
  double LastDecreasePeriod;
  int32_t NakCount;
  int32_t DecreaseRandom;
  int32_t AverageNakNumber;
  int32_t DecreaseCount;
};

int CongestionControl_Create(CongestionControlStruct **cc);
int CongestionControl_Destroy(CongestionControlStruct **cc);
int CongestionControl_SetSeqNo(CongestionControlStruct *cc, int32_t seq);
int CongestionControl_SetBandwidth(CongestionControlStruct *cc, double packetsPerSecond);
int CongestionControl_SetRecvRate(CongestionControlStruct *cc, double packetsPerSecond);
int CongestionControl_SetRtt(CongestionControlStruct *cc, double seconds);
int CongestionControl_GetPeriod(CongestionControlStruct *cc, double *seconds);
// Whole packets.
int CongestionControl_GetWindow(CongestionControlStruct *cc, int32_t *packets);
int CongestionControl_Init(CongestionControlStruct *cc, int32_t mss, int32_t flowWindow);
int CongestionControl_OnAck(CongestionControlStruct *cc, int32_t ack);
int CongestionControl_OnLoss(CongestionControlStruct *cc, int32_t firstLost);
int CongestionControl_OnTimeout(CongestionControlStruct *cc);
