// The embedded HTTP server: request parsing and paths, MIME types and dates without a network;
// then a running server on loopback against raw clients: responses, HEAD, 501 and unset status,
// refused header injection, the loopback Host check, delays, keep-alive, hostile clients
// (oversized and stalled headers, floods of connections) and request bodies left unread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/websrv.h"
#include "tests/net/client.h"
#include "tests/support/support.h"

namespace {

// Creates a server without starting it and destroys it at the end of the scope, also when a failed
// ASSERT returns early. Declare it before any Parsed: locals go in reverse order, and a Parsed
// still needs the server in its destructor.
struct ServerGuard {
  WebServerStruct *S = nullptr;
  ServerGuard() { WebServer_Create(&S); }
  ~ServerGuard() {
    if (S) WebServer_Destroy(&S);
  }
};

// A zeroed connection holding a received header.
struct Parsed {
  // The empty parentheses zero the struct. The copy into Buffer adds no terminator of its own, so
  // text read back from the end of the header relies on the zero bytes behind it.
  std::unique_ptr<WebServerConnectionStruct> C{new WebServerConnectionStruct()};
  WebServerStruct *S;
  Parsed(WebServerStruct *server, const std::string &header) : S(server) {
    // Nothing is bounded here: a header passed in must fit the connection's buffer.
    memcpy(C->Buffer, header.data(), header.size());
    // These two fields put the connection in the state a socket read would leave: so many bytes
    // waiting, in a buffer of this size. WebServer_ParseRequest then works without a network.
    C->Pending = static_cast<int32_t>(header.size());
    C->Capacity = kWebServerBufferSize;
  }
  ~Parsed() { WebServer_ClearHeaders(S, C.get()); }
  // Ask only for names that the request holds: the result of the lookup is dropped and the local
  // buffer is returned as the call left it.
  std::string Header(const char *name) {
    char value[1024];
    WebServer_GetHeader(S, C.get(), name, value, sizeof(value));
    return value;
  }
};

}  // namespace

TEST(WebServerParse, TargetsPathsAndTypes) {
  ServerGuard g;
  struct Case {
    const char *Target;
    const char *Url;
    const char *Query;
    const char *Path;
    const char *Type;
  } cases[] = {
      {"/music/song.mp3?&a=1&b=2", "/music/song.mp3", "a=1&b=2", "/music/song.mp3", "audio/mpeg"},
      {"http://host:8/folder/", "http://host:8/folder/", "", "/folder/default.htm", "text/html"},
      {"dir\\NOTES.TXT", "dir\\NOTES.TXT", "", "/dir/NOTES.TXT", "text/plain"},
      {"/noext", "/noext", "", "/noext", "application/octet-stream"},
      {"/a.b/c", "/a.b/c", "", "/a.b/c", "application/octet-stream"},
      {"/x.zip??q", "/x.zip", "q", "/x.zip", "application/zip"},
  };
  for (const Case &c : cases) {
    Parsed p(g.S, std::string("GET ") + c.Target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    // The getters below read what the parse stored, so a failed parse has to end the test here.
    ASSERT_EQ(WebServer_ParseRequest(g.S, p.C.get()), 1) << c.Target;
    const char *text = nullptr;
    WebServer_GetURL(g.S, p.C.get(), &text);
    EXPECT_STREQ(text, c.Url) << c.Target;
    WebServer_GetQuery(g.S, p.C.get(), &text);
    EXPECT_STREQ(text, c.Query) << c.Target;
    WebServer_GetPath(g.S, p.C.get(), &text);
    EXPECT_STREQ(text, c.Path) << c.Target;
    const char *type = nullptr;
    const char *subtype = nullptr;
    // The lookup takes the expected path, not the parsed one, so a path error does not show up as
    // a type error too. In "/a.b/c" the dot belongs to a folder, which leaves the file without an
    // extension.
    WebServer_GetMimeType(g.S, c.Path, &type, &subtype);
    EXPECT_EQ(std::string(type) + "/" + subtype, c.Type) << c.Target;
  }
}

// A header is complete once two line ends follow each other, whether they are written "\n", "\r\n"
// or "\n\r". A result of 0 means that more bytes are needed: "\r\n\r" is still one byte short.
TEST(WebServerParse, HeaderEndsAndLines) {
  ServerGuard g;
  struct Case {
    const char *Text;
    int Complete;
  } ends[] = {
      {"GET / HTTP/1.0\n\n", 1},
      {"GET / HTTP/1.0\r\n\r\n", 1},
      {"GET / HTTP/1.0\n\r\n\r", 1},
      {"GET / HTTP/1.0\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.0\r\n\r", 0},
  };
  for (const auto &c : ends) {
    Parsed p(g.S, c.Text);
    EXPECT_EQ(WebServer_ParseRequest(g.S, p.C.get()), c.Complete) << c.Text;
  }
  // An empty value does not swallow the next line; names match in any case; POST takes the length.
  Parsed p(g.S,
           "POST /up HTTP/1.1\r\nX-Empty:\r\nhost: example\r\nContent-Length: 12\r\nUser-Agent: t/1\r\n\r\nbody");
  ASSERT_EQ(WebServer_ParseRequest(g.S, p.C.get()), 1);
  EXPECT_EQ(p.Header("X-Empty"), "");
  EXPECT_EQ(p.Header("HOST"), "example");
  // Only four body bytes are in the buffer, so the 12 comes from the header field and not from
  // what has arrived.
  EXPECT_EQ(p.C->ContentLength, 12u);
  EXPECT_STREQ(p.C->UserAgent, "t/1");
  EXPECT_STREQ(p.C->Method, "POST");
  EXPECT_STREQ(p.C->Version, "HTTP/1.1");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p.C->BodyStart)), "body");
  // Only a POST takes a body; a negative length is no length.
  Parsed get(g.S, "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
  WebServer_ParseRequest(g.S, get.C.get());
  EXPECT_EQ(get.C->ContentLength, 0u);
  Parsed negative(g.S, "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n");
  WebServer_ParseRequest(g.S, negative.C.get());
  // Taken over into an unsigned 32-bit count, -5 would read as 4294967291 bytes of body to wait
  // for.
  EXPECT_EQ(negative.C->ContentLength, 0u);
}

TEST(WebServerTables, MimeTypesReasonsAndDates) {
  ServerGuard g;
  EXPECT_EQ(g.S->MimeCount, kWebServerBuiltInMimeTypes);
  struct Case {
    const char *Path;
    const char *Type;
  } types[] = {{"/a.JPG", "image/jpeg"}, {"/b.wmv", "video/x-ms-wmv"}, {"/c.mime", "message/rfc822"},
               {"/d.wrl", "model/vrml"}, {"/e.exe", "application/octet-stream"}, {"/f.", "application/octet-stream"},
               {"/g.unknown", "application/octet-stream"}, {"/h.Tar", "application/x-tar"}};
  // Extensions match in any case (".JPG", ".Tar"). An empty extension and an unknown one both end
  // at application/octet-stream, so the lookup gives a usable type for them too.
  for (const auto &c : types) {
    const char *type = nullptr;
    const char *subtype = nullptr;
    WebServer_GetMimeType(g.S, c.Path, &type, &subtype);
    EXPECT_EQ(std::string(type) + "/" + subtype, c.Type) << c.Path;
  }
  // The server has its own wording for 404, which differs from the usual "Not Found"; the status
  // line carries this text.
  EXPECT_STREQ(WebServer_ReasonPhrase(404), "Object Not Found");
  {
    LogCapture log;
    // A code outside the table gets the phrase that belongs to 500, and the log names the code
    // that was asked for.
    EXPECT_STREQ(WebServer_ReasonPhrase(418), "Internal Server Error");
    EXPECT_TRUE(log.Contains("Bad status message (418)"));
  }
  struct Date {
    int64_t Time;
    const char *Text;
  } dates[] = {{0, "Thu, 01 Jan 1970 00:00:00 GMT"},
               {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
               {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
               {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"}};
  // The dates cover the epoch itself, a leap day in a century year (2000 divides by 400) and a
  // time past 2147483647, which a signed 32-bit count could not hold.
  for (const auto &d : dates) {
    char text[80];
    WebServer_FormatDate(d.Time, text, sizeof(text));
    EXPECT_STREQ(text, d.Text);
  }
}

// The built-in MIME table is the server's own: destroying the server hands every entry back, so
// the pool's leak report stays silent.
TEST(WebServerTables, DestroyReturnsTheMimeTableToItsPool) {
  // The capture has to be in place before the destroy, and the log is read after it. That is why
  // the server is destroyed by hand here and not by a ServerGuard.
  LogCapture log;
  WebServerStruct *s = nullptr;
  WebServer_Create(&s);
  WebServer_Destroy(&s);
  EXPECT_FALSE(log.Contains("Not all pool memory was freed")) << log.Text;
}

TEST(WebServerTablesDeathTest, DuplicateMimeKeyIsFatal) {
  // The key "TXT" collides with the built-in text type because keys ignore case. The statement
  // runs in a child process, so the exit with code 1 does not end the test program.
  EXPECT_EXIT(
      {
        WebServerStruct *s = nullptr;
        WebServer_Create(&s);
        WebServer_AddMimeType(s, "TXT", "text", "other");
      },
      testing::ExitedWithCode(1), "ABORT: ");
}

namespace {

// A running server on 127.0.0.1 with a request callback driven by the path.
struct LiveServer {
  WebServerStruct *S = nullptr;
  int Port = 0;
  // The callbacks write these on the server's thread while the test reads them on its own, hence
  // the atomics.
  std::atomic<int> Requests{0};
  std::atomic<int> Closes{0};
  // Starts at -1 so that a refusal (0) can be told from a callback that did not run.
  std::atomic<int> SetHeaderResult{-1};
  std::atomic<bool> Hold{false};  // "/hold" waits in the request callback while set
  std::mutex Lock;
  std::string LastBody;

  // The path picks the outcome. Returning 0 makes the server answer 501, returning 1 without a
  // response set makes it answer 500, and paths without a branch of their own get a 200 whose five
  // bytes OnBody delivers. The context is the LiveServer itself, passed as a handle.
  static int OnRequest(WebServerStruct *s, WebServerConnectionStruct *c, echandle context, echandle) {
    LiveServer *self = reinterpret_cast<LiveServer *>(context);
    int call = ++self->Requests;
    const char *path = nullptr;
    WebServer_GetPath(s, c, &path);
    std::string p = path;
    if (p == "/none") return 0;
    if (p == "/unset") return 1;
    while (p == "/hold" && self->Hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (p == "/delay") {
      // Only the first call asks for the delay; the repeated one falls through to the normal 200.
      // The count covers the whole server, so "/delay" has to be the first request a LiveServer
      // gets.
      if (call == 1) {
        WebServer_SetDelay(s, c, 1);
        return 1;
      }
    }
    if (p == "/crowded") {
      WebServer_SetResponse(s, c, 200, 5);
      // The first three values take 1000 + 1023 + 1023 = 3046 bytes. The fourth would bring that
      // to 4069 before names, line ends and the server's own headers. X-Last follows to show that
      // a header left out does not stop a later small one.
      WebServer_SetHeader(s, c, "X-First", std::string(1000, 'a').c_str());
      WebServer_SetHeader(s, c, "X-Second", std::string(1023, 'b').c_str());
      WebServer_SetHeader(s, c, "X-Third", std::string(1023, 'c').c_str());
      WebServer_SetHeader(s, c, "X-Fourth", std::string(1023, 'd').c_str());
      WebServer_SetHeader(s, c, "X-Last", "small");
      return 1;
    }
    if (p == "/inject") {
      WebServer_SetResponse(s, c, 200, 5);
      self->SetHeaderResult = WebServer_SetHeader(s, c, "X-Echo", "a\r\nSet-Cookie: owned=1");
      WebServer_SetHeader(s, c, "X-Fine", "yes");
      return 1;
    }
    WebServer_SetResponse(s, c, 200, 5);
    return 1;
  }
  // The whole body goes out in one call: five bytes produced and finished set at once. The count
  // must agree with the length given to WebServer_SetResponse, which becomes the Content-Length.
  static int OnBody(WebServerStruct *, WebServerConnectionStruct *, echandle, echandle, uint32_t *finished,
                    uint8_t *buffer, uint32_t, uint32_t *produced) {
    memcpy(buffer, "hello", 5);
    *produced = 5;
    *finished = 1;
    return 1;
  }
  static int OnClose(WebServerStruct *, WebServerConnectionStruct *, echandle context, echandle *) {
    ++reinterpret_cast<LiveServer *>(context)->Closes;
    return 1;
  }

  // Address, port and callbacks are set before WebServer_Run, since the server's thread may use
  // them as soon as it runs. Port 0 lets the system choose a free port, so tests do not collide on
  // a fixed one.
  explicit LiveServer(bool withRequest = true, int idleTimeout = 60) {
    WebServer_Create(&S);
    IPv4Address loopback = {{127, 0, 0, 1}};
    WebServer_SetAddress(S, &loopback);
    WebServer_SetPort(S, 0);
    S->IdleTimeout = idleTimeout;
    if (withRequest) WebServer_SetRequestCallback(S, reinterpret_cast<echandle>(this), OnRequest);
    WebServer_SetBodyCallback(S, reinterpret_cast<echandle>(this), OnBody);
    WebServer_SetCloseCallback(S, reinterpret_cast<echandle>(this), OnClose);
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_EQ(WebServer_Run(S, 1), 1);
    uint32_t port = 0;
    // Listening starts on the server's thread, after WebServer_Run has returned, so the port is
    // polled for up to 200 * 5 ms = 1 second. If it does not appear, Port stays 0.
    for (int i = 0; i < 200 && !WebServer_GetListenPort(S, &port); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Port = static_cast<int>(port);
  }
  // The destroy stops the thread before the members are destructed; the callbacks hold a pointer
  // to this object and use them.
  ~LiveServer() { WebServer_Destroy(&S); }

  // Opens a connection for this one request and reads until the server closes it or the wait runs
  // out; closed tells the two apart.
  std::string Get(const std::string &request, bool *closed = nullptr) {
    RawClient client(Port);
    client.Send(request);
    return client.ReadAll(3000, closed);
  }
};

// The Host passes the server's loopback check. Extra lines must each end in "\r\n", since the
// blank line that ends the header is appended directly after them.
std::string Request(const std::string &method, const std::string &path, const std::string &extra = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace

TEST(WebServerLive, AnswersGetHeadAndErrors) {
  LiveServer live;
  ASSERT_GT(live.Port, 0);
  bool closed = false;
  std::string get = live.Get(Request("GET", "/file.txt"), &closed);
  EXPECT_TRUE(closed);
  // rfind with position 0 can match only at the start, so a result of 0 means that the answer
  // begins with this text.
  EXPECT_EQ(get.rfind("HTTP/1.1 200 OK\r\nServer: Ixo-Web 0.80 (Beta)\r\nDate: ", 0), 0u) << get;
  EXPECT_NE(get.find("Content-Type: text/plain\r\nContent-Length: 5\r\nAccept-Ranges: bytes\r\n"
                     "Connection: close\r\nPragma: no-cache\r\n\r\nhello"),
            std::string::npos)
      << get;
  EXPECT_NE(get.find(" GMT\r\n"), std::string::npos);

  std::string head = live.Get(Request("HEAD", "/file.txt"));
  // HEAD announces the length a GET would have, though no body follows.
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "HEAD carries no body: " << head;

  std::string refused = live.Get(Request("GET", "/none"));
  EXPECT_EQ(refused.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(refused.find("Content-Length"), std::string::npos);
  EXPECT_EQ(refused.substr(refused.size() - 4), "\r\n\r\n") << "a 501 carries no body: " << refused;

  // Without a response set, the request's own headers are not sent back, and no body goes out.
  std::string unset = live.Get(Request("POST", "/unset", "Cookie: session=secret\r\nContent-Length: 0\r\n"));
  EXPECT_EQ(unset.rfind("HTTP/1.1 500 Response code not set\r\nServer: Ixo-Web 0.80 (Beta)\r\n", 0), 0u) << unset;
  EXPECT_EQ(unset.find("secret"), std::string::npos) << unset;
  EXPECT_EQ(unset.find("Host:"), std::string::npos) << unset;
  EXPECT_NE(unset.find("Connection: close\r\n"), std::string::npos) << unset;
  EXPECT_EQ(unset.substr(unset.size() - 4), "\r\n\r\n") << unset;
  // Four requests were made on four connections. The refused one and the one without a response
  // count as well: the close callback runs however the request was answered.
  EXPECT_EQ(live.Closes.load(), 4);
}

TEST(WebServerLive, WithoutRequestCallbackEveryRequestIs501) {
  LiveServer live(false);
  std::string answer = live.Get(Request("GET", "/x"));
  EXPECT_EQ(answer.rfind("HTTP/1.1 501 ", 0), 0u);
  EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n") << "a 501 carries no body: " << answer;
}

TEST(WebServerLive, HeaderValuesWithLineBreaksAreRefused) {
  LiveServer live;
  std::string answer = live.Get(Request("GET", "/inject"));
  EXPECT_EQ(live.SetHeaderResult.load(), 0);
  EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << answer;
  // The refusal concerns only the one header: the response set before it and a header set after it
  // still go out.
  EXPECT_NE(answer.find("X-Fine: yes\r\n"), std::string::npos) << answer;
}

TEST(WebServerLive, HeadersBeyondTheBufferAreLeftOutWhole) {
  LiveServer live;
  LogCapture log;
  std::string answer = live.Get(Request("GET", "/crowded"));
  size_t end = answer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << answer.substr(0, 200);
  EXPECT_EQ(answer.substr(end + 4), "hello");
  // Keeping the first two bytes of the blank line leaves the last header with its own line end, so
  // the searches below can match whole lines wherever a header stands.
  std::string head = answer.substr(0, end + 2);
  EXPECT_LT(head.size(), static_cast<size_t>(kWebServerBufferSize));
  EXPECT_NE(head.find("X-First: " + std::string(1000, 'a') + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Second: " + std::string(1023, 'b') + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Third: " + std::string(1023, 'c') + "\r\n"), std::string::npos);
  EXPECT_EQ(head.find("X-Fourth"), std::string::npos);
  EXPECT_NE(head.find("X-Last: small\r\n"), std::string::npos);
  EXPECT_TRUE(log.Contains("Response header [X-Fourth] does not fit, left out"));
}

TEST(WebServerLive, LoopbackServerChecksTheHost) {
  LiveServer live;
  struct Case {
    const char *Host;
    const char *Status;
  } cases[] = {{"Host: 127.0.0.1:8884\r\n", "200"}, {"Host: localhost\r\n", "200"}, {"Host: [::1]:80\r\n", "200"},
               {"", "200"},                         {"Host: rebound.example.com\r\n", "403"},
               {"Host: 127.0.0.1.evil.net\r\n", "403"}};
  for (const auto &c : cases) {
    std::string answer = live.Get(std::string("GET /a.txt HTTP/1.1\r\n") + c.Host + "\r\n");
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.Status) << c.Host;
    // A refused host gets none of the content.
    bool served = answer.size() >= 5 && answer.substr(answer.size() - 5) == "hello";
    EXPECT_EQ(served, std::string(c.Status) == "200") << answer;
  }
}

TEST(WebServerLive, DelayedRequestIsAskedAgainAfterTheDelay) {
  LiveServer live;
  auto start = std::chrono::steady_clock::now();
  std::string answer = live.Get(Request("GET", "/delay"));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  // The delay is one second; 0.9 leaves room for timer inaccuracy. Two callback calls for a single
  // client request show that the server asked again by itself.
  EXPECT_GE(seconds, 0.9);
  EXPECT_EQ(live.Requests.load(), 2);
}

TEST(WebServerLive, KeepAliveServesTheNextRequestOnTheSameConnection) {
  LiveServer live;
  live.S->KeepAliveAllowed = 1;
  RawClient client(live.Port);
  client.Send(Request("GET", "/one.txt", "Connection: Keep-Alive\r\n"));
  // The connection stays open after this answer, so the read stops at the body; waiting for a
  // close would use up the full time.
  std::string first = client.ReadUntil("hello", 3000);
  EXPECT_NE(first.find("Connection: keep-alive\r\n"), std::string::npos) << first;
  // This request does not ask for keep-alive, and the server then closes although keep-alive is
  // allowed and the request is HTTP/1.1. That close is what ends ReadAll below.
  client.Send(Request("GET", "/two.txt"));
  bool closed = false;
  std::string second = client.ReadAll(3000, &closed);
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK", 0), 0u) << second;
  EXPECT_NE(second.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(closed);
  EXPECT_EQ(live.Closes.load(), 2);  // once at the reset, once at the removal
}

TEST(WebServerLive, HostileClientsAreCutOff) {
  LiveServer live(true, 1);
  // A header that cannot fit is closed at once, with no answer.
  {
    RawClient client(live.Port);
    client.Send("GET /" + std::string(5000, 'a'));
    bool closed = false;
    auto start = std::chrono::steady_clock::now();
    std::string answer = client.ReadAll(3000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "");
    // The idle timeout is one second here, so a close before 0.9 seconds comes from the full
    // buffer and not from the timeout.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.9);
  }
  // A header sent a byte at a time stops at the idle timeout once the bytes stop.
  {
    RawClient client(live.Port);
    client.Send("GET /slow HTTP/1.1\r\nX-A: ");
    bool closed = false;
    auto start = std::chrono::steady_clock::now();
    // The wait of 4000 ms lies above the 3.5 second limit checked below, so a pass means that the
    // server closed and not that the client gave up.
    client.ReadAll(4000, &closed);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(closed);
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 3.5);
  }
}

TEST(WebServerLive, ConnectionsAreBounded) {
  LiveServer live;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kWebServerMaxConnections + 6; i++) clients.push_back(std::make_unique<RawClient>(live.Port));
  // Every connection taken or turned away, also on a loaded machine.
  for (int waited = 0; waited < 3000 && live.S->ConnectionCount < kWebServerMaxConnections; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The count reaches its limit before the surplus clients are dealt with; this pause gives the
  // server time to close those six.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int cut = 0;
  for (auto &client : clients) {
    bool closed = false;
    // A wait of 1 ms is enough, as the question is only whether the server has already closed this
    // connection.
    client->ReadAll(1, &closed);
    if (closed) cut++;
  }
  EXPECT_EQ(cut, 6);
  EXPECT_EQ(live.S->ConnectionCount, kWebServerMaxConnections);
  // Once they go, new clients are served again.
  clients.clear();
  // The server has to notice the closed sockets and release their places first; until then a new
  // client could still be turned away.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(live.Get(Request("GET", "/a.txt")).rfind("HTTP/1.1 200", 0), 0u);
}

TEST(WebServerLive, UnreadPostBodyDoesNotDestroyTheResponse) {
  LiveServer live;
  std::string body(300000, 'b');
  RawClient client(live.Port);
  // Sending 300000 bytes can block once the socket buffers are full, so it runs beside the read.
  // If the server closed its socket with received bytes unread, TCP would send a reset, and that
  // can discard the answer before the client reads it.
  std::thread sender([&] {
    client.Send("POST /up.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  });
  bool closed = false;
  bool reset = false;
  std::string answer = client.ReadAll(5000, &closed, &reset);
  sender.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer.substr(0, 80);
  EXPECT_NE(answer.find("\r\n\r\nhello"), std::string::npos);
  EXPECT_FALSE(reset);
}

// A callback that does not return holds the server's thread past the stop wait: the stop is
// refused and nothing its pass works on is removed or freed under it. Once the pass returns,
// the thread ends and a later destroy frees everything.
TEST(WebServerLive, DestroyLeavesAServerWhoseThreadStillRuns) {
  LogCapture log;
  LiveServer live;
  // The short wait makes the destroy give up quickly while the callback is held.
  live.S->StopWaitMs = 100;
  live.Hold = true;
  RawClient client(live.Port);
  client.Send(Request("GET", "/hold"));
  // The destroy must meet the thread inside the callback. Without this wait it could stop an idle
  // thread, and nothing would be refused.
  for (int waited = 0; waited < 5000 && live.Requests == 0; waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(live.Requests, 1);
  // WebServer_Destroy clears the caller's pointer and returns 1 even when it leaves the server
  // alive, so this copy is the only way back to it.
  WebServerStruct *server = live.S;
  EXPECT_EQ(WebServer_Destroy(&live.S), 1);
  EXPECT_EQ(live.S, nullptr);
  EXPECT_TRUE(log.Contains("WebServer thread did not stop within 100 ms\n")) << log.Text;
  EXPECT_TRUE(log.Contains("WebServer left to the process exit: its thread still runs\n")) << log.Text;
  // The connection in the callback is still the server's.
  EXPECT_EQ(live.Closes, 0);
  EXPECT_EQ(server->ConnectionCount, 1);
  // The callback must be released before the stop below, which now gets 5000 ms for the pass to
  // return.
  live.Hold = false;
  server->StopWaitMs = 5000;
  live.S = server;  // the fixture's destroy now stops and frees it
  // This time the thread ends, and the stop removes the held connection: the close callback runs
  // once and the count drops to 0.
  EXPECT_EQ(WebServer_Run(live.S, 0), 1);
  EXPECT_EQ(live.Closes, 1);
  EXPECT_EQ(live.S->ConnectionCount, 0);
}

namespace {
// The context is the address of the test's counter, which must outlive the running server.
int CountTimer(WebServerStruct *, echandle context) {
  ++*reinterpret_cast<std::atomic<int> *>(context);
  return 1;
}
}  // namespace

// With threading off the server does its work only inside WebServer_Process, so the test's own
// loop accepts, answers and ticks.
TEST(WebServerLive, OwnerDrivenPassesListenServeAndTick) {
  ServerGuard g;
  IPv4Address loopback = {{127, 0, 0, 1}};
  WebServer_SetAddress(g.S, &loopback);
  WebServer_SetPort(g.S, 0);
  WebServer_SetThreaded(g.S, 0);
  std::atomic<int> ticks{0};
  WebServer_SetTimerCallback(g.S, reinterpret_cast<echandle>(&ticks), CountTimer);
  // In the 300 ms loop below, an interval of 0.05 seconds gives about six ticks; the check asks
  // for two, which leaves room on a slow machine.
  g.S->TimerInterval = 0.05;
  uint32_t port = 0;
  EXPECT_EQ(WebServer_Process(g.S), 1);  // not running: nothing happens
  EXPECT_EQ(WebServer_GetListenPort(g.S, &port), 0);
  ASSERT_EQ(WebServer_Run(g.S, 1), 1);
  EXPECT_EQ(WebServer_GetListenPort(g.S, &port), 0) << "the first pass listens";
  WebServer_Process(g.S);
  ASSERT_EQ(WebServer_GetListenPort(g.S, &port), 1);
  std::string answer;
  // The client needs its own thread: it blocks until it is answered, and the answer depends on
  // this thread calling WebServer_Process meanwhile.
  std::thread client([&] {
    RawClient c(static_cast<int>(port));
    c.Send("GET /x HTTP/1.0\r\n\r\n");
    answer = c.ReadAll(3000);
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < end) {
    WebServer_Process(g.S);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The client thread writes answer, so it may be read only after the join.
  client.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << answer;
  EXPECT_GE(ticks.load(), 2);
  WebServer_Run(g.S, 0);
  EXPECT_EQ(g.S->Running, 0u);
  EXPECT_EQ(WebServer_GetListenPort(g.S, &port), 0);
}
