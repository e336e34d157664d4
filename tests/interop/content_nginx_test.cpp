// Content sources on a real HTTP server (nginx on loopback): a metainfo fetched by URL is read
// as from a file, and a plain download URL gets its geometry from the announced length alone
// (only the header is fetched); a reply without a length, a missing file and a URL naming no
// file are refused.
#include <gtest/gtest.h>

#include "BASE/urllist.h"
#include "tests/BASE/engine_fixture.h"
#include "tests/interop/peer_fixture.h"

using namespace engine_test;

namespace {

// A body sent chunked, without a length, through a substitution filter.
const char kRules[] = R"(
    location /chunked/ { sub_filter_types *; sub_filter_once off; sub_filter 'MARK' 'mark'; }
)";

class ContentNginx : public testing::Test {
 protected:
  void SetUp() override {
    FAIL_WITHOUT(Peer_HaveProgram("nginx"), "nginx (nginx-light)");
    Root = Server.Process.Folder + "/www";
    Files = {{"f.bin", Bytes(50000, 7)}};
    WriteFile(Root + "/meta/t.torrent", MakeTorrent("f.bin", Files, 16384));
    WriteFile(Root + "/small.bin", Bytes(999, 1));
    WriteFile(Root + "/chunked/page.txt", std::string(5000, 'x') + "MARK");
    RunCommand("truncate -s 104857600 '" + Root + "/large.bin'");
    ASSERT_TRUE(Server.Start(Root, kRules)) << Server.Process.ReadLog();
  }
  NginxPeer Server;
  std::string Root;
  std::vector<PayloadFile> Files;
  TempFolder Folder;
};

TEST_F(ContentNginx, MetainfoByUrlReadsAsFromAFile) {
  Engine engine(Folder.Path);
  std::string url = Server.Url("/meta/t.torrent");
  Content_SetSource(engine.Content, kContentSourceURL, url.c_str());
  ASSERT_EQ(1, Content_Initialize(engine.Content));
  char name[kContentTextSize];
  Content_GetSourceFilename(engine.Content, name, sizeof(name));
  EXPECT_STREQ("t.torrent", name);
  EXPECT_EQ(4, engine.PieceCount());
  std::string text = Server.AccessLog();
  EXPECT_NE(std::string::npos, text.find("Korvane Core/0.80")) << text;
  LogCapture log;
  std::string missing = Server.Url("/meta/none.torrent");
  Content_SetSource(engine.Content, kContentSourceURL, missing.c_str());
  EXPECT_EQ(0, Content_Initialize(engine.Content));
  EXPECT_TRUE(log.Contains("Unable to retrieve URL [" + missing + "] [404:")) << log.Text;
}

TEST_F(ContentNginx, PlainDownloadUrlTakesItsGeometryFromTheLength) {
  struct Case {
    const char *Path;
    int32_t PieceLength;
    int32_t Pieces;
  } cases[] = {{"/small.bin", 32768, 1}, {"/large.bin", 65536, 1600}};
  for (const Case &test : cases) {
    SCOPED_TRACE(test.Path);
    Engine engine(Folder.Path);
    std::string url = Server.Url(test.Path);
    Content_SetSource(engine.Content, kContentSourceDownloadURL, url.c_str());
    ASSERT_EQ(1, Content_InitializeFromURL(engine.Content, url.c_str(), url.c_str()));
    EXPECT_EQ(test.PieceLength, engine.PieceLength());
    EXPECT_EQ(test.Pieces, engine.PieceCount());
    UrlListStruct *reliable = nullptr;
    Content_GetReliableList(engine.Content, &reliable);
    UrlListMemberStruct *first = nullptr;
    ASSERT_EQ(1, UrlList_First(reliable, &first));
    EXPECT_EQ(Server.Url("/"), std::string(first->Url));
    char name[kContentTextSize];
    Content_GetOutputFilename(engine.Content, name, sizeof(name));
    EXPECT_STREQ(test.Path + 1, name);
    // Without hashes, a piece is taken as it comes.
    Content_SetOutputPath(engine.Content, Folder.File("plain").c_str());
    ASSERT_EQ(1, Content_ScanExisting(engine.Content, 1));
    int32_t size = 0;
    Content_GetPieceSize(engine.Content, 0, &size);
    std::string block(static_cast<size_t>(size), 'q');
    ASSERT_EQ(1, Content_WriteBlock(engine.Content, block.data(), 0, 0, static_cast<int32_t>(block.size())));
    uint32_t corrupt = 1;
    EXPECT_EQ(1, Content_AcceptPiece(engine.Content, 0, &corrupt));
    EXPECT_EQ(0u, corrupt);
  }
  // Only the header was asked for: nginx logged no body bytes sent beyond it.
  EXPECT_EQ(std::string::npos, Server.AccessLog().find("104857600")) << Server.AccessLog();
}

TEST_F(ContentNginx, PlainDownloadUrlsThatCannotBeSizedAreRefused) {
  struct Case {
    std::string Url;
    const char *Line;
  } cases[] = {
      {Server.Url("/chunked/page.txt"), "Unable to retrieve content length from URL"},
      {Server.Url("/absent.bin"), "Unable to retrieve content length from URL"},
      {"no-slash-at-all", "Invalid URL no-slash-at-all"},
      {Server.Url("/"), "Refused name"},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.Url);
    LogCapture log;
    Engine engine(Folder.Path);
    EXPECT_EQ(0, Content_InitializeFromURL(engine.Content, test.Url.c_str(), test.Url.c_str()));
    EXPECT_TRUE(log.Contains(test.Line)) << log.Text;
  }
}

}  // namespace
