// A gateway lab for UPnP and NAT-PMP tests: a gateway namespace running miniupnpd (LAN bridge
// 10.78.1.1, WAN 1.2.3.4, an nftables table for the mappings) and two LAN hosts joined by veth
// pairs; the test body runs on a thread inside the first host.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/interop/peer_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/support.h"

namespace gateway_lab {

inline const char kRules[] = R"(table inet filter {
  chain miniupnpd { }
  chain prerouting_miniupnpd { type nat hook prerouting priority dstnat; policy accept; }
  chain postrouting_miniupnpd { type nat hook postrouting priority srcnat; policy accept; }
}
)";

inline const char kConfig[] = R"(ext_ifname=gwwan
listening_ip=br0
port=5000
enable_natpmp=yes
enable_upnp=yes
secure_mode=no
system_uptime=yes
uuid=3ab8f0a0-1d2b-4c3d-9e4f-a1b2c3d4e5f6
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 10.78.1.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)";

// Answers every M-SEARCH with a location on 127.0.0.1, which is not the host that answers; the
// first search (ours) gets an empty datagram before it. Neither may end the search before the
// gateway's answer comes.
inline const char kFakeAnswerer[] = R"(
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton("10.78.1.3")))
open("ready", "w").close()
first = True
while True:
    data, sender = s.recvfrom(2048)
    if data.startswith(b"M-SEARCH"):
        if first:
            s.sendto(b"", sender)
            first = False
        s.sendto(b"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=60\r\nST: upnp:rootdevice\r\n"
                 b"LOCATION: http://127.0.0.1:5000/rootDesc.xml\r\n\r\n", sender)
)";

inline void WriteLabFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// The lab, built from the first LAN host's thread (its namespace is the thread's own).
struct Lab {
  NamedNetns Gateway{"orvo-gw"};
  NamedNetns Second{"orvo-h2"};
  PeerProcess MiniUPnPd;
  PeerProcess Answerer;
  TempFolder Files;
  std::string Why;
  bool Refused = false;  // the kernel refused a namespace, a link or the rules
  std::string Config = kConfig;  // miniupnpd's settings

  bool Build() {
    if (!Gateway.Made || !Second.Made) return Refuse("ip netns add refused");
    const std::string g = Gateway.Name;
    const std::string h = Second.Name;
    std::string out;
    const char *steps[] = {
        "ip link add lan0 type veth peer name gwlan1 netns GW",
        "ip -n H link add lan0 type veth peer name gwlan2 netns GW",
        "ip -n GW link add br0 type bridge && ip -n GW link set gwlan1 master br0 && ip -n GW link set gwlan2 master br0",
        "ip -n GW addr add 10.78.1.1/24 dev br0 && ip -n GW link set br0 up && ip -n GW link set gwlan1 up && "
        "ip -n GW link set gwlan2 up",
        "ip -n GW link add gwwan type veth peer name gwwan2 && ip -n GW addr add 1.2.3.4/24 dev gwwan && "
        "ip -n GW link set gwwan up && ip -n GW link set gwwan2 up",
        "ip addr add 10.78.1.2/24 dev lan0 && ip link set lan0 up && ip route add default via 10.78.1.1",
        "ip -n H addr add 10.78.1.3/24 dev lan0 && ip -n H link set lan0 up && ip -n H route add default via 10.78.1.1",
    };
    for (std::string step : steps) {
      for (size_t at; (at = step.find("GW")) != std::string::npos;) step.replace(at, 2, g);
      for (size_t at; (at = step.find(" H ")) != std::string::npos;) step.replace(at, 3, " " + h + " ");
      if (!Shell(step, &out)) return Refuse(step + ": " + out);
    }
    WriteLabFile(Files.File("rules.nft"), kRules);
    if (!Shell("ip netns exec " + g + " nft -f " + Files.File("rules.nft"), &out)) return Refuse("nft: " + out);
    WriteLabFile(Files.File("miniupnpd.conf"), Config);
    for (const char *tool : {"miniupnpd", "upnpc", "natpmpc"}) {
      if (!Peer_HaveProgram(tool)) return Fail(std::string(tool) + " is missing (tools/packages.txt)");
    }
    if (!MiniUPnPd.Start("miniupnpd",
                         {"/usr/sbin/ip", "netns", "exec", g, "miniupnpd", "-f", Files.File("miniupnpd.conf"), "-P",
                          Files.File("miniupnpd.pid"), "-d"},
                         [this] { return MiniUPnPd.ReadLog().find("Listening for NAT-PMP") != std::string::npos; },
                         5000)) {
      return Fail("miniupnpd did not start: " + MiniUPnPd.ReadLog());
    }
    return true;
  }
  bool StartAnswerer() {
    WriteLabFile(Answerer.Folder + "/answer.py", kFakeAnswerer);
    std::string folder = Answerer.Folder;
    return Answerer.Start("answerer", {"/usr/sbin/ip", "netns", "exec", Second.Name, "/usr/bin/python3", "answer.py"},
                          [folder] { return access((folder + "/ready").c_str(), F_OK) == 0; }, 5000);
  }
  bool Fail(const std::string &why) {
    Why = why;
    return false;
  }
  bool Refuse(const std::string &why) {
    Refused = true;
    return Fail(why);
  }
  std::string Upnpc(const std::string &arguments) {
    std::string out;
    Shell("upnpc -m lan0 " + arguments, &out);
    return out;
  }
  // The gateway's nftables rules, where miniupnpd writes its mappings.
  std::string Rules() {
    std::string out;
    Shell("ip netns exec " + Gateway.Name + " nft list ruleset", &out);
    return out;
  }
  // NAT-PMP dropped at the gateway, so UPnP alone holds the mappings.
  bool BlockNatPmp(std::string *out) {
    return Shell("ip netns exec " + Gateway.Name +
                     " nft 'add table inet blk; add chain inet blk input { type filter hook input priority 0; };"
                     " add rule inet blk input udp dport 5351 drop'",
                 out);
  }
};

// A deadline, not a count: each look (upnpc) can itself take seconds on a loaded machine.
inline bool WaitFor(const std::function<bool()> &condition, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return condition();
}

// Runs body on the first LAN host with the lab built; skips when the kernel refuses, and fails
// when a tool is missing or miniupnpd does not start.
inline void WithLab(const std::function<void(Lab &)> &body, const std::string &config = kConfig) {
  std::string why;
  std::string skip, broken;
  bool ran = NetnsThread(
      [&] {
        Lab lab;
        lab.Config = config;
        if (!lab.Build()) {
          (lab.Refused ? skip : broken) = lab.Why;
          return;
        }
        body(lab);
      },
      &why);
  if (!ran) GTEST_SKIP() << "no network namespace: " << why;
  if (!broken.empty()) GTEST_FAIL() << broken;
  if (!skip.empty()) GTEST_SKIP() << "lab not available: " << skip;
}

}  // namespace gateway_lab
