// A raw TCP client for server tests: connects to a loopback port, sends bytes as given (partial
// headers, floods, bodies) and reads what comes back until the server closes or the time runs out.
#pragma once
#include <chrono>
#include <string>

#include "tests/support/sockets.h"

struct RawClient {
  int Fd = -1;
  explicit RawClient(int port) { Fd = test_net::TcpConnect(static_cast<uint32_t>(port)); }
  ~RawClient() { test_net::Close(Fd); }
  bool Send(const std::string &text) { return test_net::SendAll(Fd, text); }
  // Everything until the peer closes (closed = true) or timeoutMs pass without a byte.
  std::string ReadAll(int timeoutMs, bool *closed = nullptr, bool *reset = nullptr) {
    std::string text;
    char buffer[8192];
    if (closed) *closed = false;
    if (reset) *reset = false;
    for (;;) {
      if (!test_net::WaitReadable(Fd, timeoutMs)) return text;
      long got = test_net::Recv(Fd, buffer, sizeof(buffer));
      if (got < 0 && reset) *reset = true;
      if (got <= 0) {
        if (closed) *closed = true;
        return text;
      }
      text.append(buffer, static_cast<size_t>(got));
    }
  }
  // Reads until text holds `marker` (or the time runs out).
  std::string ReadUntil(const std::string &marker, int timeoutMs) {
    std::string text;
    char buffer[8192];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (!test_net::WaitReadable(Fd, 50)) continue;
      long got = test_net::Recv(Fd, buffer, sizeof(buffer));
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }
};
