// UDT byte statistics and rate limits: the socket's two rate blocks (the socket layer's
// scheme) read and set through the transport row's statistics slots.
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

// ---- statistics and rate limits -------------------------------------------------------------

int UDTSocket_ResetStatistics(echandle socket) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  // One clock reading serves the start time and both rate blocks, so the two directions are
  // measured from the same moment.
  double now = Time_GetSeconds();
  s->StatisticsStart = now;
  SocketRate_Reset(&s->ReadStats, now);
  SocketRate_Reset(&s->WriteStats, now);
  return 1;
}

// One figure of both directions (no lock, as the statistics slots take none).
template <typename T, typename Pick>
static int GetBoth(echandle socket, T *read, T *written, Pick pick) {
  // Pick is applied to the read block and then to the write block. Both output pointers are
  // checked before either is written. Without a lock, the two figures are separate readings and
  // may straddle an update.
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(read);
  CORE_CHECK_POINTER(written);
  *read = pick(s->ReadStats);
  *written = pick(s->WriteStats);
  return 1;
}

int UDTSocket_GetTotals(echandle socket, uint64_t *read, uint64_t *written) {
  return GetBoth(socket, read, written, [](UDTRateBlock &b) { return b.Total; });
}

// The averages also need StatisticsStart, which belongs to the socket and not to a rate block, so
// GetBoth with its one-block pick does not fit here.
int UDTSocket_GetAverageRates(echandle socket, double *read, double *written) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(read);
  CORE_CHECK_POINTER(written);
  return SocketRate_GetAverages(&s->ReadStats, &s->WriteStats, s->StatisticsStart, read, written);
}

int UDTSocket_GetPeakRates(echandle socket, double *read, double *written) {
  return GetBoth(socket, read, written, [](UDTRateBlock &b) { return b.Peak; });
}

int UDTSocket_GetCurrentRates(echandle socket, double *read, double *written) {
  // Read once, ahead of the picks, so both rates refer to the same instant. It is the clock
  // UDTSocket_ResetStatistics uses, not the precise one that drives the timers; the two should not
  // be mixed.
  double now = Time_GetSeconds();
  return GetBoth(socket, read, written, [now](UDTRateBlock &b) { return SocketRate_GetCurrent(&b, now); });
}

int UDTSocket_GetRateLimits(echandle socket, uint32_t *read, uint32_t *write) {
  // The limit is stored signed, and this cast undoes the one in UDTSocket_SetRateLimits:
  // 0xFFFFFFFF is kept as -1 and comes back as 0xFFFFFFFF.
  return GetBoth(socket, read, write, [](UDTRateBlock &b) { return static_cast<uint32_t>(b.Limit); });
}

// Replaces both limits together; to change one, pass the other's present value from
// UDTSocket_GetRateLimits. The totals and the start time are left as they are.
int UDTSocket_SetRateLimits(echandle socket, uint32_t read, uint32_t write) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  s->ReadStats.Limit = static_cast<int32_t>(read);
  s->WriteStats.Limit = static_cast<int32_t>(write);
  return 1;
}

// Works on the read block alone, so the limit for sending has no part in the answer.
int UDTSocket_GetRecvLimitWait(echandle socket, uint32_t *ms) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(ms);
  return SocketRate_GetLimitWait(&s->ReadStats, ms);
}

// The counterpart for sending: it works on the write block and its own limit.
int UDTSocket_GetSendLimitWait(echandle socket, uint32_t *ms) {
  UDTSocketStruct *s = UDTSocket_FromHandle(socket);
  CORE_CHECK_POINTER(ms);
  return SocketRate_GetLimitWait(&s->WriteStats, ms);
}
