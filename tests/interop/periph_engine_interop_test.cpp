// The DHT and the streaming server inside a running engine. Three libtorrent sessions with DHT
// on (one of them a slow seed) and our engine's node bootstrap from each other on 127.0.0.x; our
// download has no reachable tracker, so the seed can only come from the DHT search the download
// opens. While the download runs, curl and python's http.client read its files from the
// engine's own streaming server, which waits for the pieces as they arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "BASE/dht.h"
#include "BASE/iplist.h"
#include "BASE/trnsport.h"
#include "BASE/webstrm.h"
#include "tests/BASE/engine_fixture.h"
#include "tests/interop/peer_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/support.h"

namespace {

using namespace engine_test;

// argv: our DHT port, torrent, seed folder, the seed's upload limit. Sessions on 127.0.0.3..5,
// ports 6881..6883; the first seeds. PEERS once another session's get_peers sees the seed,
// REPLY for each answer of our node that a session read.
const char kSwarm[] = R"(
import libtorrent as lt, sys, time, lt_dht
our_port, torrent, folder, rate = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
mask = (lt.alert.category_t.dht_notification | lt.alert.category_t.dht_operation_notification |
        lt.alert.category_t.dht_log_notification)
sessions = lt_dht.sessions(our_port, mask, lambda i: {
    'enable_outgoing_utp': False, 'enable_incoming_utp': False, 'allow_multiple_connections_per_ip': True,
    'upload_rate_limit': rate if i == 0 else 0, 'ignore_limits_on_local_network': False})
params = lt.add_torrent_params()
params.ti = lt.torrent_info(torrent)
params.save_path = folder
params.flags &= ~lt.torrent_flags.auto_managed
params.flags &= ~lt.torrent_flags.paused
handle = sessions[0].add_torrent(params)
target = params.ti.info_hashes().v1
deadline = time.time() + 60
while time.time() < deadline and not handle.status().is_seeding:
    time.sleep(0.05)
print('READY', flush=True)
while True:
    handle.force_dht_announce()
    for s in sessions[1:]:
        s.dht_get_peers(target)
    for s in sessions:
        for a in s.pop_alerts():
            if isinstance(a, lt.dht_get_peers_reply_alert) and len(a.peers()) > 0:
                print('PEERS', len(a.peers()), flush=True)
            if isinstance(a, lt.dht_pkt_alert) and (':%d' % our_port) in a.message():
                m = lt.bdecode(a.pkt_buf) or {}
                if m.get(b'y') == b'r' and len(m.get(b'r', {}).get(b'id', b'')) == 20:
                    print('REPLY', flush=True)
    time.sleep(1)
)";

std::string ScriptFolder() { return Test_SourcePath("tests/interop"); }

bool HaveLibtorrent() {
  int status = 0;
  RunCommand("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1", &status);
  return status == 0;
}

template <typename Condition>
bool WaitFor(Condition condition, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

constexpr int kStreamPort = 8884;  // the engine's streaming server

std::string Url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(kStreamPort) + path; }

}  // namespace

TEST(PeripheryEngineInterop, TheDHTFindsALibtorrentSeedAndItsFilesStreamWhileTheyArrive) {
  FAIL_WITHOUT(HaveLibtorrent(), "python3-libtorrent");
  FAIL_WITHOUT(Peer_HaveProgram("curl"), "curl");
  // A namespace of its own: the sessions' fixed addresses and the streaming port meet no other test.
  std::string why;
  bool ran = NetnsThread(
      [&] {
      TempFolder folder;
      const std::vector<PayloadFile> files = {{"clip.flv", Bytes(40000, 1)}, {"sub/data.bin", Bytes(600000, 2)}};
      WriteFile(folder.File("t.torrent"), MakeTorrent("show", files, 32768, "http://127.0.0.1:9/announce"));
      for (const auto &file : files) WriteFile(folder.File("seed/show/" + file.Path), file.Data);

      Transport_Init();
      LogCapture log;
      {
        Engine engine(folder.Path);
        ASSERT_EQ(engine.Open(folder.File("t.torrent"), folder.File("got")), 1);
        Manager_SetListenPort(engine.Manager, static_cast<uint32_t>(Peer_FreePort()));
        engine.Manager->WebServerOn = 1;  // streaming is off unless switched on
        WebStream_SetTimeout(engine.Manager->WebStream, 2);  // a name no download has yet waits this long
        // The node as the client's DHT switch starts it; the engine thread ticks it.
        DHTStruct *dht = nullptr;
        Manager_GetDHT(engine.Manager, &dht);
        const IPv4Address loopback = {{127, 0, 0, 1}};
        DHT_SetListen(dht, 1, &loopback, 0);
        DHT_SetActive(dht, 1);
        ASSERT_EQ(Manager_SetActive(engine.Manager, 1), 1);
        uint32_t dhtPort = 0;
        ASSERT_TRUE(WaitFor([&] { return DHT_GetListenPort(dht, &dhtPort) && dhtPort != 0; }, 10));

        PeerProcess swarm;
        std::ofstream(swarm.Folder + "/swarm.py") << kSwarm;
        const std::vector<std::string> argv = {"/usr/bin/env", "PYTHONPATH=" + ScriptFolder(), "/usr/bin/python3",
                                               swarm.Folder + "/swarm.py", std::to_string(dhtPort),
                                               folder.File("t.torrent"), folder.File("seed"), "150000"};
        ASSERT_TRUE(swarm.Start("libtorrent", argv,
                                [&] { return swarm.ReadLog().find("READY") != std::string::npos; }, 60000))
            << swarm.ReadLog();
        const IPv4Address first = {{127, 0, 0, 3}};
        DHT_AddBootstrap(dht, &first, 6881);
        // Our table knows the swarm and the seed's announcement is stored before the search starts.
        auto ready = [&] { return dht->NodeCount >= 2 && swarm.ReadLog().find("PEERS") != std::string::npos; };
        ASSERT_TRUE(WaitFor(ready, 60))
            << "nodes " << dht->NodeCount << "\n"
            << swarm.ReadLog();

        ASSERT_EQ(Content_ScanExisting(engine.Content, 1), 1);
        const uint64_t total = files[0].Data.size() + files[1].Data.size();
        ASSERT_EQ(engine.BytesLeft(), total);
        ASSERT_EQ(Base_SetActive(engine.Base, 1), 1);

        // Readers started while nothing is on disk yet: each gets the whole file as it arrives.
        std::string curlOut, pythonOut;
        const std::string curlBody = folder.File("curl.bin");
        const std::string pyBody = folder.File("py.bin");
        const std::string script = R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=60)
c.request("GET", "/clip.flv")
r = c.getresponse()
data = r.read()
open(sys.argv[2], "wb").write(data)
print(r.status, len(data))
)";
        WriteFile(folder.File("read.py"), script);
        std::thread curl([&] {
          curlOut = RunCommand("curl -s --max-time 60 -o " + curlBody + " -w '%{http_code}' '" + Url("/sub/data.bin") +
                               "' 2>&1");
        });
        std::thread python([&] {
          pythonOut = RunCommand("/usr/bin/python3 " + folder.File("read.py") + " " +
                                 std::to_string(kStreamPort) + " " + pyBody + " 2>&1");
        });
        EXPECT_TRUE(WaitFor([&] { return engine.BytesLeft() < total && engine.BytesLeft() > 0; }, 60))
            << "the download runs";
        curl.join();
        python.join();
        EXPECT_EQ(curlOut, "200");
        EXPECT_TRUE(ReadFile(curlBody) == files[1].Data) << ReadFile(curlBody).size() << " bytes";
        EXPECT_EQ(pythonOut.substr(0, 4), "200 ") << pythonOut;
        EXPECT_TRUE(ReadFile(pyBody) == files[0].Data) << pythonOut;
        EXPECT_TRUE(WaitFor([&] { return engine.BytesLeft() == 0; }, 60)) << swarm.ReadLog();

        // The seed came from the DHT: its candidate says so, and it is the only source there was.
        IPListStruct *list = nullptr;
        Base_GetIPList(engine.Base, &list);
        IPListMemberStruct *seed = nullptr;
        const uint8_t seedAddress[4] = {127, 0, 0, 3};
        ASSERT_TRUE(IPList_FindMember(list, &seed, kIPKindPeer, seedAddress, 6881));
        EXPECT_EQ(seed->Source, kIPSourceDHT);
        EXPECT_NE(swarm.ReadLog().find("REPLY"), std::string::npos) << "the sessions read our node's answers";

        // The engine's server keeps its refusals while the download runs.
        struct Refusal {
          std::string Arguments;
          const char *Code;
        } refusals[] = {
            {"'" + Url("/clip.flv?start=39988") + "'", "416"},
            {"'" + Url("/../t.torrent") + "'", "404"},
            {"'" + Url("/show/clip.flv") + "'", "404"},
            {"-H 'Host: evil.example' '" + Url("/clip.flv") + "'", "403"},
        };
        for (const Refusal &refusal : refusals) {
          EXPECT_EQ(RunCommand("curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + refusal.Arguments + " 2>&1"),
                    refusal.Code)
              << refusal.Arguments;
        }
        Base_SetActive(engine.Base, 0);
        Manager_SetActive(engine.Manager, 0);
      }
      Transport_Exit();
      },
      &why);
  if (!ran) GTEST_SKIP() << "no network namespace: " << why;
}
