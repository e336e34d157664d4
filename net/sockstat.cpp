// Byte statistics and per-second rate limits: the one rate block of both transports, and the
// socket record's slots over it. The scheme is whole clock seconds of the millisecond clock:
// each direction counts the bytes of the second it last counted in, and a limit allows at most
// L bytes in one such second (no sliding window). Called on every transfer of every peer
// connection: constant time, one clock read.
#include "net/sockets.h"

namespace {

// Traffic older than this many seconds is no current rate any more.
constexpr uint32_t kIdleSeconds = 4;
// Until this much time has passed since the start, averages are reported as 0, since dividing by a
// tiny span would inflate them.
constexpr double kAverageAfterSeconds = 4.0;

// Going through uint64_t makes a clock value past the uint32_t range wrap, where a direct
// conversion from double would be undefined.
uint32_t ClockSecond(double now) { return static_cast<uint32_t>(static_cast<uint64_t>(now)); }

}  // namespace

// ---- one direction --------------------------------------------------------------------------

void SocketRate_Count(SocketRateBlock *block, uint32_t bytes) {
  // Bytes gather in SecondBytes until a call falls in another second; only then does the finished
  // sum become Rate and possibly raise Peak. With 300 and 200 bytes in second 10 and 50 in second
  // 11, the third call sets Rate to 500 and SecondBytes to 50.
  uint32_t second = ClockSecond(Time_GetSeconds());
  block->Total += bytes;
  if (second == block->CountedSecond) {
    block->SecondBytes += static_cast<int32_t>(bytes);
    return;
  }
  block->Rate = block->SecondBytes;
  if (block->Rate > block->Peak) block->Peak = block->Rate;
  // Comes after the peak update, so a burst before a long pause still counts for Peak although
  // Rate drops to 0.
  if (second - block->CountedSecond > kIdleSeconds) block->Rate = 0.0;
  block->SecondBytes = static_cast<int32_t>(bytes);
  block->CountedSecond = second;
}

// Returns 0 and leaves length alone when no limit is set, otherwise 1, with length possibly cut to
// 0. At a limit of 1000 with 800 bytes counted this second, a request for 500 becomes 200. Nothing
// is reserved: the bytes really moved have to be reported through SocketRate_Count.
int SocketRate_CutToAllowance(SocketRateBlock *block, uint32_t *length) {
  if (block->Limit <= 0) return 0;
  uint32_t second = ClockSecond(Time_GetSeconds());
  int64_t left = block->Limit;
  if (second == block->CountedSecond) left -= block->SecondBytes;
  if (left < 0) left = 0;
  if (static_cast<int64_t>(*length) > left) *length = static_cast<uint32_t>(left);
  return 1;
}

int SocketRate_GetLimitWait(const SocketRateBlock *block, uint32_t *ms) {
  *ms = 0;
  if (block->Limit <= 0 || block->SecondBytes < block->Limit) return 0;
  double now = Time_GetSeconds();
  // What is left of the counted second: CountedSecond 100 at time 100.25 gives 750 ms. Once that
  // second is over the value is 0 or less and no wait is reported, so an old SecondBytes does not
  // hold anyone up.
  double left = (1.0 - (now - block->CountedSecond)) * 1000.0;
  int64_t wait = static_cast<int64_t>(left);  // truncated toward zero
  if (wait <= 0) return 0;
  *ms = static_cast<uint32_t>(wait);
  return 1;
}

// Limit is left as it is, so a reset does not lift it, but clearing SecondBytes gives back the
// full allowance for the running second.
void SocketRate_Reset(SocketRateBlock *block, double now) {
  block->Total = 0;
  block->SecondBytes = 0;
  block->CountedSecond = ClockSecond(now);
  block->Rate = 0.0;
  block->Peak = 0.0;
}

double SocketRate_GetCurrent(SocketRateBlock *block, double now) {
  // Without traffic SocketRate_Count does not run to clear Rate, so the reader does it here and
  // therefore needs a writable block.
  if (now - block->CountedSecond > kIdleSeconds) block->Rate = 0.0;
  return block->Rate;
}

int SocketRate_GetAverages(const SocketRateBlock *receive, const SocketRateBlock *send, double start, double *receiveRate,
                           double *sendRate) {
  *receiveRate = 0.0;
  *sendRate = 0.0;
  // A start of 0 or less gives the result 0, while too short a span gives 1; both rates are 0 in
  // either case.
  if (start <= 0.0) return 0;
  double elapsed = Time_GetSeconds() - start;
  if (elapsed < kAverageAfterSeconds) return 1;
  *receiveRate = static_cast<double>(receive->Total) / elapsed;
  *sendRate = static_cast<double>(send->Total) / elapsed;
  return 1;
}

// ---- the socket record's slots --------------------------------------------------------------

int Socket_ResetStatistics(SocketStruct *socket) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  // The same time goes into the start and both blocks, so the averages divide totals gathered over
  // the same span.
  double now = Time_GetSeconds();
  socket->StatisticsStart = now;
  SocketRate_Reset(&socket->Receive, now);
  SocketRate_Reset(&socket->Send, now);
  return 1;
}

int Socket_CountReceived(SocketStruct *socket, uint32_t bytes) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  SocketRate_Count(&socket->Receive, bytes);
  return 1;
}

int Socket_CountSent(SocketStruct *socket, uint32_t bytes) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  SocketRate_Count(&socket->Send, bytes);
  return 1;
}

int Socket_GetRecvAllowance(SocketStruct *socket, uint32_t *length) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(length);
  return SocketRate_CutToAllowance(&socket->Receive, length);
}

int Socket_GetSendAllowance(SocketStruct *socket, uint32_t *length) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(length);
  return SocketRate_CutToAllowance(&socket->Send, length);
}

int Socket_GetTotals(SocketStruct *socket, uint64_t *received, uint64_t *sent) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(received);
  CORE_CHECK_POINTER(sent);
  *received = socket->Receive.Total;
  *sent = socket->Send.Total;
  return 1;
}

int Socket_GetAverageRates(SocketStruct *socket, double *receive, double *send) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(receive);
  CORE_CHECK_POINTER(send);
  return SocketRate_GetAverages(&socket->Receive, &socket->Send, socket->StatisticsStart, receive, send);
}

int Socket_GetPeakRates(SocketStruct *socket, double *receive, double *send) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(receive);
  CORE_CHECK_POINTER(send);
  *receive = socket->Receive.Peak;
  *send = socket->Send.Peak;
  return 1;
}

int Socket_GetCurrentRates(SocketStruct *socket, double *receive, double *send) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(receive);
  CORE_CHECK_POINTER(send);
  double now = Time_GetSeconds();
  *receive = SocketRate_GetCurrent(&socket->Receive, now);
  *send = SocketRate_GetCurrent(&socket->Send, now);
  return 1;
}

int Socket_GetRateLimits(SocketStruct *socket, uint32_t *receive, uint32_t *send) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(receive);
  CORE_CHECK_POINTER(send);
  *receive = socket->Receive.Limit > 0 ? static_cast<uint32_t>(socket->Receive.Limit) : 0;
  *send = socket->Send.Limit > 0 ? static_cast<uint32_t>(socket->Send.Limit) : 0;
  return 1;
}

int Socket_SetRateLimits(SocketStruct *socket, uint32_t receive, uint32_t send) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  // A limit of 0 switches limiting off for that direction. Bytes already counted in the running
  // second count against a new limit at once.
  socket->Receive.Limit = static_cast<int32_t>(receive);
  socket->Send.Limit = static_cast<int32_t>(send);
  return 1;
}

int Socket_GetRecvLimitWait(SocketStruct *socket, uint32_t *ms) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(ms);
  return SocketRate_GetLimitWait(&socket->Receive, ms);
}

int Socket_GetSendLimitWait(SocketStruct *socket, uint32_t *ms) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(ms);
  return SocketRate_GetLimitWait(&socket->Send, ms);
}
