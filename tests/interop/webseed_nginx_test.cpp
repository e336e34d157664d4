// Web seeds on a real nginx (loopback): a single-file and a multi-file torrent fetched from the
// web seed alone, byte for byte, with names that nginx finds only when every path segment is
// percent-encoded; every answer must be a 206 for the range asked.
#include <gtest/gtest.h>

#include <regex>

#include "tests/BASE/web_fixture.h"
#include "tests/interop/peer_fixture.h"

namespace {

using namespace web_test;

class WebSeedNginx : public testing::Test {
 protected:
  void SetUp() override {
    FAIL_WITHOUT(Peer_HaveProgram("nginx"), "nginx (nginx-light)");
    Root = Server.Process.Folder + "/www";
  }
  void Serve(const std::string &folder, const std::vector<PayloadFile> &files) {
    for (const PayloadFile &file : files) WriteFile(Root + "/" + folder + "/" + file.Path, file.Data);
    ASSERT_TRUE(Server.Start(Root, "")) << Server.Process.ReadLog();
  }
  // The status of every GET nginx logged.
  std::vector<std::string> Statuses() {
    std::vector<std::string> statuses;
    std::string log = Server.AccessLog();
    std::regex line("\"GET [^\"]*\" ([0-9]+) ");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
      statuses.push_back((*it)[1]);
    }
    return statuses;
  }
  VirtualClock Clock;
  NginxPeer Server;
  std::string Root;
  TempFolder Folder;
};

TEST_F(WebSeedNginx, SingleFileFromTheWebSeedAlone) {
  std::vector<PayloadFile> files = {{"big file #1.bin", Bytes(8 * 1024 * 1024 + 12345, 9)}};
  Serve("single", files);
  WebRig rig(Folder.Path, files[0].Path, files, 262144, {{Server.Url("/single/"), "nginx"}});
  WebBase_SetChunkSelection(rig.Set, kPieceSequentialRanged);
  WebBase_SetReserveMaxPieces(rig.Set, 4);
  WebBase_SetActive(rig.Set, 1);
  ASSERT_TRUE(rig.Run(Clock, [&] { return rig.Complete(); }, 10 * 60 * 1000)) << Server.AccessLog();
  rig.ExpectPayload("");
  auto statuses = Statuses();
  EXPECT_EQ(9u, statuses.size()) << "33 pieces, four to a request";
  for (const std::string &status : statuses) EXPECT_EQ("206", status) << Server.AccessLog();
}

TEST_F(WebSeedNginx, MultiFileWithNamesThatNeedEncoding) {
  std::vector<PayloadFile> files = {{"sub dir/a b#1.bin", Bytes(300000, 1)},
                                    {"caf\xc3\xa9/100%.bin", Bytes(123457, 2)},
                                    {"empty.txt", ""},
                                    {"q?x.bin", Bytes(70000, 3)}};
  Serve("multi", files);
  WebRig rig(Folder.Path, "multi", files, 65536, {{Server.Url("/multi/"), "nginx"}});
  WebBase_SetStagger(rig.Set, 1);
  WebBase_SetActive(rig.Set, 1);
  ASSERT_TRUE(rig.Run(Clock, [&] { return rig.Complete(); }, 10 * 60 * 1000)) << Server.AccessLog();
  rig.ExpectPayload("");
  auto statuses = Statuses();
  EXPECT_FALSE(statuses.empty());
  for (const std::string &status : statuses) EXPECT_EQ("206", status) << Server.AccessLog();
}

}  // namespace
