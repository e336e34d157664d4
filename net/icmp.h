// ICMP echo: sends echo requests (optionally with a limited TTL, to learn the hops on a path)
// and measures the round trip on the precise clock. Time-exceeded and unreachable answers come
// back as status codes (kIcmpStatus*); no answer within the time-out is still a result of 1,
// with status kIcmpStatusTimedOut and ms the time waited. One handle per user.
#pragma once
#include <cstdint>

#include "net/sockets.h"
#include "platform/icmp.h"

// The reply area of one echo: what the caller's reply buffer must at least hold.
constexpr uint32_t kIcmpReplyAreaSize = 28;
constexpr uint32_t kIcmpDefaultDataSize = 32;
constexpr uint32_t kIcmpDefaultReplySize = 60;

struct IcmpStruct {
  const char *ClassCheck;
  int Handle;
  int Raw;  // 1 on a raw socket (the fallback where ping sockets are not allowed)
};

int Icmp_Init();
int Icmp_Exit();
// 0 with "Unable to open requested socket\n" when neither kind of socket may be opened.
int Icmp_Create(IcmpStruct **icmp);
// As Icmp_Create, limited to one kind of socket (kPlatformIcmp*): tests reach both paths.
int Icmp_CreateKind(IcmpStruct **icmp, int mode);
int Icmp_Destroy(IcmpStruct **icmp);
// One echo without data. 0 only when the request could not be sent.
int Icmp_Ping(IcmpStruct *icmp, const IPv4Address *address, uint32_t timeoutMs, uint32_t ttl,
              IPv4Address *replyAddress, double *ms, uint32_t *roundTrip, uint32_t *replyTtl, uint32_t *status);
// One echo carrying the caller's data; at most replySize - 28 echoed bytes land at the start of
// reply. A reply buffer below 28 bytes is fatal. roundTrip stays 0xFFFFFFFF without an answer.
int Icmp_PingData(IcmpStruct *icmp, const IPv4Address *address, IPv4Address *replyAddress, uint32_t timeoutMs,
                  double *ms, uint32_t *roundTrip, uint32_t *replyTtl, uint32_t *status, const void *request,
                  uint32_t requestSize, void *reply, uint32_t replySize, uint32_t *replyDataSize);
int Icmp_PingDefault(IcmpStruct *icmp, const IPv4Address *address, uint32_t timeoutMs, double *ms,
                     uint32_t *roundTrip, uint32_t *replyTtl, uint32_t *status);
