// A small peer built on the UDT library (libudt-dev) for interop tests and the benchmark.
// Protocol, client side first, everything on one connection:
//   client: u64 length L, then L bytes of Pattern(seed 1)
//   server: u64 FNV-1a-64 of what it read, then u64 length L, then L bytes of Pattern(seed 2)
//   client: u64 FNV-1a-64 of what it read
// Each side prints "OK <bytes> <seconds> <cpu-seconds>" when the hash it got back matches
// what it sent, else "FAIL ...". The server prints "PORT <n>" once it listens.
// Usage: udt_peer server [MSS] | udt_peer client PORT MIB [MSS] | ... upload (no reverse data)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <udt/udt.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "udt_stream.h"

namespace {

bool SendAll(UDTSOCKET s, const uint8_t *p, size_t n) {
  while (n > 0) {
    int r = UDT::send(s, reinterpret_cast<const char *>(p), static_cast<int>(n > (1 << 20) ? (1 << 20) : n), 0);
    if (r == UDT::ERROR) {
      fprintf(stderr, "send: %s\n", UDT::getlasterror().getErrorMessage());
      return false;
    }
    p += r;
    n -= r;
  }
  return true;
}

bool RecvAll(UDTSOCKET s, uint8_t *p, size_t n) {
  while (n > 0) {
    int r = UDT::recv(s, reinterpret_cast<char *>(p), static_cast<int>(n > (1 << 20) ? (1 << 20) : n), 0);
    if (r == UDT::ERROR) {
      fprintf(stderr, "recv: %s\n", UDT::getlasterror().getErrorMessage());
      return false;
    }
    p += r;
    n -= r;
  }
  return true;
}

bool SendStream(UDTSOCKET s, uint64_t length, uint32_t seed, uint64_t *hash) {
  return UDTStream_Send([s](uint8_t *p, size_t n) { return SendAll(s, p, n); }, length, seed, hash);
}

bool RecvStream(UDTSOCKET s, uint64_t *length, uint64_t *hash) {
  return UDTStream_Receive([s](uint8_t *p, size_t n) { return RecvAll(s, p, n); }, length, hash);
}

double Cpu() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void SetMss(UDTSOCKET s, int mss) {
  if (mss > 0) UDT::setsockopt(s, 0, UDT_MSS, &mss, sizeof(mss));
}

int Server(int mss, bool reverse) {
  UDTSOCKET l = UDT::socket(AF_INET, SOCK_STREAM, 0);
  SetMss(l, mss);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (UDT::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == UDT::ERROR || UDT::listen(l, 10) == UDT::ERROR) {
    fprintf(stderr, "listen: %s\n", UDT::getlasterror().getErrorMessage());
    return 2;
  }
  int len = sizeof(a);
  UDT::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
  printf("PORT %d\n", ntohs(a.sin_port));
  fflush(stdout);
  UDTSOCKET s = UDT::accept(l, nullptr, nullptr);
  if (s == UDT::INVALID_SOCK) return 2;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = Cpu();
  uint64_t length = 0, hash = 0;
  if (!RecvStream(s, &length, &hash) || !SendAll(s, reinterpret_cast<uint8_t *>(&hash), 8)) {
    printf("FAIL receiving\n");
    return 1;
  }
  int result = 0;
  if (reverse) {
    uint64_t sent = 0, echoed = 0;
    if (!SendStream(s, length, 2, &sent) || !RecvAll(s, reinterpret_cast<uint8_t *>(&echoed), 8) || sent != echoed) {
      printf("FAIL sending\n");
      result = 1;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (result == 0) printf("OK %llu %.3f %.3f\n", static_cast<unsigned long long>(length), seconds, Cpu() - c0);
  fflush(stdout);
  // Wait for the client's close before leaving.
  char byte;
  UDT::recv(s, &byte, 1, 0);
  UDT::close(s);
  UDT::close(l);
  return result;
}

int Client(int port, uint64_t mib, int mss, bool reverse) {
  UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
  SetMss(s, mss);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (UDT::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == UDT::ERROR) {
    printf("FAIL connect: %s\n", UDT::getlasterror().getErrorMessage());
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  double c0 = Cpu();
  uint64_t sent = 0, echoed = 0;
  if (!SendStream(s, mib << 20, 1, &sent) || !RecvAll(s, reinterpret_cast<uint8_t *>(&echoed), 8) || sent != echoed) {
    printf("FAIL sending\n");
    return 1;
  }
  if (reverse) {
    uint64_t length = 0, hash = 0;
    if (!RecvStream(s, &length, &hash) || !SendAll(s, reinterpret_cast<uint8_t *>(&hash), 8)) {
      printf("FAIL receiving\n");
      return 1;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("OK %llu %.3f %.3f\n", static_cast<unsigned long long>(mib << 20), seconds, Cpu() - c0);
  fflush(stdout);
  UDT::close(s);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  UDT::startup();
  int result = 2;
  bool upload = strstr(argv[1], "upload") != nullptr;
  if (strncmp(argv[1], "server", 6) == 0) {
    result = Server(argc > 2 ? atoi(argv[2]) : 0, !upload);
  } else if (strncmp(argv[1], "client", 6) == 0 && argc >= 4) {
    result = Client(atoi(argv[2]), strtoull(argv[3], nullptr, 10), argc > 4 ? atoi(argv[4]) : 0, !upload);
  }
  UDT::cleanup();
  return result;
}
