// A scripted HTTP origin for the client tests: a thread with a loopback listener that hands each
// accepted connection to the test's handler, one connection at a time. It does what a real server
// will not: stalls, endless header lines, cut bodies, resets.
#pragma once
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sockets.h"

struct Origin {
  // Called with the connected descriptor and the connection's number (0 first).
  using Handler = std::function<void(Origin &origin, int fd, int index)>;

  explicit Origin(Handler handler) : Serve(std::move(handler)) {
    Listener = test_net::TcpListen(&Port);
    Thread = std::thread([this] { Run(); });
  }

  ~Origin() {
    Stop = true;
    Thread.join();
    test_net::Close(Listener);
  }

  std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(Port) + path; }

  // Reads one request (header and a Content-Length body); empty when the peer went away.
  std::string ReadRequest(int fd, int timeoutMs = 3000) {
    std::string text;
    char buffer[4096];
    size_t end = std::string::npos;
    while ((end = text.find("\r\n\r\n")) == std::string::npos) {
      if (!WaitReadable(fd, timeoutMs)) return text;
      long got = test_net::Recv(fd, buffer, sizeof(buffer));
      if (got <= 0) return text;
      text.append(buffer, static_cast<size_t>(got));
    }
    size_t lengthAt = text.find("Content-Length: ");
    if (lengthAt != std::string::npos && lengthAt < end) {
      size_t want = end + 4 + std::stoul(text.substr(lengthAt + 16));
      while (text.size() < want && WaitReadable(fd, timeoutMs)) {
        long got = test_net::Recv(fd, buffer, sizeof(buffer));
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
      }
    }
    std::lock_guard<std::mutex> hold(Lock);
    Requests.push_back(text);
    return text;
  }

  static void Send(int fd, const std::string &text) { test_net::SendAll(fd, text); }

  // Holds the connection open without a word until the client goes away or the origin stops.
  void StaySilent(int fd) {
    char buffer[256];
    while (!Stop) {
      if (!WaitReadable(fd, 50)) continue;
      if (test_net::Recv(fd, buffer, sizeof(buffer)) <= 0) return;
    }
  }

  // Ends the connection with a reset instead of an orderly close.
  static void Reset(int fd) { test_net::SetAbortiveClose(fd); }

  std::vector<std::string> TakeRequests() {
    std::lock_guard<std::mutex> hold(Lock);
    return Requests;
  }

  bool WaitReadable(int fd, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs && !Stop; waited += 50) {
      if (test_net::WaitReadable(fd, 50)) return true;
    }
    return false;
  }

  void Run() {
    while (!Stop) {
      if (!test_net::WaitReadable(Listener, 50)) continue;
      int fd = test_net::Accept(Listener);
      if (fd < 0) continue;
      int index = Connections++;
      KeepConnection = false;
      Serve(*this, fd, index);
      if (!KeepConnection) test_net::Close(fd);
    }
  }

  Handler Serve;
  // Set by a handler that hands the connection on (to a thread of its own, which then closes it).
  bool KeepConnection = false;
  int Listener = -1;
  uint16_t Port = 0;
  std::atomic<bool> Stop{false};
  std::atomic<int> Connections{0};
  std::mutex Lock;
  std::vector<std::string> Requests;
  std::thread Thread;
};
