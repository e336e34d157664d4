// A raw TCP client for server tests: connects to a loopback port, sends bytes as given (partial
// headers, floods, bodies) and reads what comes back until the server closes or the time runs out.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

struct RawClient {
  int Fd = -1;
  explicit RawClient(int port) {
    Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(Fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
      close(Fd);
      Fd = -1;
    }
  }
  ~RawClient() {
    if (Fd >= 0) close(Fd);
  }
  bool Send(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t sent = send(Fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }
  // Everything until the peer closes (closed = true) or timeoutMs pass without a byte.
  std::string ReadAll(int timeoutMs, bool *closed = nullptr, bool *reset = nullptr) {
    std::string text;
    char buffer[8192];
    if (closed) *closed = false;
    if (reset) *reset = false;
    for (;;) {
      pollfd entry = {Fd, POLLIN, 0};
      if (poll(&entry, 1, timeoutMs) <= 0) return text;
      ssize_t got = recv(Fd, buffer, sizeof(buffer), 0);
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
      pollfd entry = {Fd, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      ssize_t got = recv(Fd, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }
};
