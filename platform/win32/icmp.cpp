// ICMP echo through the system's ICMP service (IcmpCreateFile, IcmpSendEcho), which numbers its
// results with the IP_STATUS codes the callers read. There is only one kind of handle here: the
// raw and ping kinds of the Linux side both mean it.
#include "platform/icmp.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <iphlpapi.h>
#include <icmpapi.h>

#include <cstring>
#include <vector>

#include "platform/clock.h"

constexpr uint32_t kMaxRequest = 65500;

int PlatformIcmp_Open(int mode, int *handle, int *raw, int *error) {
  (void)mode;
  *handle = -1;
  *raw = 0;
  *error = 0;
  HANDLE icmp = IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) {
    *error = static_cast<int>(GetLastError());
    return 0;
  }
  if (!Win32_FitsWord(icmp)) {
    IcmpCloseHandle(icmp);
    *error = ERROR_TOO_MANY_OPEN_FILES;
    return 0;
  }
  *handle = Win32_HandleWord(icmp);
  return 1;
}

int PlatformIcmp_Close(int handle) { return IcmpCloseHandle(Win32_WordHandle(handle)) ? 1 : 0; }

int PlatformIcmp_Echo(int handle, int raw, const uint8_t address[4], uint32_t ttl, const void *request,
                      uint32_t requestSize, uint32_t timeoutMs, PlatformIcmpReply *reply, void *data,
                      uint32_t dataSize, int *error) {
  (void)raw;
  memset(reply, 0, sizeof(*reply));
  *error = 0;
  if (requestSize > kMaxRequest) {
    *error = ERROR_INVALID_PARAMETER;
    return -1;
  }
  // Room for one reply with its echoed data and an ICMP error's quoted header.
  std::vector<uint8_t> area(sizeof(ICMP_ECHO_REPLY) + requestSize + 8 + 64);
  IP_OPTION_INFORMATION options;
  memset(&options, 0, sizeof(options));
  options.Ttl = static_cast<UCHAR>(ttl > 0 && ttl < 256 ? ttl : 128);
  IPAddr destination;
  memcpy(&destination, address, 4);
  int64_t sent = Platform_GetPreciseCounter();
  DWORD count = IcmpSendEcho(Win32_WordHandle(handle), destination, const_cast<void *>(request),
                             static_cast<WORD>(requestSize), ttl > 0 ? &options : nullptr, area.data(),
                             static_cast<DWORD>(area.size()), timeoutMs);
  int64_t elapsed = (Platform_GetPreciseCounter() - sent) * 1000 / Platform_GetPreciseFrequency();
  if (count == 0) {
    DWORD code = GetLastError();
    if (code == IP_REQ_TIMED_OUT || code == ERROR_TIMEOUT) {
      reply->Status = kIcmpStatusTimedOut;
      return 0;
    }
    // An ICMP error answer (time exceeded, unreachable) is a reply too.
    auto *echo = reinterpret_cast<ICMP_ECHO_REPLY *>(area.data());
    if (code >= IP_STATUS_BASE && echo->Status != 0) {
      memcpy(reply->Address, &echo->Address, 4);
      reply->Status = echo->Status;
      reply->RoundTripMs = static_cast<uint32_t>(elapsed);
      return 1;
    }
    *error = static_cast<int>(code);
    return -1;
  }
  auto *echo = reinterpret_cast<ICMP_ECHO_REPLY *>(area.data());
  memcpy(reply->Address, &echo->Address, 4);
  reply->Status = echo->Status;
  reply->RoundTripMs = echo->RoundTripTime;
  reply->Ttl = echo->Options.Ttl;
  uint32_t echoed = echo->DataSize;
  reply->DataSize = echoed < dataSize ? echoed : dataSize;
  if (reply->DataSize > 0 && echo->Data != nullptr) memcpy(data, echo->Data, reply->DataSize);
  return 1;
}
