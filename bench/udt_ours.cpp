// Our side of the UDT throughput comparison (bench/udt_vs_libudt.sh): the protocol and output
// of tests/interop/udt_peer/udt_peer.cpp (its stream in udt_stream.h), over our UDT sockets.
// Prints "PORT <n>" (server) and "OK <bytes> <seconds> <cpu-seconds>".
// Usage: udt_ours server[-upload] | udt_ours client[-upload] PORT MIB
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core.h"
#include "tests/interop/udt_peer/udt_stream.h"
#include "tests/support/loopback.h"
#include "tests/support/udt_io.h"
#include "udt/udt.h"

namespace {

// 11,927,552 bytes, set on both the listening and the connecting socket.
constexpr uint32_t kSendBufferBytes = 8192 * 1456;  // the UDT library's default send buffer

// Binds the socket into a callback, so the shared stream code needs no knowledge of our socket
// calls. The hash goes to the caller, who compares it with the one the other end sends back.
bool SendStream(echandle s, uint64_t length, uint32_t seed, uint64_t *hash) {
  return UDTStream_Send([s](uint8_t *p, size_t n) { return UDTTest_SendAll(s, p, n); }, length, seed, hash);
}

bool RecvStream(echandle s, uint64_t *length, uint64_t *hash) {
  return UDTStream_Receive([s](uint8_t *p, size_t n) { return UDTTest_ReceiveAll(s, p, n); }, length, hash);
}

// User plus system time of the whole process, all its threads included. Only the difference of two
// calls is meaningful.
double Cpu() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

int Server(bool reverse) {
  echandle l = 0, s = 0;
  UDTSocket_Create(&l);
  UDTSocket_Open(l, 0);
  UDTSocket_SetSendBufferSize(l, kSendBufferBytes);
  // Port 0 lets the system choose a free port, which is why the address is read back before it is
  // printed.
  if (!UDTSocket_Bind(l, &kLoopback, 0) || !UDTSocket_Listen(l)) return 2;
  IPv4Address a;
  uint32_t port = 0;
  UDTSocket_GetLocalAddress(l, &a, &port);
  printf("PORT %u\n", port);
  // Output to a pipe is buffered in blocks; without the flush a reader could wait for the port
  // while this process waits for a client.
  fflush(stdout);
  if (!UDTSocket_Accept(l, &s) || s == 0) return 2;
  // The clocks start after the accept, so waiting for the client isn't counted.
  auto t0 = std::chrono::steady_clock::now();
  double c0 = Cpu();
  uint64_t length = 0, hash = 0;
  int result = 0;
  // The hash travels as 8 raw bytes in host order, so both ends need the same byte order.
  if (!RecvStream(s, &length, &hash) || !UDTTest_SendAll(s, reinterpret_cast<uint8_t *>(&hash), 8)) result = 1;
  if (result == 0 && reverse) {
    uint64_t sent = 0, echoed = 0;
    // The way back has the same length but another seed, and now this end checks the echoed hash.
    if (!SendStream(s, length, 2, &sent) || !UDTTest_ReceiveAll(s, reinterpret_cast<uint8_t *>(&echoed), 8) || sent != echoed) {
      result = 1;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (result == 0) {
    // The length counts one direction, while the seconds cover both when reverse is set.
    printf("OK %llu %.3f %.3f\n", static_cast<unsigned long long>(length), seconds, Cpu() - c0);
  } else {
    printf("FAIL %d\n", UDTSocket_GetLastError(0));
  }
  fflush(stdout);
  uint8_t byte;
  uint32_t n;
  // Holds the socket open so that the client can still fetch the last hash before it is destroyed.
  UDTSocket_Read(s, &byte, 1, &n);  // until the client closes
  UDTSocket_Destroy(&s);
  UDTSocket_Destroy(&l);
  return result;
}

int Client(uint32_t port, uint64_t mib, bool reverse) {
  echandle s = 0;
  UDTSocket_Create(&s);
  UDTSocket_Open(s, 0);
  UDTSocket_SetSendBufferSize(s, kSendBufferBytes);
  if (!UDTSocket_Connect(s, &kLoopback, port)) {
    printf("FAIL connect %d\n", UDTSocket_GetLastError(0));
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  double c0 = Cpu();
  uint64_t sent = 0, echoed = 0;
  int result = 0;
  // The steps run in order and stop at the first failure: send, fetch the server's hash, compare.
  // The shift turns MiB into bytes.
  if (!SendStream(s, mib << 20, 1, &sent) || !UDTTest_ReceiveAll(s, reinterpret_cast<uint8_t *>(&echoed), 8) || sent != echoed) {
    result = 1;
  }
  if (result == 0 && reverse) {
    uint64_t length = 0, hash = 0;
    if (!RecvStream(s, &length, &hash) || !UDTTest_SendAll(s, reinterpret_cast<uint8_t *>(&hash), 8)) result = 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (result == 0) {
    printf("OK %llu %.3f %.3f\n", static_cast<unsigned long long>(mib << 20), seconds, Cpu() - c0);
  } else {
    printf("FAIL %d\n", UDTSocket_GetLastError(0));
  }
  fflush(stdout);
  UDTSocket_Destroy(&s);
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  Core_CreateLock();
  Memory_Init(kMemoryNoLimit);
  UDTSocket_Init();
  // A plain "server" or "client" moves data both ways, and the "-upload" form only from client to
  // server. Both ends must be started alike, or one waits for a stream the other doesn't send.
  bool reverse = strstr(argv[1], "upload") == nullptr;
  int result = 2;
  // Comparing six characters accepts both forms of the word; anything else leaves the result at 2.
  if (strncmp(argv[1], "server", 6) == 0) {
    result = Server(reverse);
  } else if (strncmp(argv[1], "client", 6) == 0 && argc >= 4) {
    result = Client(static_cast<uint32_t>(atoi(argv[2])), strtoull(argv[3], nullptr, 10), reverse);
  }
  UDTSocket_Remove();
  return result;
}
