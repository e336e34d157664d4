// ICMP echo over the platform's ping socket (raw socket as fallback). The latency controller
// times echoes with it; a limited TTL makes a router on the way answer with time-exceeded.
#include "net/icmp.h"

#include <cstring>

// Sends one ICMP echo at a time and turns the platform's answer into caller-supplied out-values.
// The ping functions clear those values, call Echo to send and time the request, then copy the
// reply's fields out. Icmp_PingDefault builds a fixed payload and goes through Icmp_PingData. A
// result of 0 means the request could not be sent; a time-out is a result of 1 told apart by its
// status.
static const char kIcmpClassCheck[] = "icmp.c";
constexpr uint32_t kNoRoundTrip = 0xFFFFFFFF;

int Icmp_Init() { return 1; }
int Icmp_Exit() { return 1; }

// The socket is opened before the record is allocated, so a failed open has nothing to free and
// leaves the caller's pointer null.
int Icmp_CreateKind(IcmpStruct **icmp, int mode) {
  CORE_CHECK_POINTER(icmp);
  *icmp = nullptr;
  int handle = -1;
  int raw = 0;
  int error = 0;
  if (!PlatformIcmp_Open(mode, &handle, &raw, &error)) {
    Core_Print("Unable to open requested socket\n");
    return 0;
  }
  IcmpStruct *i = MEMORY_NEW(IcmpStruct);
  i->ClassCheck = kIcmpClassCheck;
  i->Handle = handle;
  i->Raw = raw;
  *icmp = i;
  return 1;
}

int Icmp_Create(IcmpStruct **icmp) { return Icmp_CreateKind(icmp, kPlatformIcmpAny); }

int Icmp_Destroy(IcmpStruct **icmp) {
  CORE_CHECK_POINTER(icmp);
  IcmpStruct *i = *icmp;
  CORE_CHECK_HANDLE(i, kIcmpClassCheck);
  // When closing fails, the record and the caller's pointer stay as they were.
  if (!PlatformIcmp_Close(i->Handle)) return 0;
  MEMORY_DELETE(i);
  *icmp = nullptr;
  return 1;
}

// The shared step of both echoes: 0 when the request could not be sent.
static int Echo(IcmpStruct *icmp, const IPv4Address *address, uint32_t timeoutMs, uint32_t ttl, const void *request,
                uint32_t requestSize, void *data, uint32_t dataSize, PlatformIcmpReply *reply, double *ms) {
  int error = 0;
  // Taken before the send, so ms covers sending and waiting: 0.0123 s becomes 12.3 ms, and a
  // time-out gives the time waited.
  double start = Time_GetPreciseSeconds();
  int result = PlatformIcmp_Echo(icmp->Handle, icmp->Raw, address->Bytes, ttl, request, requestSize, timeoutMs,
                                 reply, data, dataSize, &error);
  if (result < 0) {
    Core_Print("SendEcho failed (%d : 0x%.8X)\n", error, error);
    return 0;
  }
  *ms = (Time_GetPreciseSeconds() - start) * 1000.0;
  return 1;
}

int Icmp_Ping(IcmpStruct *icmp, const IPv4Address *address, uint32_t timeoutMs, uint32_t ttl,
              IPv4Address *replyAddress, double *ms, uint32_t *roundTrip, uint32_t *replyTtl, uint32_t *status) {
  CORE_CHECK_HANDLE(icmp, kIcmpClassCheck);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(replyAddress);
  CORE_CHECK_POINTER(ms);
  CORE_CHECK_POINTER(roundTrip);
  CORE_CHECK_POINTER(replyTtl);
  CORE_CHECK_POINTER(status);
  memset(replyAddress, 0, sizeof(*replyAddress));
  *ms = 0;
  *roundTrip = 0;
  *replyTtl = 0;
  *status = 0;
  PlatformIcmpReply reply;
  // On failure Echo has not written ms, so every out-value is still 0.
  if (!Echo(icmp, address, timeoutMs, ttl, nullptr, 0, nullptr, 0, &reply, ms)) return 0;
  memcpy(replyAddress->Bytes, reply.Address, 4);
  *roundTrip = reply.RoundTripMs;
  *replyTtl = reply.Ttl;
  *status = reply.Status;
  return 1;
}

int Icmp_PingData(IcmpStruct *icmp, const IPv4Address *address, IPv4Address *replyAddress, uint32_t timeoutMs,
                  double *ms, uint32_t *roundTrip, uint32_t *replyTtl, uint32_t *status, const void *request,
                  uint32_t requestSize, void *reply, uint32_t replySize, uint32_t *replyDataSize) {
  CORE_CHECK_HANDLE(icmp, kIcmpClassCheck);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(replyAddress);
  CORE_CHECK_POINTER(ms);
  CORE_CHECK_POINTER(roundTrip);
  CORE_CHECK_POINTER(replyTtl);
  CORE_CHECK_POINTER(status);
  CORE_CHECK_POINTER(reply);
  CORE_CHECK_POINTER(replyDataSize);
  if (requestSize > 0) CORE_CHECK_POINTER(request);
  // This also protects the subtraction below: a size of 20 less 28 would wrap to a huge unsigned
  // number.
  if (replySize < kIcmpReplyAreaSize) {
    CORE_FAIL("In buffer size must be at least %d (%d)\n", kIcmpReplyAreaSize, replySize);
  }
  memset(replyAddress, 0, sizeof(*replyAddress));
  *ms = 0;
  *replyTtl = 0;
  *status = 0;
  *replyDataSize = 0;
  // Bytes behind the echoed data therefore read as 0.
  memset(reply, 0, replySize);
  *roundTrip = kNoRoundTrip;
  PlatformIcmpReply answer;
  // Only what exceeds the reply area may hold data: a 60-byte buffer leaves 60 - 28 = 32 bytes.
  if (!Echo(icmp, address, timeoutMs, 0, request, requestSize, reply, replySize - kIcmpReplyAreaSize, &answer, ms)) {
    return 0;
  }
  memcpy(replyAddress->Bytes, answer.Address, 4);
  *status = answer.Status;
  *replyTtl = answer.Ttl;
  *replyDataSize = answer.DataSize;
  // A time-exceeded or unreachable answer still carries a round trip; a time-out keeps the
  // 0xFFFFFFFF set above.
  if (answer.Status != kIcmpStatusTimedOut) *roundTrip = answer.RoundTripMs;
  return 1;
}

int Icmp_PingDefault(IcmpStruct *icmp, const IPv4Address *address, uint32_t timeoutMs, double *ms,
                     uint32_t *roundTrip, uint32_t *replyTtl, uint32_t *status) {
  uint8_t request[kIcmpDefaultDataSize];
  // The letters run from 'a' to 'w' and start again: byte 22 is 'w', byte 23 is 'a' and the last,
  // byte 31, is 'i'.
  for (uint32_t i = 0; i < sizeof(request); i++) request[i] = static_cast<uint8_t>('a' + i % 23);
  uint8_t reply[kIcmpDefaultReplySize];
  IPv4Address from;
  uint32_t echoed = 0;
  // The sender's address and the echoed length stay in locals and are dropped.
  return Icmp_PingData(icmp, address, &from, timeoutMs, ms, roundTrip, replyTtl, status, request, sizeof(request),
                       reply, sizeof(reply), &echoed);
}
