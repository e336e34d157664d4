// Hole punching in the running engine. A seeding engine sits on a LAN behind a masquerading
// gateway that lets nothing new in; a leeching engine outside cannot reach it. The test's fake
// tracker names a relay ("traverse server") to the seed only. The seed's pings, sent from its
// UDT port, open a way through the gateway; the relay (a small program of the test) learns the
// outside address from them and forwards the leecher's UDT datagrams along it, and the
// leecher, told by the tracker that the seed is at the relay, fetches the pieces over UDT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/holepnch.h"
#include "BASE/kickstrt.h"
#include "BASE/manager.h"
#include "BASE/storage.h"
#include "BASE/trnsport.h"
#include "runtime/random.h"
#include "tests/BASE/engine_fixture.h"
#include "tests/interop/peer_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/support.h"

namespace {

using namespace engine_test;

constexpr int kTrackerPort = 7070;
constexpr int kRelayPort = 7071;
constexpr int kProxyPort = 7072;

// Names the relay to requests from the gateway's outside address (the seed), and the relay's
// forwarding port as the one peer to everyone else.
const char kTracker[] = R"(
import http.server, socket, struct, sys
relay = socket.inet_aton('10.79.2.2')
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.client_address[0] == '10.79.2.1':
            body = b'd8:intervali1800e5:peers0:15:traverse server6:' + relay + struct.pack('>H', %d) + b'e'
        else:
            body = b'd8:intervali1800e5:peers6:' + relay + struct.pack('>H', %d) + b'e'
        sys.stdout.write('ANNOUNCE %%s\n' %% self.client_address[0]); sys.stdout.flush()
        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(('10.79.2.2', %d), H)
print('READY', flush=True)
s.serve_forever()
)";

const char kGatewayRules[] = R"(table ip nat {
  chain outside { type nat hook postrouting priority srcnat; oifname "gwwan" masquerade; }
}
table inet fw {
  chain lanonly {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "gwlan" accept
  }
}
)";

std::string TrackerScript() {
  char text[2048];
  snprintf(text, sizeof(text), kTracker, kRelayPort, kProxyPort, kTrackerPort);
  return text;
}

int UdpSocket(const char *address, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &at.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The relay: pings that decode with the download's hash name the seed's outside address; other
// datagrams pass between the seed's way in and the leecher who wrote to the forwarding port.
struct Relay {
  std::atomic<bool> Stop{false};
  std::atomic<int> Pings{0};
  std::atomic<int> Forwarded{0};
  std::string InfoHash;
  std::thread Thread;
  bool Start(const std::string &infoHash) {
    InfoHash = infoHash;
    int relay = UdpSocket("10.79.2.2", kRelayPort);
    int proxy = UdpSocket("10.79.2.2", kProxyPort);
    if (relay < 0 || proxy < 0) return false;
    Thread = std::thread([this, relay, proxy] { Run(relay, proxy); });
    return true;
  }
  void Run(int relay, int proxy) {
    RandomStruct *random = nullptr;
    Random_Create(&random);
    sockaddr_in seed = {}, leecher = {};
    bool seedKnown = false, leecherKnown = false;
    uint8_t data[2048];
    while (!Stop) {
      pollfd fds[2] = {{relay, POLLIN, 0}, {proxy, POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) continue;
      sockaddr_in from = {};
      socklen_t size = sizeof(from);
      if (fds[0].revents & POLLIN) {
        ssize_t got = recvfrom(relay, data, sizeof(data), 0, reinterpret_cast<sockaddr *>(&from), &size);
        HolePunchDatagramStruct fields = {};
        if (got == kHolePunchDatagramSize &&
            HolePunch_Decode(random, data, static_cast<uint32_t>(got), &fields) &&
            memcmp(fields.InfoHash, InfoHash.data(), 20) == 0) {
          seed = from;
          seedKnown = true;
          Pings++;
        } else if (got > 0 && leecherKnown) {
          sendto(proxy, data, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr *>(&leecher), sizeof(leecher));
          Forwarded++;
        }
      }
      if (fds[1].revents & POLLIN) {
        size = sizeof(from);
        ssize_t got = recvfrom(proxy, data, sizeof(data), 0, reinterpret_cast<sockaddr *>(&from), &size);
        leecher = from;
        leecherKnown = true;
        if (got > 0 && seedKnown) {
          sendto(relay, data, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr *>(&seed), sizeof(seed));
          Forwarded++;
        }
      }
    }
    Random_Destroy(&random);
    close(relay);
    close(proxy);
  }
  ~Relay() {
    Stop = true;
    if (Thread.joinable()) Thread.join();
  }
};

// The alert sink and the transports for both engines; left last, after the engines stopped.
struct EnginesOn {
  EnginesOn() {
    Alert_Init();
    Transport_Init();
  }
  ~EnginesOn() {
    Transport_Exit();
    Alert_Free();
  }
};

// One engine with one download; stopped also when an assertion ends the test early.
struct Side {
  ~Side() { Stop(); }
  ManagerStruct *Manager = nullptr;
  ManagerMemberStruct *Member = nullptr;
  BaseStruct *Base = nullptr;
  ContentStruct *Content = nullptr;
  int Start(const std::string &torrent, const std::string &output, const std::string &resume, uint32_t transports) {
    Manager_Create(&Manager);
    Manager->TraversalOn = 0;  // no gateway to ask here
    Manager->OutgoingTransports = transports;
    Manager_SetListenPort(Manager, 6881);
    KickstartStruct *kick = nullptr;
    Manager_GetKickstart(Manager, &kick);
    Kickstart_SetPath(kick, resume.c_str());
    StorageStruct *storage = nullptr;
    Manager_GetStorage(Manager, &storage);
    Storage_SetExtension(storage, ".partial");
    Manager_AddMember(Manager, &Member);
    Manager_GetMemberBase(Manager, Member, &Base);
    Base_GetContent(Base, &Content);
    Content_SetSource(Content, kContentSourceFile, torrent.c_str());
    if (!Content_Initialize(Content)) return 0;
    Content_SetOutputPath(Content, output.c_str());
    if (!Manager_SetActive(Manager, 1) || !Content_ScanExisting(Content, 1)) return 0;
    return Base_SetActive(Base, 1);
  }
  void Stop() {
    if (Manager == nullptr) return;
    Base_SetActive(Base, 0);
    Manager_SetActive(Manager, 0);
    Manager_RemoveMember(Manager, Member);
    Manager_ReleaseMember(Manager, &Member);
    Manager_Destroy(&Manager);
    Manager = nullptr;
  }
  uint64_t BytesLeft() {
    uint64_t left = 0;
    Content_GetBytesLeft(Content, &left);
    return left;
  }
};

// Runs body on a thread moved into the named namespace.
void InNamespace(const std::string &name, const std::function<void()> &body) {
  std::thread thread([&] {
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    body();
  });
  thread.join();
}

}  // namespace

TEST(HolePunchEngineInterop, ASeedBehindAGatewayIsReachedThroughTheRelayItPings) {
  std::string why;
  bool ran = NetnsThread(
      [&] {
        NamedNetns gateway("orvo-hpgw");
        NamedNetns lan("orvo-hplan");
        ASSERT_TRUE(gateway.Made && lan.Made);
        const std::string g = gateway.Name, a = lan.Name;
        const std::string steps[] = {
            "ip link add wan0 type veth peer name gwwan netns " + g,
            "ip addr add 10.79.2.2/24 dev wan0 && ip link set wan0 up",
            "ip -n " + g + " addr add 10.79.2.1/24 dev gwwan && ip -n " + g + " link set gwwan up",
            "ip -n " + g + " link add gwlan type veth peer name lan0 netns " + a,
            "ip -n " + g + " addr add 10.79.1.1/24 dev gwlan && ip -n " + g + " link set gwlan up",
            "ip -n " + a + " addr add 10.79.1.2/24 dev lan0 && ip -n " + a + " link set lan0 up && ip -n " + a +
                " link set lo up && ip -n " + a + " route add default via 10.79.1.1",
            "ip netns exec " + g + " sysctl -qw net.ipv4.ip_forward=1",
            // Out through the gateway with its address; in only what answers something sent out.
            "printf '%s' '" + std::string(kGatewayRules) + "' | ip netns exec " + g + " nft -f -",
        };
        for (const std::string &step : steps) {
          std::string out;
          ASSERT_TRUE(Shell(step, &out)) << step << ": " << out;
        }
        TempFolder folder;
        const std::vector<PayloadFile> files = {{"data.bin", Bytes(200000, 5)}};
        const std::string announce = "http://10.79.2.2:" + std::to_string(kTrackerPort) + "/announce";
        WriteFile(folder.File("t.torrent"), MakeTorrent("data.bin", files, 16384, announce));
        WriteFile(folder.File("seed/data.bin"), files[0].Data);

        PeerProcess tracker;
        std::ofstream(tracker.Folder + "/tracker.py") << TrackerScript();
        ASSERT_TRUE(tracker.Start("tracker", {"/usr/bin/python3", tracker.Folder + "/tracker.py"},
                                  [&] { return tracker.ReadLog().find("READY") != std::string::npos; }, 10000))
            << tracker.ReadLog();

        EnginesOn engines;
        LogCapture log;
        Side seed, leecher;
        InNamespace(a, [&] {
          ASSERT_EQ(seed.Start(folder.File("t.torrent"), folder.File("seed"), folder.File("resume-seed"), 1), 1);
        });
        ASSERT_EQ(seed.BytesLeft(), 0u) << "the seed found its data";
        char hash[20];
        Content_GetInfoHash(seed.Content, hash, sizeof(hash));
        Relay relay;
        ASSERT_TRUE(relay.Start(std::string(hash, 20)));

        // The leecher cannot reach the seed's LAN address at all.
        std::string out;
        EXPECT_FALSE(Shell("ping -c1 -W1 10.79.1.2", &out));

        auto waitFor = [](const std::function<bool()> &condition, int seconds) {
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
          while (!condition() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          return condition();
        };
        EXPECT_TRUE(waitFor([&] { return relay.Pings > 0; }, 20)) << tracker.ReadLog() << log.Text;
        EXPECT_TRUE(log.Contains("Sending ping to 10.79.2.2:7071"));

        ASSERT_EQ(
            leecher.Start(folder.File("t.torrent"), folder.File("got"), folder.File("resume-got"), kTransportUDT), 1);
        EXPECT_TRUE(waitFor([&] { return leecher.BytesLeft() == 0; }, 60))
            << leecher.BytesLeft() << " left, forwarded " << relay.Forwarded << "\n"
            << tracker.ReadLog();
        EXPECT_GT(relay.Forwarded, 0);
        leecher.Stop();
        seed.Stop();
        EXPECT_TRUE(ReadFile(folder.File("got/data.bin")) == files[0].Data);
      },
      &why);
  if (!ran) GTEST_SKIP() << "no network namespace: " << why;
}
