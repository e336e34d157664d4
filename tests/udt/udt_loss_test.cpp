// Linux only: datagram loss made by nftables in network namespaces of the test's own.
// A UDT transfer across a lossy link: two network namespaces made by the test, joined by a
// veth pair, with nftables dropping a share of the UDP datagrams in both directions. The
// listening and the connecting threads each enter one namespace; their sockets (and so the
// multiplexers' UDP sockets) live there. Skips when the kernel refuses namespaces or nftables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core.h"
#include "runtime/sha1.h"
#include "tests/support/support.h"
#include "tests/support/udt_io.h"
#include "udt/udt.h"

namespace {

constexpr IPv4Address kServerAddress = {{10, 201, 0, 1}};

// Owns both namespaces. Ready turns true only after the link and both rule sets are in place;
// before that, Why holds the output of the command that failed.
struct LossyLink {
  std::string A, B;
  bool Ready = false;
  std::string Why;
  explicit LossyLink(int dropPercent) {
    std::string id = std::to_string(getpid());
    A = "udtlossA" + id;
    B = "udtlossB" + id;
    // Linux limits interface names to 15 characters, hence the short prefixes: process 4194304
    // gives u5a4194304, which has 10.
    std::string va = "u5a" + id, vb = "u5b" + id;
    // With set -e the first failing command ends the script and sets its status. Addresses come
    // after the moves, because an interface loses its addresses when it changes namespace.
    std::string script =
        "set -e; ip netns add " + A + "; ip netns add " + B + "; ip link add " + va + " type veth peer name " + vb +
        "; ip link set " + va + " netns " + A + "; ip link set " + vb + " netns " + B + "; ip -n " + A +
        " addr add 10.201.0.1/24 dev " + va + "; ip -n " + B + " addr add 10.201.0.2/24 dev " + vb + "; ip -n " + A +
        " link set " + va + " up; ip -n " + B + " link set " + vb + " up; ip -n " + A + " link set lo up; ip -n " + B +
        " link set lo up";
    int status = -1;
    std::string out = RunCommand("(" + script + ") 2>&1", &status);
    if (status != 0) {
      Why = "network namespaces refused: " + out;
      return;
    }
    for (const std::string &ns : {A, B}) {
      // The rule sits on the input hook of both namespaces, so each direction loses datagrams
      // where they arrive. The random number runs from 0 to 99; with dropPercent 3, the values 0,
      // 1 and 2 drop the datagram.
      std::string rules = "ip netns exec " + ns + " nft -f - 2>&1 <<'EOF'\ntable inet udtloss {\n chain in {\n  type filter hook input priority 0;\n  meta l4proto udp numgen random mod 100 < " +
                          std::to_string(dropPercent) + " drop\n }\n}\nEOF\n";
      out = RunCommand(rules, &status);
      if (status != 0) {
        Why = "nftables refused: " + out;
        return;
      }
    }
    Ready = true;
  }
  // Runs after a failed setup too, since the constructor returns normally; a namespace that was
  // never made only causes an error message, which is discarded.
  ~LossyLink() { RunCommand("ip netns del " + A + " 2>/dev/null; ip netns del " + B + " 2>/dev/null"); }
  // setns moves the calling thread alone, so each thread must call this before it creates its
  // sockets. Closing the descriptor does not undo the move.
  static bool Enter(const std::string &ns) {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
  }
};

std::string Digest(const std::vector<uint8_t> &v) {
  SHA1Struct *sha;
  SHA1_Create(&sha);
  SHA1_Update(sha, v.data(), static_cast<int64_t>(v.size()));
  SHA1_Final(sha);
  uint8_t digest[kSHA1DigestSize];
  SHA1_GetDigest(sha, digest, sizeof(digest));
  SHA1_Destroy(&sha);
  return std::string(reinterpret_cast<char *>(digest), sizeof(digest));
}

TEST(UDTLoss, TransferAcrossALossyLinkArrivesIntact) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  LossyLink link(3);
  if (!link.Ready) GTEST_SKIP() << link.Why;
  UDTSocket_Init();
  std::vector<uint8_t> up(16u << 20), down(4u << 20);
  for (size_t i = 0; i < up.size(); i++) up[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  for (size_t i = 0; i < down.size(); i++) down[i] = static_cast<uint8_t>((i * 40503u) >> 7);
  std::vector<uint8_t> gotUp(up.size()), gotDown(down.size());
  // Zero means the server has no port yet; the client polls until it changes.
  std::atomic<uint32_t> port{0};
  std::atomic<bool> serverOk{false}, clientOk{false};
  std::thread server([&] {
    if (!LossyLink::Enter(link.A)) return;
    echandle l = 0, s = 0;
    UDTSocket_Create(&l);
    UDTSocket_Open(l, 0);
    if (UDTSocket_Bind(l, &kServerAddress, 0) && UDTSocket_Listen(l)) {
      IPv4Address a;
      uint32_t p = 0;
      UDTSocket_GetLocalAddress(l, &a, &p);
      port = p;
      if (UDTSocket_Accept(l, &s) && s != 0) {
        // The last byte lands in gotUp[0], but the client sends up[0] again, so the digest of
        // gotUp is unaffected.
        serverOk = UDTTest_ReceiveAll(s, gotUp.data(), gotUp.size()) && UDTTest_SendAll(s, down.data(), down.size()) &&
                   UDTTest_ReceiveAll(s, gotUp.data(), 1);  // the client's last byte: it has all of ours
        UDTSocket_Destroy(&s);
      }
    }
    // After a failed bind or listen the port is still 0, which would keep the client polling; 1
    // releases it.
    port = port == 0 ? 1 : port.load();
    UDTSocket_Destroy(&l);
  });
  std::thread client([&] {
    if (!LossyLink::Enter(link.B)) return;
    while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    echandle c = 0;
    UDTSocket_Create(&c);
    UDTSocket_Open(c, 0);
    if (UDTSocket_Connect(c, &kServerAddress, port)) {
      clientOk = UDTTest_SendAll(c, up.data(), up.size()) && UDTTest_ReceiveAll(c, gotDown.data(), gotDown.size()) &&
                 UDTTest_SendAll(c, up.data(), 1);
      // Keeps the socket open a little longer, so that the final byte can be sent again if the
      // link drops it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    UDTSocket_Destroy(&c);
  });
  // The buffers are plain vectors filled by the threads, so both joins must come before the
  // digests are taken.
  client.join();
  server.join();
  EXPECT_TRUE(clientOk.load());
  EXPECT_TRUE(serverOk.load());
  EXPECT_EQ(Digest(gotUp), Digest(up));
  EXPECT_EQ(Digest(gotDown), Digest(down));
  UDTSocket_Remove();
}

}  // namespace
