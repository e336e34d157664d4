// A scripted HTTP origin for the client tests: a thread with a loopback listener that hands each
// accepted connection to the test's handler, one connection at a time. It does what a real server
// will not: stalls, endless header lines, cut bodies, resets.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Origin {
  // Called with the connected descriptor and the connection's number (0 first).
  using Handler = std::function<void(Origin &origin, int fd, int index)>;

  explicit Origin(Handler handler) : Serve(std::move(handler)) {
    Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Listener, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    listen(Listener, 16);
    socklen_t length = sizeof(address);
    getsockname(Listener, reinterpret_cast<sockaddr *>(&address), &length);
    Port = ntohs(address.sin_port);
    Thread = std::thread([this] { Run(); });
  }

  ~Origin() {
    Stop = true;
    Thread.join();
    close(Listener);
  }

  std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(Port) + path; }

  // Reads one request (header and a Content-Length body); empty when the peer went away.
  std::string ReadRequest(int fd, int timeoutMs = 3000) {
    std::string text;
    char buffer[4096];
    size_t end = std::string::npos;
    while ((end = text.find("\r\n\r\n")) == std::string::npos) {
      if (!WaitReadable(fd, timeoutMs)) return text;
      ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) return text;
      text.append(buffer, static_cast<size_t>(got));
    }
    size_t lengthAt = text.find("Content-Length: ");
    if (lengthAt != std::string::npos && lengthAt < end) {
      size_t want = end + 4 + std::stoul(text.substr(lengthAt + 16));
      while (text.size() < want && WaitReadable(fd, timeoutMs)) {
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
      }
    }
    std::lock_guard<std::mutex> hold(Lock);
    Requests.push_back(text);
    return text;
  }

  static void Send(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t sent = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return;
      done += static_cast<size_t>(sent);
    }
  }

  // Holds the connection open without a word until the client goes away or the origin stops.
  void StaySilent(int fd) {
    char buffer[256];
    while (!Stop) {
      if (!WaitReadable(fd, 50)) continue;
      if (recv(fd, buffer, sizeof(buffer), 0) <= 0) return;
    }
  }

  // Ends the connection with a reset instead of an orderly close.
  static void Reset(int fd) {
    linger abort = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  }

  std::vector<std::string> TakeRequests() {
    std::lock_guard<std::mutex> hold(Lock);
    return Requests;
  }

  bool WaitReadable(int fd, int timeoutMs) {
    pollfd entry = {fd, POLLIN, 0};
    for (int waited = 0; waited < timeoutMs && !Stop; waited += 50) {
      if (poll(&entry, 1, 50) > 0) return true;
    }
    return false;
  }

  void Run() {
    pollfd entry = {Listener, POLLIN, 0};
    while (!Stop) {
      if (poll(&entry, 1, 50) <= 0) continue;
      int fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int index = Connections++;
      Serve(*this, fd, index);
      close(fd);
    }
  }

  Handler Serve;
  int Listener = -1;
  uint16_t Port = 0;
  std::atomic<bool> Stop{false};
  std::atomic<int> Connections{0};
  std::mutex Lock;
  std::vector<std::string> Requests;
  std::thread Thread;
};
