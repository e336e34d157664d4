// The latency controller on a link that queues under load. The test's namespace reaches a
// router namespace over a pair of TUN devices joined by the test itself, which plays the link:
// 10 ms each way, 1 Mbit/s towards the router and a tail-dropping queue of at most 400 ms. A
// UDP flood keeps about 300 ms of data queued, topping the queue up by what it holds rather than
// sending at a rate, so a loaded machine that delays the sender does not empty it; the
// controller's echoes to the router then take over 300 ms and it lowers the upload limit, and
// once the flood stops and the queue drains it raises it again. Each step is waited for with a
// generous bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "CLIENT/trafctrl.h"
#include "tests/CLIENT/shape_fixture.h"
#include "tests/support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;

int OpenTun(const char *name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The link between the two TUN devices: one-way delay both ways, a rate and a bounded queue
// towards the router.
struct QueueingLink {
  int Near = -1, Far = -1;
  std::chrono::milliseconds Delay{10};
  double BytesPerSecond = 125000;
  std::chrono::milliseconds MaxQueue{400};
  std::atomic<bool> Stop{false};
  std::atomic<int> Dropped{0};
  // What the flood has sent towards the router, what the link has taken from its device, and
  // the time its queue towards the router runs empty: the data queued or still on its way.
  std::atomic<int64_t> Sent{0}, Taken{0};
  std::atomic<Clock::rep> BusyUntil{0};
  std::chrono::milliseconds Queued() const {
    auto busy = Clock::time_point(Clock::duration(BusyUntil.load())) - Clock::now();
    auto waiting = std::chrono::microseconds(static_cast<int64_t>((Sent - Taken) * 1e6 / BytesPerSecond));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(busy, Clock::duration(0)) + waiting);
  }
  std::thread Worker;
  struct Packet {
    std::vector<uint8_t> Bytes;
    Clock::time_point Due;
  };
  void Run() {
    std::deque<Packet> out, back;
    Clock::time_point busyUntil = Clock::now();
    std::vector<uint8_t> buffer(65536);
    while (!Stop) {
      Clock::time_point now = Clock::now();
      for (auto *queue : {&out, &back}) {
        int to = queue == &out ? Far : Near;
        while (!queue->empty() && queue->front().Due <= now) {
          ssize_t wrote = write(to, queue->front().Bytes.data(), queue->front().Bytes.size());
          (void)wrote;
          queue->pop_front();
        }
      }
      pollfd wait[2] = {{Near, POLLIN, 0}, {Far, POLLIN, 0}};
      poll(wait, 2, 1);
      now = Clock::now();
      for (int side = 0; side < 2; side++) {
        for (;;) {
          ssize_t got = read(side == 0 ? Near : Far, buffer.data(), buffer.size());
          if (got <= 0) break;
          Packet packet{std::vector<uint8_t>(buffer.begin(), buffer.begin() + got), now + Delay};
          if (side == 0) {
            Taken += got;
            Clock::time_point start = std::max(now, busyUntil);
            if (start - now > MaxQueue) {
              Dropped++;
              continue;
            }
            busyUntil = start + std::chrono::microseconds(static_cast<int64_t>(got * 1e6 / BytesPerSecond));
            BusyUntil = busyUntil.time_since_epoch().count();
            packet.Due = busyUntil + Delay;
            out.push_back(std::move(packet));
          } else {
            back.push_back(std::move(packet));
          }
        }
      }
    }
  }
};

// Polls until the condition holds; false when the bound passed first.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::seconds bound) {
  for (Clock::time_point until = Clock::now() + bound; Clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

constexpr uint64_t kConfiguredLimit = 102400;

struct QueueingLinkControl : shapetest::ShapeClient {};

TEST_F(QueueingLinkControl, LimitFallsUnderLoadAndRisesWhenTheQueueDrains) {
  Download("upload", 100, 100);
  std::string skip, why;
  bool lowered = false, raised = false;
  uint64_t lowest = kConfiguredLimit;
  bool ran = NetnsThread(
      [&] {
        NamedNetns router("orvo-lat");
        if (!router.Made) {
          skip = "ip netns add refused";
          return;
        }
        QueueingLink link;
        link.Near = OpenTun("lat0");
        link.Far = OpenTun("lat1");
        if (link.Near < 0 || link.Far < 0) {
          skip = "no TUN devices";
          if (link.Near >= 0) close(link.Near);
          if (link.Far >= 0) close(link.Far);
          return;
        }
        const std::string r = router.Name;
        std::string out;
        for (const std::string &step : {
                 std::string("ip link set lat1 netns ") + r,
                 std::string("ip addr add 198.18.1.2 peer 198.18.1.1 dev lat0 && ip link set lat0 up && "
                             "ip route add 198.18.2.0/24 via 198.18.1.1"),
                 "ip -n " + r + " addr add 198.18.1.1 peer 198.18.1.2 dev lat1 && ip -n " + r +
                     " link set lat1 up && ip -n " + r + " addr add 198.18.2.2/32 dev lo",
                 std::string("sysctl -qw net.ipv4.ping_group_range='0 2147483647'"),
             }) {
          if (!Shell(step, &out)) {
            skip = step + ": " + out;
            close(link.Near);
            close(link.Far);
            return;
          }
        }
        link.Worker = std::thread([&link] { link.Run(); });
        TrafficControlStruct *control = nullptr;
        TrafficControl_Create(&control);
        TrafficControl_SetClient(control, Client);
        TrafficControl_SetVerbose(control, 1);
        TrafficControl_SetRemoteHost(control, "198.18.2.2");
        TrafficControl_SetInterval(control, 1);
        // The flood: 1000-byte datagrams whenever less than 300 ms of data is queued, below the
        // 400 ms at which the link drops, so the echoes still get through.
        std::atomic<bool> flooding{true};
        std::thread flood([&flooding, &link] {
          int sock = socket(AF_INET, SOCK_DGRAM, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(9);
          inet_pton(AF_INET, "198.18.2.2", &to.sin_addr);
          std::vector<uint8_t> datagram(1000, 0x5A);
          while (flooding) {
            if (link.Queued() >= std::chrono::milliseconds(300)) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
              continue;
            }
            // The link takes the IP and UDP headers along with the datagram.
            if (sendto(sock, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to),
                       sizeof to) > 0) {
              link.Sent += static_cast<int64_t>(datagram.size()) + 28;
            }
          }
          close(sock);
        });
        TrafficControl_Enable(control, 1);
        lowered = WaitUntil([&] { return Limit(kTrafficOutgoing) + 4096 <= kConfiguredLimit; }, std::chrono::seconds(90));
        flooding = false;
        flood.join();
        // Once the queue has drained the limit may still fall for an echo or two (the average
        // lags) before it rises again.
        raised = WaitUntil(
            [&] {
              uint64_t now = Limit(kTrafficOutgoing);
              lowest = std::min(lowest, now);
              return now > lowest;
            },
            std::chrono::seconds(90));
        TrafficControl_Destroy(&control);
        link.Stop = true;
        link.Worker.join();
        close(link.Near);
        close(link.Far);
      },
      &why);
  if (!ran) GTEST_SKIP() << "no network namespace: " << why;
  if (!skip.empty()) GTEST_SKIP() << "lab not available: " << skip;
  // The highest round trip of the echoes that came back.
  int highest = 0;
  for (size_t at = Log.Text.find("Traffic control ping [Current "); at != std::string::npos;
       at = Log.Text.find("Traffic control ping [Current ", at + 1)) {
    highest = std::max(highest, atoi(Log.Text.c_str() + at + strlen("Traffic control ping [Current ")));
  }
  EXPECT_GT(highest, 225) << "the queue made the echo time rise above the target's upper band";
  EXPECT_TRUE(Log.Contains("Traffic control gateway retrieved [Hop 1 IP 198.18.2.2")) << Log.Text;
  EXPECT_TRUE(lowered) << "lowered while the echo time rose\n" << Log.Text;
  EXPECT_TRUE(raised) << "raised again once the queue drained\n" << Log.Text;
  EXPECT_EQ(Limit(kTrafficOutgoing), kConfiguredLimit) << "stopping restores the configured limit";
  if (getenv("ORVO_SHOW_LOG") != nullptr) printf("%s", Log.Text.c_str());
}

}  // namespace
