// The HTTP client against a real nginx on loopback, with curl as the reference for what a
// request to the same URL must fetch: static files, ranges, redirect chains and loops, chunked
// replies, cookies, error statuses and keep-alive.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "net/webget.h"
#include "tests/interop/peer_fixture.h"
#include "tests/support/support.h"

namespace {

// Three hops lead from /redirect/1 to /data.bin, with a 301 between two 302s, while /loop/a and
// /loop/b point at each other for ever. The sub_filter rewrites the page while it is sent, so
// nginx cannot announce a length and has to use chunks on HTTP/1.1. The filter needs type *
// because page.txt is not HTML, and "once off" because every line holds a MARK.
const char kServerRules[] = R"(
    location = /redirect/1 { return 302 /redirect/2; }
    location = /redirect/2 { return 301 /redirect/3; }
    location = /redirect/3 { return 302 /data.bin; }
    location = /loop/a { return 302 /loop/b; }
    location = /loop/b { return 302 /loop/a; }
    location = /error { return 500; }
    location = /cookie { add_header Set-Cookie "session=abc123; path=/"; return 200 "set\n"; }
    location = /show-cookie { return 200 "cookie=[$http_cookie]\n"; }
    location /chunked/ { sub_filter_types *; sub_filter_once off; sub_filter 'MARK' 'mark'; }
)";

// Binary mode and the whole stream buffer keep every byte, zero bytes included. A file that cannot
// be opened gives an empty string, not an error.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own nginx and its own client W. Within a test, what is set on W (persistence,
// method, version) stays from one Fetch to the next, and so do its cookies and its open
// connection.
class WebGetNginx : public testing::Test {
 protected:
  void SetUp() override {
    FAIL_WITHOUT(Peer_HaveProgram("nginx"), "nginx (nginx-light)");
    // The fixed seed gives the same 300000 bytes in every run, and random content makes a shifted
    // or repeated stretch show up in a plain comparison.
    std::mt19937 random(1234);
    Data.resize(300000);
    for (char &c : Data) c = static_cast<char>(random());
    Root = Server.Process.Folder + "/www";
    std::filesystem::create_directories(Root + "/chunked");
    std::ofstream(Root + "/data.bin", std::ios::binary) << Data;
    std::string page;
    for (int i = 0; i < 3000; i++) page += "line " + std::to_string(i) + " MARK\n";
    // The temporary stream is closed at the end of the statement, so the page is fully on disk
    // before nginx starts.
    std::ofstream(Root + "/chunked/page.txt", std::ios::binary) << page;
    ASSERT_TRUE(Server.Start(Root, kServerRules)) << Server.Process.ReadLog();
    WebGet_Create(&W);
    WebGet_SetMaxAttempts(W, 2);
    // Without a delay between attempts, the tests that expect a failure do not wait for a retry.
    WebGet_SetRetryDelay(W, 0);
    WebGet_SetIOTimeout(W, 5);
  }
  void TearDown() override {
    if (W) WebGet_Destroy(&W);
  }

  // Fetches through the client; ok and status out, the body returned.
  std::string Fetch(const std::string &path, uint32_t *ok, int32_t *status) {
    WebGet_SetURL(W, Server.Url(path).c_str());
    // Outside non-blocking mode one call does the whole fetch. The 0 says only that the work is
    // over: a 404 also returns 0, and just ok tells success from failure.
    EXPECT_EQ(WebGet_Process(W, ok), 0);
    WebGet_GetStatus(W, status);
    const uint8_t *data = nullptr;
    uint64_t length = 0;
    WebGet_GetContent(W, &data, &length);
    // The explicit length keeps zero bytes of the random data, and the copy lets a test hold one
    // body while W fetches the next.
    return std::string(reinterpret_cast<const char *>(data), length);
  }

  // What curl fetches from the same URL (extra: curl options).
  std::string Curl(const std::string &path, const std::string &extra = "") {
    std::string out = Server.Process.Folder + "/curl.out";
    int status = 0;
    RunCommand("curl -s -o " + out + " " + extra + " '" + Server.Url(path) + "'", &status);
    EXPECT_EQ(status, 0);
    return ReadAll(out);
  }

  // curl is optional here: without it the tests still compare with the file on disk and skip only
  // the second opinion. The benchmark is the one test that demands it.
  bool HaveCurl() const { return Peer_HaveProgram("curl"); }

  NginxPeer Server;
  std::string Root;
  std::string Data;
  // Stays null when SetUp stops before WebGet_Create. GoogleTest runs TearDown even then, hence
  // its check.
  WebGetStruct *W = nullptr;
};

}  // namespace

TEST_F(WebGetNginx, StaticFileMatchesFileAndCurl) {
  uint32_t ok = 0;
  int32_t status = 0;
  std::string body = Fetch("/data.bin", &ok, &status);
  EXPECT_EQ(ok, 1u);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body == Data);
  uint64_t length = 0;
  EXPECT_EQ(WebGet_GetContentLength(W, &length), 1);
  EXPECT_EQ(length, Data.size());
  // nginx sends "Accept-Ranges: bytes" for static files, and the client notes it in this field.
  EXPECT_EQ(W->AcceptRanges, 1u);
  if (HaveCurl()) {
    EXPECT_TRUE(Curl("/data.bin") == body);
  }
}

TEST_F(WebGetNginx, RangesGiveTheRequestedBytes) {
  struct Case {
    uint64_t First, Last;
    const char *CurlRange;
  };
  // A Last of 0 stands for an open end. The three cases cover a middle part, the tail and a single
  // byte.
  const Case cases[] = {{100, 199, "100-199"}, {299000, 0, "299000-"}, {1, 1, "1-1"}};
  for (const Case &k : cases) {
    WebGet_SetRange(W, k.First, k.Last);
    uint32_t ok = 0;
    int32_t status = 0;
    std::string body = Fetch("/data.bin", &ok, &status);
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(status, 206);
    char range[128];
    EXPECT_EQ(WebGet_GetResponseHeader(W, "Content-Range", range, sizeof(range)), 1);
    // Both ends of a range are inclusive: 100 to 199 is 199 - 100 + 1 = 100 bytes. The open range
    // from 299000 leaves 300000 - 299000 = 1000.
    size_t count = k.Last ? k.Last - k.First + 1 : Data.size() - k.First;
    EXPECT_TRUE(body == Data.substr(k.First, count)) << k.CurlRange;
    if (HaveCurl()) {
      EXPECT_TRUE(Curl("/data.bin", std::string("-r ") + k.CurlRange) == body) << k.CurlRange;
    }
  }
  EXPECT_NE(Server.AccessLog().find("206"), std::string::npos);
}

TEST_F(WebGetNginx, RedirectChainAndLoop) {
  uint32_t ok = 0;
  int32_t status = 0;
  std::string body = Fetch("/redirect/1", &ok, &status);
  EXPECT_EQ(ok, 1u);
  EXPECT_TRUE(body == Data);
  // After a redirect the client's URL is the final address, no longer the one that was set.
  EXPECT_EQ(std::string(W->URL), Server.Url("/data.bin"));
  if (HaveCurl()) {
    EXPECT_TRUE(Curl("/redirect/1", "-L") == body);
  }

  LogCapture log;
  Fetch("/loop/a", &ok, &status);
  EXPECT_EQ(ok, 0u);
  // nginx answers this loop with nothing but 302, so 957 is a status the client sets itself when
  // it gives up.
  EXPECT_EQ(status, 957);
  EXPECT_TRUE(log.Contains("HTTP Redirect limit"));
}

TEST_F(WebGetNginx, ErrorStatusesAreFailures) {
  struct Case {
    const char *Path;
    int32_t Status;
  };
  const Case cases[] = {{"/missing.bin", 404}, {"/error", 500}};
  for (const Case &k : cases) {
    // ok starts at 1, so a client that left it untouched on failure would not pass.
    uint32_t ok = 1;
    int32_t status = 0;
    Fetch(k.Path, &ok, &status);
    EXPECT_EQ(ok, 0u) << k.Path;
    EXPECT_EQ(status, k.Status) << k.Path;
  }
}

TEST_F(WebGetNginx, ChunkedRepliesDecodeLikeCurl) {
  // HTTP/1.1 makes nginx send the filtered page chunked; 1.0 makes it close instead.
  for (uint32_t persistent : {1u, 0u}) {
    WebGet_SetPersistent(W, persistent);
    // The version is never set back, which is why the persistent round has to come first.
    if (!persistent) WebGet_SetVersion(W, 1.0);
    uint32_t ok = 0;
    int32_t status = 0;
    std::string body = Fetch("/chunked/page.txt", &ok, &status);
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(W->Chunked, persistent);
    if (persistent) {
      // More than one chunk is needed to show that the pieces are joined without their size lines
      // in between.
      EXPECT_GT(W->ChunksRead, 1);
    }
    EXPECT_NE(body.find("line 2999 mark\n"), std::string::npos);
    EXPECT_EQ(body.find("MARK"), std::string::npos);
    if (HaveCurl()) {
      EXPECT_TRUE(Curl("/chunked/page.txt") == body);
    }
  }
}

TEST_F(WebGetNginx, CookiesComeBack) {
  uint32_t ok = 0;
  int32_t status = 0;
  Fetch("/cookie", &ok, &status);
  EXPECT_EQ(ok, 1u);
  std::string body = Fetch("/show-cookie", &ok, &status);
  // Only the name and value come back; "path=/" is an attribute for the client, and it makes the
  // cookie valid for /show-cookie too.
  EXPECT_EQ(body, "cookie=[session=abc123]\n");
}

TEST_F(WebGetNginx, KeepAliveReusesTheConnection) {
  WebGet_SetPersistent(W, 1);
  // Reuse is visible only through the client's log messages, so debug output is turned on and
  // captured before the first fetch.
  WebGet_SetDebug(W, 1);
  LogCapture log;
  for (int i = 0; i < 3; i++) {
    uint32_t ok = 0;
    int32_t status = 0;
    std::string body = Fetch("/data.bin", &ok, &status);
    EXPECT_EQ(ok, 1u);
    EXPECT_TRUE(body == Data);
  }
  size_t reuses = 0;
  for (size_t at = log.Text.find("Persistent connection in use"); at != std::string::npos;
       at = log.Text.find("Persistent connection in use", at + 1)) {
    reuses++;
  }
  // The first of the three fetches opens the connection and the other two reuse it.
  EXPECT_EQ(reuses, 2u);
}

TEST_F(WebGetNginx, HeadThenGetOnOneConnection) {
  WebGet_SetPersistent(W, 1);
  WebGet_SetDebug(W, 1);
  LogCapture log;
  // The reply to HEAD announces 300000 bytes but carries none. A client that waited for them would
  // stall, and the GET that follows on the same connection shows that both sides are still in
  // step.
  WebGet_SetMethod(W, kWebGetHead);
  uint32_t ok = 0;
  int32_t status = 0;
  EXPECT_EQ(Fetch("/data.bin", &ok, &status), "");
  EXPECT_EQ(ok, 1u);
  uint64_t length = 0;
  EXPECT_EQ(WebGet_GetContentLength(W, &length), 1);
  EXPECT_EQ(length, Data.size());
  WebGet_SetMethod(W, kWebGetGet);
  EXPECT_TRUE(Fetch("/data.bin", &ok, &status) == Data);
  EXPECT_EQ(ok, 1u);
  EXPECT_TRUE(log.Contains("Persistent connection in use"));
}

TEST_F(WebGetNginx, NonBlockingStepsFetchTheSameBytes) {
  WebGet_SetBlocking(W, 0);
  WebGet_SetURL(W, Server.Url("/data.bin").c_str());
  uint32_t ok = 0;
  // WebGet_Process returns 1 while work is left, and the loop calls it again without sleeping. The
  // deadline turns a fetch that never finishes into a failure.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (WebGet_Process(W, &ok) == 1) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(ok, 1u);
  const uint8_t *data = nullptr;
  uint64_t length = 0;
  WebGet_GetContent(W, &data, &length);
  EXPECT_TRUE(std::string(reinterpret_cast<const char *>(data), length) == Data);
}

// ---- benchmark (run by bench/net_bench.sh; not part of the test run) -------------------------

namespace {

// The context is the address of the caller's byte counter. The data itself is dropped, as curl
// does with /dev/null in the same benchmark.
int CountBytes(WebGetStruct *, echandle context, const uint8_t *, uint32_t length, uint32_t *complete) {
  *reinterpret_cast<uint64_t *>(context) += length;
  *complete = 1;
  return 1;
}

}  // namespace

// GoogleTest skips names that begin with DISABLED_ unless it is told to run them as well.
TEST_F(WebGetNginx, DISABLED_DownloadOneGiBBesideCurl) {
  FAIL_WITHOUT(HaveCurl(), "curl");
  constexpr uint64_t kSize = 1ull << 30;
  {
    std::ofstream big(Root + "/big.bin", std::ios::binary);
    // One random block of 1 MiB is written 1024 times to make 1 GiB. The enclosing scope closes
    // the file before the first download.
    std::string block(1 << 20, '\0');
    std::mt19937 random(99);
    for (char &c : block) c = static_cast<char>(random());
    for (uint64_t i = 0; i < kSize / block.size(); i++) big << block;
  }
  double ours = 1e30, reference = 1e30;
  for (int round = 0; round < 5; round++) {
    uint64_t received = 0;
    // The counter is new in each round, so the callback has to be given its address again.
    WebGet_SetContentCallback(W, reinterpret_cast<echandle>(&received), CountBytes);
    WebGet_SetIOTimeout(W, 30);
    WebGet_SetURL(W, Server.Url("/big.bin").c_str());
    auto start = std::chrono::steady_clock::now();
    uint32_t ok = 0;
    WebGet_Process(W, &ok);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(ok, 1u);
    ASSERT_EQ(received, kSize);
    // The minimum of five rounds filters out those slowed by other load or a cold file cache.
    ours = std::min(ours, seconds);

    start = std::chrono::steady_clock::now();
    int status = 0;
    // This time also covers starting the curl process, whereas the client's covers only the
    // WebGet_Process call.
    RunCommand("curl -s -o /dev/null '" + Server.Url("/big.bin") + "'", &status);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(status, 0);
    reference = std::min(reference, seconds);
  }
  // Rates are in decimal megabytes: 1073741824 bytes in 0.5 s give about 2147 MB/s. A ratio above
  // 1 means that the client was faster than curl.
  double ourRate = kSize / ours / 1e6, curlRate = kSize / reference / 1e6;
  printf("1 GiB from nginx on loopback (best of 5): ours %.3f s = %.0f MB/s, curl %.3f s = %.0f MB/s, ratio %.2fx\n",
         ours, ourRate, reference, curlRate, ourRate / curlRate);
}
