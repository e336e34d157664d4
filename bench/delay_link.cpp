// orvo-delay-link: the link of the latency lab. It makes two TUN devices in the namespace it
// runs in and carries every packet from one to the other after a fixed delay, each direction on
// its own, so two namespaces joined through it see a round trip of twice that delay. The script
// that runs it moves one device into the other namespace and gives both their addresses.
//
//   orvo-delay-link NEAR FAR ONE_WAY_MS
//
// Prints "READY" once both devices exist, then forwards until SIGINT or SIGTERM. Nothing is
// dropped or reordered; the queue grows with the bytes in flight.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Large enough for the biggest packet a device hands over: 64 KiB of segments and the header.
constexpr size_t kPacketRoom = 65536 + 256;

volatile sig_atomic_t gStop = 0;
void AskStop(int) { gStop = 1; }

// Both devices take segmentation and checksum offloads: a TCP burst crosses the link as one
// large packet with its virtio header, passed on unchanged, while the path keeps its ordinary
// MTU (and so the segment sizes, windows and buffer growth of a real 1500-byte link).
int OpenTun(const char *name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (ioctl(fd, TUNSETIFF, &request) < 0 || ioctl(fd, TUNSETOFFLOAD, offloads) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Packet {
  std::vector<uint8_t> Bytes;
  Clock::time_point Due;
};

// One direction: packets read from one device wait out the delay, then go to the other.
struct Direction {
  int From = -1;
  int To = -1;
  std::deque<Packet> Queue;

  void Take(Clock::time_point now, std::chrono::nanoseconds delay, std::vector<uint8_t> &room) {
    for (;;) {
      ssize_t got = read(From, room.data(), room.size());
      if (got <= 0) return;
      Queue.push_back({std::vector<uint8_t>(room.begin(), room.begin() + got), now + delay});
    }
  }

  void Deliver(Clock::time_point now) {
    while (!Queue.empty() && Queue.front().Due <= now) {
      // The device hands the packet to the far stack at once; a full backlog drops it as a
      // real link would.
      ssize_t wrote = write(To, Queue.front().Bytes.data(), Queue.front().Bytes.size());
      (void)wrote;
      Queue.pop_front();
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: orvo-delay-link NEAR FAR ONE_WAY_MS\n");
    return 1;
  }
  char *end = nullptr;
  double milliseconds = strtod(argv[3], &end);
  if (end == argv[3] || *end != 0 || !(milliseconds >= 0) || milliseconds > 10000) {
    fprintf(stderr, "orvo-delay-link: a delay of 0 to 10000 ms, not %s\n", argv[3]);
    return 1;
  }
  int near = OpenTun(argv[1]);
  int far = OpenTun(argv[2]);
  if (near < 0 || far < 0) {
    fprintf(stderr, "orvo-delay-link: cannot make TUN devices %s and %s: %s\n", argv[1], argv[2], strerror(errno));
    return 1;
  }
  signal(SIGINT, AskStop);
  signal(SIGTERM, AskStop);
  auto delay = std::chrono::nanoseconds(static_cast<int64_t>(milliseconds * 1e6));
  Direction out{near, far, {}};
  Direction back{far, near, {}};
  std::vector<uint8_t> room(kPacketRoom);
  printf("READY\n");
  fflush(stdout);
  while (!gStop) {
    Clock::time_point now = Clock::now();
    out.Deliver(now);
    back.Deliver(now);
    // Sleep until a device has a packet or the earliest queued one is due.
    Clock::time_point wake = now + std::chrono::milliseconds(100);
    for (Direction *d : {&out, &back}) {
      if (!d->Queue.empty() && d->Queue.front().Due < wake) wake = d->Queue.front().Due;
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
    if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
    timespec timeout{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    pollfd ready[2] = {{near, POLLIN, 0}, {far, POLLIN, 0}};
    if (ppoll(ready, 2, &timeout, nullptr) < 0 && errno != EINTR) break;
    now = Clock::now();
    out.Take(now, delay, room);
    back.Take(now, delay, room);
  }
  close(near);
  close(far);
  return 0;
}
