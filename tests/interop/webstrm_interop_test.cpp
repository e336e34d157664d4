// The streaming callbacks on a real HTTP server read by curl and python's http.client: the bytes
// of a download's files where its pieces are present, "start" offsets behind the FLV header,
// refused ranges, paths outside the download and foreign Host names.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "BASE/webstrm.h"
#include "net/websrv.h"
#include "tests/BASE/engine_fixture.h"
#include "tests/interop/peer_fixture.h"
#include "tests/support/support.h"

namespace {

using namespace engine_test;

constexpr int64_t kPieceLength = 16384;

struct StreamRig {
  TempFolder Folder;
  std::vector<PayloadFile> Files = {{"clip.FLV", Bytes(5000, 1)}, {"sub/data.bin", Bytes(70000, 2)}};
  std::string All = Files[0].Data + Files[1].Data;
  Engine Download{Folder.Path};
  WebServerStruct *Server = nullptr;
  WebStreamStruct *Stream = nullptr;
  int Port = 0;

  StreamRig() {
    WriteFile(Folder.File("t.torrent"), MakeTorrent("show", Files, kPieceLength));
    EXPECT_EQ(Download.Open(Folder.File("t.torrent"), Folder.Path), 1);
    EXPECT_EQ(Content_ScanExisting(Download.Content, 0), 1);  // lays the files out in the folder
    WebServer_Create(&Server);
    IPv4Address loopback = {{127, 0, 0, 1}};
    WebServer_SetAddress(Server, &loopback);
    WebServer_SetPort(Server, 0);
    Manager_SetWebServer(Download.Manager, Server);
    WebStream_Open(&Stream);
    WebStream_SetParent(Stream, Download.Manager);
    WebStream_SetTimeout(Stream, 0);
    WebServer_Run(Server, 1);
    uint32_t port = 0;
    for (int i = 0; i < 200 && !WebServer_GetListenPort(Server, &port); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Port = static_cast<int>(port);
  }
  ~StreamRig() {
    WebServer_Destroy(&Server);
    WebStream_Close(&Stream);
  }
  // Writes and accepts the pieces from first to last.
  void HavePieces(int32_t first, int32_t last) {
    for (int32_t piece = first; piece <= last; piece++) {
      int32_t size = 0;
      Content_GetPieceSize(Download.Content, piece, &size);
      std::string data = All.substr(static_cast<size_t>(piece * kPieceLength), static_cast<size_t>(size));
      ASSERT_EQ(Content_WriteBlock(Download.Content, data.data(), piece, 0, size), 1);
      uint32_t corrupt = 0;
      ASSERT_EQ(Content_AcceptPiece(Download.Content, piece, &corrupt), 1);
    }
  }
  std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(Port) + path; }
  // curl's status code and the body in a file.
  std::string Curl(const std::string &arguments, std::string *body) {
    std::string file = Folder.File("body.bin");
    RunCommand("rm -f " + file);
    std::string code = RunCommand("curl -s --max-time 5 -o " + file + " -w '%{http_code}' " + arguments + " 2>&1");
    *body = ReadFile(file);
    return code;
  }
};

}  // namespace

TEST(WebStreamInterop, CurlReadsFilesStartsAndRefusals) {
  FAIL_WITHOUT(Peer_HaveProgram("curl"), "curl");
  StreamRig rig;
  ASSERT_GT(rig.Port, 0);
  rig.HavePieces(0, rig.Download.PieceCount() - 1);
  const std::string clip = rig.Files[0].Data;
  const std::string flv("\x46\x4C\x56\x01\x01\x00\x00\x00\x09\x00\x00\x00\x09", 13);
  std::string body;

  // A Range header is not ours to honour: the whole file comes with 200.
  EXPECT_EQ(rig.Curl("-r 100-199 " + rig.Url("/clip.flv"), &body), "200");
  EXPECT_EQ(body, clip);
  EXPECT_EQ(rig.Curl(rig.Url("/sub%2Fdata.bin"), &body), "200");
  EXPECT_EQ(body, rig.Files[1].Data);
  EXPECT_EQ(rig.Curl(rig.Url("/sub/data.bin?start=0"), &body), "200");
  EXPECT_EQ(body, rig.Files[1].Data);

  std::string headers = RunCommand("curl -s -D - -o /dev/null '" + rig.Url("/clip.flv?start=1000") + "'");
  EXPECT_NE(headers.find("Content-Length: 4013"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Type: video/x-flv"), std::string::npos) << headers;
  EXPECT_EQ(rig.Curl("'" + rig.Url("/clip.flv?start=1000") + "'", &body), "200");
  EXPECT_EQ(body, flv + clip.substr(1000));
  // The last start that leaves room for the header's part.
  EXPECT_EQ(rig.Curl("'" + rig.Url("/clip.flv?start=4987") + "'", &body), "200");
  EXPECT_EQ(body, flv + clip.substr(4987));

  struct Refusal {
    const char *Path;
    const char *Code;
    const char *Body;
  } refusals[] = {
      {"/clip.flv?start=-1", "416", "Bad query string.\n"},
      {"/clip.flv?start=4988", "416", "Bad query string.\n"},
      {"/clip.flv?start=5000", "416", "Bad query string.\n"},
      {"/clip.flv?start=99999999999999999999", "416", "Bad query string.\n"},
      {"/clip.flv?start=x", "416", "Bad query string.\n"},
      {"/clip.flv?oops", "400", "Bad query string.\n"},
      {"/../t.torrent", "404", "Unable to find requested content.\n"},
      {"/%2E%2E/t.torrent", "404", "Unable to find requested content.\n"},
      {"/show/clip.flv", "404", "Unable to find requested content.\n"},
      {"/data.bin", "404", "Unable to find requested content.\n"},
  };
  for (const Refusal &refusal : refusals) {
    EXPECT_EQ(rig.Curl("'" + rig.Url(refusal.Path) + "'", &body), refusal.Code) << refusal.Path;
    EXPECT_EQ(body, refusal.Body) << refusal.Path;
  }

  // A page that points its own name at 127.0.0.1 gets nothing of the download.
  EXPECT_EQ(rig.Curl("-H 'Host: evil.example' " + rig.Url("/clip.flv"), &body), "403");
  EXPECT_EQ(body.find(clip.substr(0, 64)), std::string::npos);
  EXPECT_EQ(rig.Curl("-H 'Host: localhost:1234' " + rig.Url("/clip.flv"), &body), "200");
}

TEST(WebStreamInterop, PythonReadsOnlyPresentPiecesAndTheBitField) {
  StreamRig rig;
  ASSERT_GT(rig.Port, 0);
  // Pieces 0 to 2 of 5: the second file's bytes up to the end of piece 2, then a wait.
  rig.HavePieces(0, 2);
  const std::string script = R"(
import http.client, socket, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=2)
c.request("GET", "/sub/data.bin")
r = c.getresponse()
got = b""
try:
    while True:
        part = r.read1(65536)
        if not part:
            break
        got += part
except (socket.timeout, TimeoutError):
    pass
sys.stdout.write("%d %d\n" % (r.status, len(got)))
open(sys.argv[2], "wb").write(got)
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
c.request("GET", "/clip.flv?bitfield=1")
r = c.getresponse()
sys.stdout.write("%d %s\n" % (r.status, r.read().decode()))
)";
  WriteFile(rig.Folder.File("read.py"), script);
  std::string out = RunCommand("/usr/bin/python3 " + rig.Folder.File("read.py") + " " + std::to_string(rig.Port) +
                               " " + rig.Folder.File("got.bin") + " 2>&1");
  std::string got = ReadFile(rig.Folder.File("got.bin"));
  // Parts are 4096 bytes of the file; a part reaching into piece 3 is held back.
  const uint64_t present = 3 * kPieceLength - 5000;
  EXPECT_EQ(out.substr(0, 4), "200 ") << out;
  ASSERT_LE(got.size(), present) << out;
  EXPECT_GE(got.size(), present - 4096) << out;
  EXPECT_EQ(got, rig.Files[1].Data.substr(0, got.size()));
  EXPECT_NE(out.find("200 BitFieldBits=5,BitField=\"E0\""), std::string::npos) << out;
}
