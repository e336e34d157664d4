// The embedded HTTP server against real clients: curl (GET of a large body, HEAD, POST with a
// body the server does not read), python's http.client on one kept-alive connection, wrk with
// many parallel connections, and header values with bare CR echoed back without injection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "net/websrv.h"
#include "tests/interop/peer_fixture.h"
#include "tests/support/support.h"

namespace {

// 3145851 bytes: the odd size makes the last piece of the body a partial one for any buffer whose
// size is a power of two.
constexpr uint64_t kBigSize = 3 * 1024 * 1024 + 123;

// The expected byte follows from its offset alone, so server and test need no shared copy of the
// body. The shifted term makes neighbouring 512-byte blocks differ: offset 0 gives 0, offset 512
// gives 1. A lost or doubled block therefore shows.
uint8_t ByteAt(uint64_t offset) { return static_cast<uint8_t>((offset * 31 + (offset >> 9)) & 0xFF); }

// Progress of one response: OnHeader allocates it, OnRequest sets Size, OnBody advances Offset,
// and OnClose frees it. It travels between them as userData.
struct Served {
  uint64_t Offset = 0;
  uint64_t Size = 0;
};

struct Server {
  WebServerStruct *S = nullptr;
  int Port = 0;
  // Atomic because the server's callbacks count while the test's own thread reads.
  std::atomic<int> Requests{0};

  static int OnHeader(WebServerStruct *, WebServerConnectionStruct *, echandle, echandle *userData) {
    *userData = reinterpret_cast<echandle>(new Served());
    return 1;
  }
  static int OnRequest(WebServerStruct *s, WebServerConnectionStruct *c, echandle context, echandle userData) {
    ++reinterpret_cast<Server *>(context)->Requests;
    Served *served = reinterpret_cast<Served *>(userData);
    const char *path = nullptr;
    WebServer_GetPath(s, c, &path);
    // Only /big.bin gets the large body; any other path is answered with the two bytes "ok".
    served->Size = std::string(path) == "/big.bin" ? kBigSize : 2;
    // The request's headers are read before the response replaces them.
    char name[256];
    int echo = WebServer_GetHeader(s, c, "X-Name", name, sizeof(name));
    WebServer_SetResponse(s, c, 200, served->Size);
    // Echoing the value shows the test exactly what the server took the header to be.
    if (echo) WebServer_SetHeader(s, c, "X-Echo", name);
    return 1;
  }
  static int OnBody(WebServerStruct *, WebServerConnectionStruct *, echandle, echandle userData, uint32_t *finished,
                    uint8_t *buffer, uint32_t size, uint32_t *produced) {
    Served *served = reinterpret_cast<Served *>(userData);
    uint64_t left = served->Size - served->Offset;
    // Fills the buffer or takes what is left. With a buffer of 65536 bytes the big body needs 48
    // full calls and a last one of 123 bytes, which sets finished.
    uint32_t n = left < size ? static_cast<uint32_t>(left) : size;
    if (served->Size == 2) {
      memcpy(buffer, "ok", 2);
    } else {
      for (uint32_t i = 0; i < n; i++) buffer[i] = ByteAt(served->Offset + i);
    }
    served->Offset += n;
    *produced = n;
    *finished = served->Offset >= served->Size ? 1 : 0;
    return 1;
  }
  static int OnClose(WebServerStruct *, WebServerConnectionStruct *, echandle, echandle *userData) {
    delete reinterpret_cast<Served *>(*userData);
    *userData = 0;
    return 1;
  }

  // The callbacks are set before WebServer_Run, so the first request already finds them. Port 0
  // lets the system choose a free port, which is known only once the server listens: the loop
  // polls for up to 200 times 5 ms, about a second, and Port stays 0 if that is not enough.
  explicit Server(bool keepAlive = false) {
    WebServer_Create(&S);
    IPv4Address loopback = {{127, 0, 0, 1}};
    WebServer_SetAddress(S, &loopback);
    WebServer_SetPort(S, 0);
    S->KeepAliveAllowed = keepAlive ? 1 : 0;
    WebServer_SetHeaderCallback(S, 0, OnHeader);
    WebServer_SetRequestCallback(S, reinterpret_cast<echandle>(this), OnRequest);
    WebServer_SetBodyCallback(S, 0, OnBody);
    WebServer_SetCloseCallback(S, 0, OnClose);
    WebServer_Run(S, 1);
    uint32_t port = 0;
    for (int i = 0; i < 200 && !WebServer_GetListenPort(S, &port); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Port = static_cast<int>(port);
  }
  // The destructor's body runs before the members go, so Requests still exists for a callback that
  // comes during the shutdown.
  ~Server() { WebServer_Destroy(&S); }
  std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(Port) + path; }
};

}  // namespace

TEST(WebServerInterop, CurlGetHeadAndPost) {
  FAIL_WITHOUT(Peer_HaveProgram("curl"), "curl");
  Server server;
  ASSERT_GT(server.Port, 0);
  TempFolder folder;
  int status = 0;
  // The body goes to a file, so standard output holds only the status and size, plus any error
  // message from curl.
  std::string out = RunCommand("curl -sS -o " + folder.File("big.bin") + " -w '%{http_code} %{size_download}' " +
                                   server.Url("/big.bin") + " 2>&1",
                               &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "200 " + std::to_string(kBigSize));
  std::string body = ReadFileText(folder.File("big.bin"));
  ASSERT_EQ(body.size(), kBigSize);
  // Mismatches are counted so that a damaged body gives one failure, not up to three million.
  uint64_t wrong = 0;
  for (uint64_t i = 0; i < kBigSize; i++) wrong += static_cast<uint8_t>(body[i]) != ByteAt(i);
  EXPECT_EQ(wrong, 0u);

  out = RunCommand("curl -sS -I " + server.Url("/big.bin") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Content-Length: " + std::to_string(kBigSize)), std::string::npos) << out;
  // OnRequest sets no content type, so this one comes from the server itself.
  EXPECT_NE(out.find("Content-Type: application/octet-stream"), std::string::npos) << out;

  // A body the server never reads: the answer still arrives whole, with no reset.
  std::ofstream(folder.File("upload.bin")) << std::string(2 * 1024 * 1024, 'u');
  // The empty "Expect:" stops curl from asking for permission first, so it sends the 2 MiB at
  // once. With no -o the body lands on standard output, giving "ok" and then " 200".
  out = RunCommand("curl -sS --data-binary @" + folder.File("upload.bin") + " -H 'Expect:' -w ' %{http_code}' " +
                       server.Url("/small.txt") + " 2>&1",
                   &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok 200");
}

TEST(WebServerInterop, PythonKeepsOneConnectionAlive) {
  Server server(true);
  // http.client drops its socket when a reply announces a close, so a socket still set after the
  // third reply means that the connection stayed open. The raw request does not ask for
  // keep-alive, and its read loop ends only when the server closes the connection.
  const std::string script = R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
for path in ("/a.txt", "/b.txt", "/big.bin"):
    c.request("GET", path, headers={"Connection": "Keep-Alive"})
    r = c.getresponse()
    data = r.read()
    print(r.status, len(data), r.getheader("Connection"))
s = c.sock
print("same" if s is not None else "closed")
# A bare CR inside a header value ends the value: nothing after it becomes a header.
import socket
raw = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
raw.sendall(b"GET /x.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Name: fine\rSet-Cookie: owned=1\r\n\r\n")
answer = b""
while True:
    part = raw.recv(65536)
    if not part:
        break
    answer += part
print("injected" if b"Set-Cookie" in answer else "clean", b"X-Echo: fine\r\n" in answer)
)";
  TempFolder folder;
  std::ofstream(folder.File("client.py")) << script;
  int status = 0;
  std::string out =
      RunCommand("/usr/bin/python3 " + folder.File("client.py") + " " + std::to_string(server.Port) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "200 2 keep-alive\n200 2 keep-alive\n200 " + std::to_string(kBigSize) +
                     " keep-alive\nsame\nclean True\n");
}

TEST(WebServerInterop, WrkManyParallelClients) {
  FAIL_WITHOUT(Peer_HaveProgram("wrk"), "wrk");
  Server server;
  int status = 0;
  // Two threads drive 48 connections for two seconds. wrk mentions bad statuses and timeouts only
  // if there were some, so the checks look for the absence of those words.
  std::string out = RunCommand("wrk -t2 -c48 -d2s " + server.Url("/small.txt") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
  EXPECT_EQ(out.find("timeout"), std::string::npos) << out;
  EXPECT_GT(server.Requests.load(), 500) << out;
  // Every connection is gone once the clients are.
  for (int wait = 0; wait < 100 && server.S->ConnectionCount != 0; wait++) {
    // Closing may lag behind the end of wrk, so the count gets up to 100 times 100 ms, ten
    // seconds, to reach zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(server.S->ConnectionCount, 0);
}
