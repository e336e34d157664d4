// The HTTP client against a scripted origin on loopback: the request text, bodies plain and
// chunked, redirects, retries, timeouts and hostile replies; and its URL, cookie and encoding
// helpers without a network.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "net/webget.h"
#include "tests/net/origin.h"
#include "tests/net/webget_fixture.h"
#include "tests/support/support.h"

// Exercises the client from both ends. Network tests start an Origin whose lambda answers a
// connection, fetch from it through a Client, then check the Result together with the requests and
// connections the origin recorded. The other tests call the client's helpers directly and read its
// fields or output buffers. A client keeps cookies, headers, referrer and callbacks between
// fetches, so the order of calls within a test matters. Codes such as 956 or 961 are set by the
// client and share the status field with HTTP codes.
TEST(WebGet, RequestTextInItsFixedOrder) {
  Origin origin([](Origin &o, int fd, int) {
    o.ReadRequest(fd);
    Origin::Send(fd, Sized("hello"));
  });
  Client c;
  WebGet_SetHeader(c.W, "User-Agent", "Test/1");
  WebGet_SetHeader(c.W, "Pragma", "");
  WebGet_SetHeader(c.W, "X-Extra", "1");
  WebGet_SetHeader(c.W, "X-Empty", "");  // no default of that name: sent as it is
  // A last position of 0 leaves the range open, giving "bytes=100-".
  WebGet_SetRange(c.W, 100, 0);
  Result r = c.Fetch(origin.Url("/dir/./sub/../file.bin?q=a b"));
  EXPECT_EQ(r.Ok, 1u);
  EXPECT_EQ(r.Body, "hello");
  auto requests = origin.TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  std::string port = std::to_string(origin.Port);
  // The whole request is compared, so a reordered or additional header fails here. The path has
  // its dot segments folded and the space in the query escaped before sending.
  EXPECT_EQ(requests[0],
            "GET /dir/file.bin?q=a%20b HTTP/1.0\r\n"
            "Accept: */*\r\n"
            "Accept-Language: en-us\r\n"
            "Range: bytes=100-\r\n"
            "User-Agent: Test/1\r\n"
            "Host: 127.0.0.1:" + port + "\r\n"
            "Connection: close\r\n"
            "X-Extra: 1\r\n"
            "X-Empty: \r\n"
            "\r\n");
  // The second request names the first as its referrer; the range was used up.
  c.Fetch(origin.Url("/next"));
  requests = origin.TakeRequests();
  // The origin's list still includes the request taken earlier, so the new one is at index 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("Referer: http://127.0.0.1:" + port + "/dir/file.bin?q=a%20b\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].find("Range:"), std::string::npos);
}

TEST(WebGet, PostBodiesAndCredentials) {
  Origin origin([](Origin &o, int fd, int) {
    o.ReadRequest(fd);
    Origin::Send(fd, Sized("ok"));
  });
  Client c;
  static const uint8_t data[] = "a=1&b=2";
  WebGet_SetMethod(c.W, kWebGetPost);
  // The length 7 leaves out the array's terminating zero, which must not be sent as part of the
  // body.
  WebGet_SetPostData(c.W, data, 7);
  WebGet_SetCredentials(c.W, "user", "secret");
  c.Fetch(origin.Url("/post"));
  // The post data served the first request only. Here "x=1&y=2" moves out of the request line and
  // into the body.
  c.Fetch(origin.Url("/form?x=1&y=2"));  // without data the query is the body
  auto requests = origin.TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("POST /post HTTP/1.0\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
  // Nine bytes are the line end that closes the header plus the seven of the body, so nothing may
  // follow the data.
  EXPECT_EQ(requests[0].substr(requests[0].size() - 9), "\r\na=1&b=2");
  EXPECT_NE(requests[1].find("POST /form HTTP/1.0\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].substr(requests[1].size() - 11), "\r\n\r\nx=1&y=2");
}

TEST(WebGet, HeaderInOneBytePiecesAndBodiesThatEndByClose) {
  Origin origin([](Origin &o, int fd, int index) {
    o.ReadRequest(fd);
    // The first reply has no Content-Length, so only the close marks the end of its body. The
    // second declares a length of 0 and must still count as a success.
    std::string reply = index == 0 ? Response("200 OK", "X: 1\r\n", "until close") : Sized("");
    for (char ch : reply) {
      Origin::Send(fd, std::string(1, ch));
      // The pause makes it likely that the bytes arrive in separate reads, so the header's end has
      // to be found across reads.
      if (index == 0) usleep(200);
    }
  });
  Client c;
  Result r = c.Fetch(origin.Url("/a"));
  EXPECT_EQ(r.Ok, 1u);
  EXPECT_EQ(r.Body, "until close");
  r = c.Fetch(origin.Url("/empty"));
  EXPECT_EQ(r.Ok, 1u);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "");
}

TEST(WebGet, ChunkedBodies) {
  struct Case {
    const char *Name;
    std::string Body;
    uint32_t Ok;
    int32_t Status;
    std::string Expected;
  };
  std::string twentySix(26, 'z');
  // Sizes are hexadecimal: "1a" announces the 26 letters. The size line may carry an extension but
  // has a length limit: "1a;ext=1" passes and "1a;extension=1" ends with 955. FFFFFFFF would be -1
  // as a signed 32-bit number and is refused before its data reaches the body.
  const Case cases[] = {
      {"plain", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 1, 200, "hello world"},
      {"extension", "1a;ext=1\r\n" + twentySix + "\r\n0\r\n\r\n", 1, 200, twentySix},
      {"line too long", "1a;extension=1\r\n" + twentySix + "\r\n0\r\n\r\n", 0, 955, ""},
      {"no line end", std::string(40, '7'), 0, 955, ""},
      {"negative", "FFFFFFFF\r\nab\r\n", 0, 955, ""},
  };
  for (const Case &k : cases) {
    Origin origin([&](Origin &o, int fd, int) {
      o.ReadRequest(fd);
      // The capitals check that the coding name is matched without regard to case.
      Origin::Send(fd, Response("200 OK", "Transfer-Encoding: CHUNKED\r\n", k.Body));
    });
    Client c;
    // Three attempts are allowed so that the single connection counted below proves that a chunk
    // error is final.
    WebGet_SetMaxAttempts(c.W, 3);
    Result r = c.Fetch(origin.Url("/c"));
    EXPECT_EQ(r.Ok, k.Ok) << k.Name;
    EXPECT_EQ(r.Status, k.Status) << k.Name;
    EXPECT_EQ(r.Body, k.Expected) << k.Name;
    EXPECT_EQ(origin.Connections.load(), 1) << k.Name << ": a chunk error is not retried";
  }
}

TEST(WebGet, Redirects) {
  Origin origin([](Origin &o, int fd, int) {
    std::string request = o.ReadRequest(fd);
    // The space after the path makes the prefix match the complete path and not just its
    // beginning.
    if (request.rfind("GET /start ", 0) == 0) {
      // The Location is relative: from /start, "next/file.txt" leads to /next/file.txt.
      Origin::Send(fd, Response("302 Found", "Location: next/file.txt\r\nContent-Length: 0\r\n", ""));
    } else if (request.rfind("GET /next/file.txt ", 0) == 0) {
      Origin::Send(fd, Sized("arrived"));
    } else if (request.rfind("GET /self ", 0) == 0) {
      Origin::Send(fd, Response("301 Moved", "Location: /self\r\n", ""));
    } else if (request.rfind("GET /ping", 0) == 0) {
      Origin::Send(fd, Response("307 Again", "Location: /pong\r\n", ""));
    } else if (request.rfind("GET /pong", 0) == 0) {
      Origin::Send(fd, Response("307 Again", "Location: /ping\r\n", ""));
    } else if (request.rfind("GET /deep/", 0) == 0 && request.find("/start ") != std::string::npos) {
      // The search covers the whole request, but a Referer ending in /start is followed by a line
      // end, not a space, so the request after the redirect falls through to the next branch.
      Origin::Send(fd, Response("302 Found", "Location: " + std::string(400, 'f') + "\r\n", ""));
    } else if (request.rfind("GET /deep/", 0) == 0) {
      Origin::Send(fd, Sized("deep"));
    }
  });
  {
    Client c;
    Result r = c.Fetch(origin.Url("/start"));
    EXPECT_EQ(r.Ok, 1u);
    EXPECT_EQ(r.Body, "arrived");
    char name[64];
    WebGet_GetFileName(c.W, name, sizeof(name));
    // The file name comes from the URL reached in the end, not from /start.
    EXPECT_STREQ(name, "file.txt");
  }
  {
    LogCapture log;
    Client c;
    Result r = c.Fetch(origin.Url("/self"));
    EXPECT_EQ(r.Ok, 0u);
    // A target equal to the current URL is recognised by itself, without using up the redirect
    // bound.
    EXPECT_TRUE(log.Contains("HTTP Redirect loop detected [" + origin.Url("/self") + "]"));
  }
  {
    // Two URLs that send to each other end after the redirect bound.
    LogCapture log;
    Client c;
    // The origin is shared by the blocks of this test, so only the difference counts this block's
    // connections.
    int before = origin.Connections;
    Result r = c.Fetch(origin.Url("/ping"));
    EXPECT_EQ(r.Ok, 0u);
    EXPECT_EQ(r.Status, 957);
    // The first request is not a redirect, hence one connection more than the bound.
    EXPECT_EQ(origin.Connections - before, kWebGetMaxRedirects + 1);
  }
  {
    // A relative Location resolves to a URL longer than the Location itself may be.
    std::string folder = "/deep/" + std::string(300, 'd') + "/";
    Client c;
    Result r = c.Fetch(origin.Url(folder + "start"));
    EXPECT_EQ(r.Body, "deep");
    auto requests = origin.TakeRequests();
    // The resolved path has 707 characters: 307 from the folder with its slashes and 400 from the
    // Location. The exact match would show any cut on the way.
    EXPECT_EQ(requests.back().rfind("GET " + folder + std::string(400, 'f') + " HTTP/1.0\r\n", 0), 0u);
  }
  {
    Client c;
    // Returning 0 refuses the redirect and ends the request with 956. The URL has already been
    // replaced by then, so afterwards it names the refused target.
    WebGet_SetRedirectCallback(c.W, 0, [](WebGetStruct *, echandle, const char *) { return 0; });
    Result r = c.Fetch(origin.Url("/start"));
    EXPECT_EQ(r.Status, 956);
    EXPECT_EQ(std::string(c.W->URL), origin.Url("/next/file.txt"));
  }
}

TEST(WebGet, BodyReachesTheCallbackInPiecesOfOneBuffer) {
  std::string body(200000, 'p');
  Origin origin([&](Origin &o, int fd, int) {
    o.ReadRequest(fd);
    Origin::Send(fd, Sized(body));
  });
  struct Seen {
    uint64_t Total = 0;
    uint32_t Largest = 0;
  } seen;
  Client c;
  // The callback is a plain function pointer, so its lambda cannot capture anything. The address
  // of the totals travels as the context handle instead and has to stay valid for the whole fetch.
  WebGet_SetContentCallback(c.W, reinterpret_cast<echandle>(&seen),
                            [](WebGetStruct *, echandle context, const uint8_t *, uint32_t length, uint32_t *) {
                              Seen *s = reinterpret_cast<Seen *>(context);
                              s->Total += length;
                              if (length > s->Largest) s->Largest = length;
                              // A nonzero return accepts the piece; returning 0 would end the
                              // request with 956.
                              return 1;
                            });
  Result r = c.Fetch(origin.Url("/big"));
  EXPECT_EQ(r.Ok, 1u);
  EXPECT_EQ(seen.Total, body.size());
  EXPECT_LE(seen.Largest, static_cast<uint32_t>(kWebGetBufferSize));
}

TEST(WebGet, CutBodyIsFetchedAgainThenPartial) {
  Origin origin([](Origin &o, int fd, int) {
    o.ReadRequest(fd);
    // The header promises 100 bytes, nine follow, and then the handler returns.
    Origin::Send(fd, Response("200 OK", "Content-Length: 100\r\n", "only part"));
  });
  Client c;
  WebGet_SetMaxAttempts(c.W, 3);
  LogCapture log;
  Result r = c.Fetch(origin.Url("/cut"));
  EXPECT_EQ(r.Ok, 0u);
  EXPECT_EQ(r.Status, 962);
  // A cut body is retried until the attempts are used up, unlike a chunk error or an oversized
  // body.
  EXPECT_EQ(origin.Connections.load(), 3);
  EXPECT_EQ(r.Body, "only part");  // the body restarts from zero on each attempt
  EXPECT_TRUE(log.Contains("Read was not completed"));
}

TEST(WebGet, HostileRepliesEndWithinTheirTimeout) {
  struct Case {
    const char *Name;
    // Each script gets the connected socket and plays the server for one connection.
    std::function<void(Origin &, int)> Serve;
    int32_t Status;
  };
  const Case cases[] = {
      {"silent after accept", [](Origin &o, int fd) { o.StaySilent(fd); }, 961},
      {"status line that never ends",
       [](Origin &o, int fd) {
         o.ReadRequest(fd);
         Origin::Send(fd, "HTTP/1.1 200 " + std::string(30000, 'x'));
         o.StaySilent(fd);
       },
       961},
      {"header block larger than the buffer",
       [](Origin &o, int fd) {
         o.ReadRequest(fd);
         std::string header = "HTTP/1.1 200 OK\r\n";
         // Each filler line is 22 bytes, so 2000 of them make 44000. The blank line comes only
         // after them, beyond what the header buffer can take in.
         for (int i = 0; i < 2000; i++) header += "X-Filler: 0123456789\r\n";
         Origin::Send(fd, header + "\r\n");
         o.StaySilent(fd);
       },
       961},
      {"body longer than its length",
       [](Origin &o, int fd) {
         o.ReadRequest(fd);
         // Ten bytes against a declared four: surplus data fails the fetch with the same 962 as a
         // body that is too short.
         Origin::Send(fd, Response("200 OK", "Content-Length: 4\r\n", "0123456789"));
       },
       962},
      {"closed before the header ended",
       [](Origin &o, int fd) {
         o.ReadRequest(fd);
         // The close comes in the middle of a header line. The client reports this as 961, the
         // code it also gives for silence.
         Origin::Send(fd, "HTTP/1.1 200 OK\r\nContent-");
       },
       961},
      {"unparsable content length",
       [](Origin &o, int fd) {
         o.ReadRequest(fd);
         Origin::Send(fd, Response("200 OK", "Content-Length: -5\r\n", "x"));
       },
       950},  // a malformed header fails the attempt; no status was read
  };
  for (const Case &k : cases) {
    // A new origin for each case keeps a connection left open by one script from affecting the
    // next.
    Origin origin([&](Origin &o, int fd, int) { k.Serve(o, fd); });
    Client c;
    WebGet_SetIOTimeout(c.W, 1);
    LogCapture log;
    Result r = c.Fetch(origin.Url("/hostile"));
    EXPECT_EQ(r.Ok, 0u) << k.Name;
    EXPECT_EQ(r.Status, k.Status) << k.Name;
    EXPECT_LT(r.Seconds, 8.0) << k.Name;  // the 1 s I/O timeout, never a hang
    // A failure has to leave a trace in the log as well as a status.
    EXPECT_FALSE(log.Text.empty()) << k.Name;
  }
}

TEST(WebGet, BodyStopsAtTheSizeLimit) {
  Origin origin([](Origin &o, int fd, int) {
    o.ReadRequest(fd);
    // The declared length is 80000000 and the loop offers up to 80 blocks of 1048576 bytes, which
    // is 83886080, so the data does not run out before the declared length.
    Origin::Send(fd, Response("200 OK", "Content-Length: 80000000\r\n", ""));
    std::string block(1 << 20, 'q');
    // Checking Stop lets the loop end early instead of sending the remaining blocks to a test that
    // has finished.
    for (int i = 0; i < 80 && !o.Stop; i++) Origin::Send(fd, block);
  });
  Client c;
  WebGet_SetMaxAttempts(c.W, 3);
  LogCapture log;
  Result r = c.Fetch(origin.Url("/huge"));
  EXPECT_EQ(r.Ok, 0u);
  EXPECT_EQ(r.Status, 959);
  // The limit holds for what was stored too, not just for the status.
  EXPECT_LE(r.Body.size(), static_cast<size_t>(kWebGetMaxBody));
  // Another attempt would only meet the same limit, so the request ends after one connection
  // although three are allowed.
  EXPECT_EQ(origin.Connections.load(), 1);
  EXPECT_TRUE(log.Contains("Body exceeds the size limit"));
}

TEST(WebGet, FailuresBeforeAnyResponse) {
  {
    Client c;
    WebGet_SetMaxAttempts(c.W, 2);
    LogCapture log;
    // The scheme is rejected by itself, so it does not matter whether anything listens on that
    // port.
    Result r = c.Fetch("https://127.0.0.1:1/x");
    EXPECT_EQ(r.Status, 952);
    EXPECT_TRUE(log.Contains("Unsupported transport type 'https://127.0.0.1:1/x'"));
  }
  {
    Client c;
    WebGet_SetMaxAttempts(c.W, 3);
    WebGet_SetRetryDelay(c.W, 30);  // a failed lookup does not wait for it
    LogCapture log;
    // The top-level name "invalid" is reserved and does not resolve in the public DNS.
    Result r = c.Fetch("http://no-such-host.invalid/x");
    EXPECT_EQ(r.Status, 951);
    // A single retry delay would take 30 s, so a bound of 20 s proves that none was waited out.
    EXPECT_LT(r.Seconds, 20.0);
  }
  {
    // A refused connect is only noticed by the I/O timeout; the attempts then end with 950.
    uint16_t freePort = 0;
    // Opening a listener and closing it again yields a port number on which nothing is listening
    // any more.
    test_net::Close(test_net::TcpListen(&freePort));
    Client c;
    WebGet_SetMaxAttempts(c.W, 2);
    WebGet_SetIOTimeout(c.W, 1);
    LogCapture log;
    Result r = c.Fetch("http://127.0.0.1:" + std::to_string(freePort) + "/");
    EXPECT_EQ(r.Status, 950);
    EXPECT_TRUE(log.Contains("Failed on connect timeout"));
  }
  {
    Client c;
    int calls = 0;
    // The count goes through the context handle because the lambda cannot capture. Returning 0
    // stops the request, so the address fetched below needs no server.
    WebGet_SetStartCallback(c.W, reinterpret_cast<echandle>(&calls), [](WebGetStruct *, echandle context) {
      ++*reinterpret_cast<int *>(context);
      return 0;
    });
    Result r = c.Fetch("http://127.0.0.1:1/");
    EXPECT_EQ(r.Ok, 0u);
    EXPECT_EQ(r.Status, 956);
    EXPECT_EQ(calls, 1);
  }
}

TEST(WebGet, ResponseFactsAndCallbacks) {
  Origin origin([](Origin &o, int fd, int) {
    std::string request = o.ReadRequest(fd);
    // The HEAD reply declares 1000 bytes and sends none, as that method requires; a client waiting
    // for them would fail.
    if (request.rfind("HEAD", 0) == 0) {
      Origin::Send(fd, Response("200 OK", "Content-Length: 1000\r\n", ""));
    } else if (request.rfind("GET /refused-body ", 0) == 0) {
      // This branch must stay ahead of the range test below it, because the request for this path
      // carries the same Range header and would otherwise get the other reply.
      Origin::Send(fd, Response("206 Partial", "Content-Range: bytes 10-19/100\r\nContent-Length: 10\r\n", "0123456789"));
    } else if (request.find("Range: bytes=10-19") != std::string::npos) {
      Origin::Send(fd, Response("206 Partial", "Content-Length: 5\r\n", "whole"));
    } else {
      Origin::Send(fd, Response("200 OK",
                                "Content-Length: 3\r\nContent-Disposition: attachment; filename=\"my file.txt\"; x=1\r\n"
                                "Accept-Ranges: bytes\r\n",
                                "abc"));
    }
  });
  Client c;
  Result r = c.Fetch(origin.Url("/named%20thing"));
  char text[128];
  WebGet_GetFileName(c.W, text, sizeof(text));
  // The name in Content-Disposition wins over "named thing" from the URL, and the parameter after
  // the closing quote is not part of it.
  EXPECT_STREQ(text, "my file.txt");
  EXPECT_EQ(c.W->AcceptRanges, 1u);
  uint64_t length = 0;
  EXPECT_EQ(WebGet_GetContentLength(c.W, &length), 1);
  EXPECT_EQ(length, 3u);
  // The lookup ignores case: the server wrote "Content-Disposition".
  EXPECT_EQ(WebGet_GetResponseHeader(c.W, "content-disposition", text, sizeof(text)), 1);
  EXPECT_EQ(WebGet_GetResponseHeader(c.W, "Missing", text, sizeof(text)), 0);
  // A failed lookup empties the buffer, so the value found just before does not linger.
  EXPECT_STREQ(text, "");

  WebGet_SetMethod(c.W, kWebGetHead);
  r = c.Fetch(origin.Url("/head"));
  EXPECT_EQ(r.Ok, 1u);
  EXPECT_EQ(r.Body, "");

  // A 206 without Content-Range drops the range: the body is the whole content.
  WebGet_SetMethod(c.W, kWebGetGet);
  WebGet_SetRange(c.W, 10, 19);
  r = c.Fetch(origin.Url("/ranged"));
  EXPECT_EQ(r.Ok, 1u);
  // Had the range stayed, the body would be taken for bytes 10 to 19, although the server did not
  // say which part it sent.
  EXPECT_EQ(c.W->RangeFirst, 0u);
  EXPECT_EQ(r.Body, "whole");

  // A refused body ends the request as evaluated: the range is used up and the next request
  // names this one as its referrer.
  WebGet_SetRange(c.W, 10, 19);
  WebGet_SetMaxAttempts(c.W, 3);
  WebGet_SetContentCallback(c.W, 0, [](WebGetStruct *, echandle, const uint8_t *, uint32_t, uint32_t *) { return 0; });
  r = c.Fetch(origin.Url("/refused-body"));
  EXPECT_EQ(r.Status, 956);
  // One connection each for the named, head, ranged and refused requests makes four. With three
  // attempts allowed, a retry would raise the count.
  EXPECT_EQ(origin.Connections.load(), 4) << "not retried";
  // Collecting in memory has to be put back, or the next body would be refused too and could not
  // be compared.
  WebGet_SetContentCallback(c.W, 0, WebGet_AppendToMemory);
  r = c.Fetch(origin.Url("/after"));
  EXPECT_EQ(r.Body, "abc");
  std::string last = origin.TakeRequests().back();
  EXPECT_EQ(last.find("Range:"), std::string::npos) << last;
  EXPECT_NE(last.find("Referer: " + origin.Url("/refused-body") + "\r\n"), std::string::npos) << last;
  // After that success, a request its start callback stops reports no success.
  WebGet_SetStartCallback(c.W, 0, [](WebGetStruct *, echandle) { return 0; });
  r = c.Fetch(origin.Url("/never"));
  // Ok must come from this request; the earlier success must not show through when nothing was
  // sent.
  EXPECT_EQ(r.Ok, 0u);
  EXPECT_EQ(r.Status, 956);
  // Without this the request below would stop at its start and not reach the accept callback.
  WebGet_SetStartCallback(c.W, 0, WebGet_ReturnTrue);

  WebGet_SetAcceptCallback(c.W, 0, [](WebGetStruct *, echandle) { return 0; });
  LogCapture log;
  r = c.Fetch(origin.Url("/refused"));
  EXPECT_EQ(r.Status, 956);
  EXPECT_TRUE(log.Contains("HTTP content blocked due to callback response"));
}

TEST(WebGet, PersistentConnectionIsReused) {
  Origin origin([](Origin &o, int fd, int) {
    // The handler serves several requests on one connection and leaves when a read brings nothing,
    // as when the client has closed its side.
    while (!o.Stop) {
      std::string request = o.ReadRequest(fd, 2000);
      if (request.empty()) return;
      Origin::Send(fd, Response("200 OK", "Content-Length: 2\r\nConnection: Keep-Alive\r\n", "ka"));
    }
  });
  Client c;
  WebGet_SetPersistent(c.W, 1);
  EXPECT_EQ(c.Fetch(origin.Url("/one")).Ok, 1u);
  EXPECT_EQ(c.Fetch(origin.Url("/two")).Ok, 1u);
  // Two successful fetches over one connection are the proof of reuse.
  EXPECT_EQ(origin.Connections.load(), 1);
  auto requests = origin.TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  // A persistent client asks with HTTP/1.1 and Keep-Alive, where the default is HTTP/1.0 and
  // "Connection: close".
  EXPECT_NE(requests[1].find("GET /two HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(requests[1].find("Connection: Keep-Alive\r\n"), std::string::npos);
}

TEST(WebGet, KeptConnectionClosedByTheServerIsNotReused) {
  Origin origin([](Origin &o, int fd, int) {
    o.ReadRequest(fd);
    Origin::Send(fd, Response("200 OK", "Content-Length: 2\r\nConnection: Keep-Alive\r\n", "ka"));
    // The server drops the idle connection at once.
  });
  Client c;
  WebGet_SetPersistent(c.W, 1);
  // The timeout is deliberately longer than the 5 s allowed below, so a client that waited on the
  // dead connection would fail the test.
  WebGet_SetIOTimeout(c.W, 6);
  EXPECT_EQ(c.Fetch(origin.Url("/one")).Ok, 1u);
  // These 100 ms give the server's close time to arrive, so that the client can notice it before
  // it sends again.
  usleep(100000);
  Result r = c.Fetch(origin.Url("/two"));
  EXPECT_EQ(r.Ok, 1u);
  EXPECT_LT(r.Seconds, 5.0);  // no wait for the I/O timeout on the dead connection
  // The second connection shows that the dead one was replaced, and the success above that the
  // caller did not notice.
  EXPECT_EQ(origin.Connections.load(), 2);
}

TEST(WebGet, NonBlockingStepsUntilCleanup) {
  Origin origin([](Origin &o, int fd, int) {
    o.ReadRequest(fd);
    Origin::Send(fd, Sized("stepwise"));
  });
  Client c;
  // In this mode a call does a part of the work and returns 1 while more remains, so the caller
  // has to keep calling until it gets 0.
  WebGet_SetBlocking(c.W, 0);
  WebGet_SetURL(c.W, origin.Url("/s").c_str());
  uint32_t ok = 0;
  int steps = 0;
  uint32_t phases = 0;
  while (WebGet_Process(c.W, &ok) == 1) {
    uint32_t phase = 0;
    WebGet_GetPhase(c.W, &phase);
    // Each phase seen sets the bit of its number, so the order and the number of steps in a phase
    // do not matter to the check.
    phases |= 1u << phase;
    // With 100 microseconds of sleep per step, the bound allows at least ten seconds before a
    // stuck client fails the test.
    ASSERT_LT(++steps, 100000);
    usleep(100);
  }
  EXPECT_EQ(ok, 1u);
  EXPECT_TRUE(phases & (1u << kWebGetBody));
  // Ok is set by the call that finishes the request. A caller that polls once more sees 0, so it
  // has to keep the first answer.
  EXPECT_EQ(WebGet_Process(c.W, &ok), 0);  // finished: 0 with ok 0
  EXPECT_EQ(ok, 0u);
}

TEST(WebGet, CookiesStayWithTheirHosts) {
  Origin origin([](Origin &o, int fd, int index) {
    o.ReadRequest(fd);
    // The first reply sets a plain cookie, one for a foreign domain and a secure one. Later
    // replies only set "a" again, to test replacement.
    std::string cookies =
        index == 0 ? "Set-Cookie: a=1; path=/\r\nSet-Cookie: b=2; domain=other.test\r\nSet-Cookie: s=3; secure\r\n"
                   : "Set-Cookie: a=9\r\n";
    Origin::Send(fd, Response("200 OK", cookies + "Content-Length: 0\r\n", ""));
  });
  Client c;
  c.Fetch(origin.Url("/1"));
  c.Fetch(origin.Url("/2"));
  c.Fetch(origin.Url("/3"));
  auto requests = origin.TakeRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].find("Cookie:"), std::string::npos);
  // The foreign domain was replaced by the host; the secure one is never sent here.
  EXPECT_NE(requests[1].find("Cookie: a=1; b=2\r\n"), std::string::npos) << requests[1];
  // A cookie of the same name and domain takes the old one's place.
  EXPECT_NE(requests[2].find("Cookie: a=9; b=2\r\n"), std::string::npos) << requests[2];
  // The secure cookie is stored though it is not sent over plain HTTP, and the new "a" replaced
  // the old one, so the count is three and not four.
  EXPECT_EQ(c.W->CookieCount, 3);
  std::string expectedHost = "127.0.0.1:" + std::to_string(origin.Port);
  // The second cookie asked for other.test. Its stored domain is the host it came from, including
  // the port.
  EXPECT_EQ(std::string(c.W->FirstCookie->Next->Domain), expectedHost);
}

TEST(WebGet, CookieDomainRules) {
  Client c;
  WebGet_SetURL(c.W, "http://www.example.org/x");
  const char *header =
      "HTTP/1.1 200 OK\r\nSet-Cookie: k1=v; domain=example.org\r\nSet-Cookie: k2=v; domain=ample.org\r\n"
      "Set-Cookie: k3=v; domain=\r\nSet-Cookie: =nameless\r\n\r\n";
  // Parsing needs no connection, but the URL has to be set first, because the cookie domains are
  // checked against its host.
  ASSERT_EQ(WebGet_ParseHeader(c.W, header, String_Length(header), 0), 1);
  WebGetCookie *k = c.W->FirstCookie;
  ASSERT_NE(k, nullptr);
  EXPECT_STREQ(k->Domain, "example.org");
  EXPECT_STREQ(k->Next->Domain, "www.example.org");
  EXPECT_STREQ(k->Next->Next->Domain, "www.example.org");
  ASSERT_NE(k->Next->Next->Next, nullptr);  // a pair without a name is still a cookie
  EXPECT_STREQ(k->Next->Next->Next->Value, "nameless");
  char value[16];
  // The name is matched without regard to case, and the value runs to the semicolon with its inner
  // space kept.
  EXPECT_EQ(WebGet_GetCookieValue(c.W, "a=1; Name=x y;c", "name", value, sizeof(value)), 1);
  EXPECT_STREQ(value, "x y");
  EXPECT_EQ(WebGet_GetCookieValue(c.W, "a=1", "b", value, sizeof(value)), 0);
  EXPECT_STREQ(value, "");
}

TEST(WebGet, StoringURLs) {
  Client c;
  struct Case {
    const char *Url, *Set, *Host, *Base, *File;
  };
  // The stored URL is escaped for sending, while BaseURL and FileName keep the raw characters and
  // Host is put in lower case. A backslash turns into a slash before the question mark only: "a
  // b\c?d\e" becomes "a%20b/c?d\e". Line breaks become %0D%0A, so they cannot start a new header
  // line in the request.
  const Case cases[] = {
      {"example.org/a/b.txt", "http://example.org/a/b.txt", "example.org", "http://example.org/a/", "b.txt"},
      {"http://Example.ORG:8080/a/b.txt?x=1", "http://Example.ORG:8080/a/b.txt?x=1", "example.org:8080",
       "http://Example.ORG:8080/a/", "b.txt"},
      {"http://h.test", "http://h.test", "h.test", "http://h.test/", ""},
      {"http://h.test/a b\\c?d\\e", "http://h.test/a%20b/c?d\\e", "h.test", "http://h.test/a b/", "c"},
      {"http://h.test/x\r\nInjected: 1", "http://h.test/x%0D%0AInjected:%201", "h.test", "http://h.test/", "x\r\nInjected: 1"},
      {"http://h.test/\xC3\xA9", "http://h.test/%C3%A9", "h.test", "http://h.test/", "\xC3\xA9"},
  };
  for (const Case &k : cases) {
    WebGet_SetURL(c.W, k.Url);
    EXPECT_STREQ(c.W->URL, k.Set) << k.Url;
    EXPECT_STREQ(c.W->Host, k.Host) << k.Url;
    EXPECT_STREQ(c.W->BaseURL, k.Base) << k.Url;
    EXPECT_STREQ(c.W->FileName, k.File) << k.Url;
  }
  // Absolute forms of a Location against http://h.test:81/dir/page.
  WebGet_SetURL(c.W, "http://h.test:81/dir/page");
  struct Link {
    const char *In, *Out;
  };
  // The rules differ from those for a stored URL: a space becomes "+" instead of %20, and a line
  // break ends the link instead of being escaped, so "x\r\nEvil: 1" is reduced to "x".
  const Link links[] = {
      {"/root", "http://h.test:81/root"},          {"rel/x", "http://h.test:81/dir/rel/x"},
      {"../up", "http://h.test:81/up"},            {"http://other.test/", "http://other.test/"},
      {"mailto:a@b", "mailto:a@b"},                {"a b", "http://h.test:81/dir/a+b"},
      {"x\r\nEvil: 1", "http://h.test:81/dir/x"},
  };
  for (const Link &l : links) {
    char url[256];
    String_CopyN(url, l.In, sizeof(url));
    // The buffer is both input and output, so its size has to allow for the absolute URL, which
    // can be much longer than the link.
    WebGet_MakeAbsoluteURL(c.W, url, sizeof(url));
    EXPECT_STREQ(url, l.Out) << l.In;
  }
}

TEST(WebGet, HeadersWithLineBreaksAreRefused) {
  Client c;
  LogCapture log;
  // A line break in the value would let it add a header line of its own. The name is checked in
  // the same way, and a refused header is not stored.
  EXPECT_EQ(WebGet_SetHeader(c.W, "X-Test", "a\r\nInjected: 1"), 0);
  EXPECT_EQ(WebGet_SetHeader(c.W, "X\nTest", "a"), 0);
  EXPECT_EQ(c.W->HeaderCount, 0);
  EXPECT_EQ(WebGet_SetHeader(c.W, "X-Test", "a"), 1);
  EXPECT_EQ(WebGet_SetHeader(c.W, "x-test", "b"), 1);  // same name: replaced
  EXPECT_EQ(c.W->HeaderCount, 1);
  EXPECT_STREQ(c.W->FirstHeader->Value, "b");
  WebGet_ClearHeaders(c.W);
  EXPECT_EQ(c.W->FirstHeader, nullptr);
}

TEST(WebGet, FormEncodingAndPathEscaping) {
  char text[64];
  const uint8_t bytes[] = {0x20, 0x41, 0xFF};
  WebGet_FormEncode(bytes, 3, text, sizeof(text));
  EXPECT_STREQ(text, "%20A%FF");
  // Only "-", "_", "." and "~" pass unchanged among these marks; "*", "+" and "/" are encoded.
  const uint8_t marks[] = {'@', '*', '-', '_', '.', '~', '+', '/'};
  WebGet_FormEncode(marks, 8, text, sizeof(text));
  EXPECT_STREQ(text, "%40%2A-_.~%2B%2F");
  // Five bytes take "%20", "A" and the terminator. The next byte would need three characters, so
  // it is left out whole instead of being cut in the middle of an escape.
  WebGet_FormEncode(bytes, 3, text, 5);  // stops when full, always terminated
  EXPECT_STREQ(text, "%20A");
  WebGet_FormEncode(bytes, 0, text, sizeof(text));
  EXPECT_STREQ(text, "");

  Client c;
  // Slashes stay as separators and backslashes become slashes, while "?", "#" and "%" are escaped
  // so that they remain part of the file name.
  EXPECT_EQ(WebGet_EscapePath(c.W, "dir\\my file?#%\xC3\xA9.bin", text, sizeof(text)), 1);
  EXPECT_STREQ(text, "dir/my%20file%3F%23%25%C3%A9.bin");
  char small[8];
  // Seven characters and a terminator would just fill the eight bytes, yet this is refused; six
  // characters pass. Callers need a buffer at least two bytes larger than the escaped text.
  EXPECT_EQ(WebGet_EscapePath(c.W, "abcdefg", small, sizeof(small)), 0);  // no byte to spare
  EXPECT_EQ(WebGet_EscapePath(c.W, "abcdef", small, sizeof(small)), 1);
}

TEST(WebGet, StatusAndPhaseTexts) {
  char text[64];
  struct Case {
    int32_t Code;
    const char *Text;
  };
  // A code without a text of its own, such as 418, gets the general message with the number added.
  const Case cases[] = {{200, "OK"},         {404, "Object not found"},   {957, "Blocked redirection"},
                        {959, "Exceeded size limit"}, {961, "Timeout on I/O"}, {418, "Internal server error 418"}};
  for (const Case &k : cases) {
    WebGet_StatusText(k.Code, text, sizeof(text));
    EXPECT_STREQ(text, k.Text);
  }
  EXPECT_STREQ(WebGet_PhaseName(kWebGetQueued), "Queued");
  EXPECT_STREQ(WebGet_PhaseName(kWebGetIdle), "Idle");
  EXPECT_STREQ(WebGet_PhaseName(14), "Unknown");
  Client c;
  uint32_t phase = 0;
  // A new client is already idle before it has been given a URL.
  WebGet_GetPhase(c.W, &phase);
  EXPECT_EQ(phase, static_cast<uint32_t>(kWebGetIdle));
}

TEST(WebGet, FileNamesFromTheServerNameNoFolders) {
  Client c;
  struct Case {
    const char *Url, *Disposition, *Expected;
  };
  // A slash in the query does not count when the name is taken from the URL. Folders in a
  // Content-Disposition are dropped whichever slash they use, so "..\..\boot.ini" gives
  // "boot.ini". A bare ".." gives an empty name, as does the URL with an encoded slash, so callers
  // have to handle a missing name.
  const Case cases[] = {
      {"http://h.test/a/b%20c.txt?x=/y", "", "b c.txt"},
      {"http://h.test/a/..%2Fetc", "", ""},
      {"http://h.test/f", "attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"http://h.test/f", "attachment; filename=..\\..\\boot.ini", "boot.ini"},
      {"http://h.test/f", "attachment; filename=\"..\"", ""},
  };
  for (const Case &k : cases) {
    WebGet_SetURL(c.W, k.Url);
    std::string header = "HTTP/1.1 200 OK\r\n";
    // An empty disposition leaves the header out, which makes the name come from the URL.
    if (k.Disposition[0]) header += std::string("Content-Disposition: ") + k.Disposition + "\r\n";
    header += "\r\n";
    ASSERT_EQ(WebGet_ParseHeader(c.W, header.c_str(), static_cast<int64_t>(header.size()), 0), 1);
    char name[128];
    WebGet_GetFileName(c.W, name, sizeof(name));
    EXPECT_STREQ(name, k.Expected) << k.Url << " " << k.Disposition;
  }
}

TEST(WebGet, ProxyGetsTheWholeURLAndItsCredentials) {
  Origin proxy([](Origin &o, int fd, int) {
    o.ReadRequest(fd);
    Origin::Send(fd, Sized("via proxy"));
  });
  Client c;
  // The credentials are part of the proxy's URL. They come out as the Base64 form of "joe:pw" in
  // Proxy-Authorization.
  WebGet_SetProxy(c.W, ("http://joe:pw@127.0.0.1:" + std::to_string(proxy.Port)).c_str());
  // The target's name does not resolve, so the fetch can only succeed if the client leaves the
  // lookup to the proxy.
  Result r = c.Fetch("http://far.invalid/file?q=1");
  EXPECT_EQ(r.Ok, 1u);
  EXPECT_EQ(r.Body, "via proxy");
  auto requests = proxy.TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  // A proxy has to be told the full URL, not just the path; the Host header still names the
  // target.
  EXPECT_EQ(requests[0].rfind("GET http://far.invalid/file?q=1 HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(requests[0].find("Host: far.invalid\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("Proxy-Authorization: Basic am9lOnB3\r\n"), std::string::npos);
  // An empty string turns the proxy off.
  WebGet_SetProxy(c.W, "");
  EXPECT_EQ(c.W->ProxyOn, 0u);
}

TEST(WebGet, ParseHeaderFromADatagram) {
  Client c;
  LogCapture log;
  // The text has 22 characters, so the length 23 takes in the literal's terminating zero. Without
  // a blank line the header is incomplete and parsing returns 0.
  EXPECT_EQ(WebGet_ParseHeader(c.W, "HTTP/1.1 200 OK\r\nST: x", 23, 0), 0);
  EXPECT_TRUE(log.Contains("Unable to find termination to header (23)"));
  const char answer[] = "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1:5000/desc.xml\r\n\r\ntrailing";
  // Bytes after the blank line are allowed. The length here leaves out the terminating zero.
  ASSERT_EQ(WebGet_ParseHeader(c.W, answer, sizeof(answer) - 1, 0), 1);
  char value[128];
  EXPECT_EQ(WebGet_GetResponseHeader(c.W, "Location", value, sizeof(value)), 1);
  EXPECT_STREQ(value, "http://10.0.0.1:5000/desc.xml");
  int32_t status = 0;
  WebGet_GetStatus(c.W, &status);
  EXPECT_EQ(status, 200);
  // Whatever code the status line names is the status; no code is refused.
  const char odd[] = "HTTP/1.1 1000 Odd\r\n\r\n";
  ASSERT_EQ(WebGet_ParseHeader(c.W, odd, sizeof(odd) - 1, 0), 1);
  WebGet_GetStatus(c.W, &status);
  EXPECT_EQ(status, 1000);
}

TEST(WebGetDeath, NullCallbackIsFatal) {
  Client c;
  // To go back to no filtering, a caller passes WebGet_ReturnTrue, not a null pointer.
  EXPECT_FATAL_REPORT(WebGet_SetStartCallback(c.W, 0, nullptr), "Pointer is NULL");
}
