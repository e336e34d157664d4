// Our DHT node among three libtorrent sessions with DHT on, bootstrapped from each other and
// from us on 127.0.0.x inside the test's namespace: they ping, find_node and get_peers us and
// we answer; our answers to their queries and theirs to ours fill both routing tables; our
// get_peers search finds the peer a libtorrent session announced.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "BASE/alert.h"
#include "BASE/dht.h"
#include "tests/interop/peer_fixture.h"
#include "tests/support/support.h"

namespace {

// argv: our port, info hash (hex). The first session downloads the hash and so announces itself. Sessions on 127.0.0.3..5, DHT ports 6881..6883.
const char kScript[] = R"(
import libtorrent as lt, sys, time, lt_dht
our_port, info_hash = int(sys.argv[1]), sys.argv[2]
sessions = lt_dht.sessions(our_port, lt.alert.category_t.dht_notification | lt.alert.category_t.dht_log_notification)
print('READY', flush=True)
target = lt.sha1_hash(bytes.fromhex(info_hash))
atp = lt.add_torrent_params()
atp.info_hashes = lt.info_hash_t(target)
atp.save_path = '.'
handle = sessions[0].add_torrent(atp)
for round in range(60):
    handle.force_dht_announce()
    for s in sessions[1:]:
        s.dht_get_peers(target)
    for s in sessions:
        for a in s.pop_alerts():
            if isinstance(a, lt.dht_pkt_alert) and (':%d' % our_port) in a.message():
                m = lt.bdecode(a.pkt_buf) or {}
                r = m.get(b'r', {})
                if m.get(b'y') == b'r' and len(r.get(b'id', b'')) == 20:
                    kind = 'token' if b'token' in r else 'nodes' if b'nodes' in r else 'ping'
                    print('REPLY', kind, flush=True)
            if isinstance(a, lt.dht_get_peers_reply_alert):
                print('PEERS', len(a.peers()), flush=True)
    time.sleep(1)
)";

std::string ScriptFolder() { return Test_SourcePath("tests/interop"); }

bool HaveLibtorrent() { return system("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1") == 0; }

TEST(DHTInterop, LibtorrentSessionsAndOurNodeAnswerEachOtherAndTheSearchFindsTheAnnouncedPeer) {
  FAIL_WITHOUT(HaveLibtorrent(), "python3-libtorrent");
  Alert_Init();
  LogCapture log;
  Socket_Init();
  DHTStruct *node = nullptr;
  DHT_Create(&node);
  const IPv4Address own = {{127, 0, 0, 1}};
  DHT_SetListen(node, 1, &own, 0);
  DHT_SetActive(node, 1);
  DHT_Process(node);
  uint32_t port = 0;
  DHT_GetListenPort(node, &port);
  ASSERT_NE(port, 0u);

  const std::string hash = "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c";
  uint8_t infoHash[kDHTIdSize];
  int count = 0;
  String_HexToBytes(hash.c_str(), 40, infoHash, kDHTIdSize, &count);
  DHTSearchStruct *search = nullptr;
  DHT_CreateSearch(node, &search);
  DHT_SetSearchInfoHash(node, search, infoHash);

  PeerProcess peers;
  std::ofstream(peers.Folder + "/dht.py") << kScript;
  ASSERT_TRUE(peers.Start("libtorrent",
                          {"/usr/bin/env", "PYTHONPATH=" + ScriptFolder(), "/usr/bin/python3", peers.Folder + "/dht.py",
                           std::to_string(port), hash},
                          [&] { return peers.ReadLog().find("READY") != std::string::npos; }, 20000));
  const IPv4Address first = {{127, 0, 0, 3}};
  DHT_AddBootstrap(node, &first, 6881);

  bool found = false;
  bool started = false;
  for (int tick = 0; tick < 900 && !found; tick++) {  // up to 45 s
    DHT_Process(node);
    if (!started && tick > 60) {
      DHT_StartSearch(node, search);
      started = true;
    }
    if (started && tick % 200 == 0) DHT_StartSearch(node, search);  // again, now the table knows more
    for (DHTFoundPeerStruct *p = search->Peers; p != nullptr; p = p->Next) {
      if (p->Port == 6881 && p->Address.Bytes[0] == 127 && p->Address.Bytes[3] == 3) found = true;
    }
    usleep(50000);
  }
  if (!found) std::ofstream(peers.Folder + "/node.log") << log.Text;
  EXPECT_TRUE(found) << "found " << search->Found;
  EXPECT_GE(node->NodeCount, 2);  // libtorrent nodes answered our pings
  // libtorrent queried us and read our replies (ping, find_node; get_peers in their bootstrap).
  for (int tick = 0; tick < 200 && peers.ReadLog().find("REPLY token") == std::string::npos; tick++) {
    DHT_Process(node);
    usleep(50000);
  }
  std::string theirs = peers.ReadLog();
  EXPECT_NE(theirs.find("REPLY token"), std::string::npos) << theirs;
  // Theirs to ours.
  EXPECT_TRUE(log.Contains("Mapped to previous request (Ping)"));
  EXPECT_TRUE(log.Contains("Mapped to previous request (Get Peers)"));
  // No datagram of theirs failed to decode.
  EXPECT_FALSE(log.Contains("Unable to load transaction buffer"));
  DHT_ReleaseSearch(node, search);
  DHT_CloseSearch(node, &search);
  DHT_Destroy(&node);
  Socket_Exit();
  Alert_Free();
}

}  // namespace
