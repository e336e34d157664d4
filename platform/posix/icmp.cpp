// ICMP echo over the ping socket (the kernel fills in the identifier and checksum and hands back
// only answers to this socket; errors arrive on the error queue through IP_RECVERR) or a raw
// socket (we build the header and pick our answers, errors included, out of all ICMP traffic).
#include "platform/icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// Sends one ICMP echo over IPv4 and waits for its answer, in two ways that share the packet
// building and the reply structure. The open call picks the socket kind and reports it in raw,
// which the caller must hand back unchanged with the handle on each echo. An echo drops leftovers,
// sends, then polls until its deadline, taking echo replies from the normal queue and errors from
// the error queue or, on a raw socket, from the same stream. A process-wide sequence counter ties
// answers to requests.
constexpr int kMaxPacket = 65536;
constexpr int kIcmpHeader = 8;
std::atomic<uint16_t> gSequence{1};

// Ones' complement sum over big-endian 16-bit words, an odd last byte counting as the high half.
// The bytes 08 00 00 00 12 34 00 01 add up to 0x1A35 and give 0xE5CA. Run over a packet that
// already holds its checksum, the result is 0, which is how a raw reply is verified.
uint16_t Checksum(const uint8_t *bytes, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>((bytes[i] << 8) | bytes[i + 1]);
  if (length & 1) sum += static_cast<uint32_t>(bytes[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The monotonic clock keeps deadlines and round trips unaffected when the system time is set.
int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

uint32_t StatusOf(int type, int code) {
  if (type == ICMP_TIME_EXCEEDED) return code == 0 ? kIcmpStatusTtlExpiredTransit : kIcmpStatusTtlExpiredReassembly;
  if (type == ICMP_DEST_UNREACH) {
    switch (code) {
      case ICMP_NET_UNREACH: case ICMP_NET_UNKNOWN: case ICMP_NET_ANO: case ICMP_NET_UNR_TOS:
        return kIcmpStatusNetUnreachable;
      case ICMP_PROT_UNREACH: return kIcmpStatusProtocolUnreachable;
      case ICMP_PORT_UNREACH: return kIcmpStatusPortUnreachable;
      case ICMP_FRAG_NEEDED: return kIcmpStatusPacketTooBig;
      // Codes not listed above, such as the administrative prohibitions, count as an unreachable
      // host.
      default: return kIcmpStatusHostUnreachable;
    }
  }
  return kIcmpStatusGeneralFailure;
}

// Whole milliseconds, rounded down: 2,900,000 ns is reported as 2.
void FinishReply(PlatformIcmpReply *reply, int64_t sentNs) {
  int64_t ms = (NowNs() - sentNs) / 1000000;
  reply->RoundTripMs = static_cast<uint32_t>(ms < 0 ? 0 : ms);
}

// One datagram with its sender and control messages; message stays valid for CMSG walks.
ssize_t Receive(int handle, int flags, void *buffer, size_t size, void *control, size_t controlSize,
                sockaddr_in *from, msghdr *message, iovec *io) {
  *io = {buffer, size};
  *message = {};
  message->msg_name = from;
  message->msg_namelen = sizeof(*from);
  message->msg_iov = io;
  message->msg_iovlen = 1;
  message->msg_control = control;
  message->msg_controllen = controlSize;
  return recvmsg(handle, message, flags | MSG_DONTWAIT);
}

// Reads one entry of a ping socket's error queue: 1 with the error answer in reply when it
// answers the echo of that sequence number (the entry quotes the request we sent), 0 otherwise,
// -1 when the queue is empty.
int ReadErrorQueue(int handle, uint16_t sequence, PlatformIcmpReply *reply) {
  uint8_t payload[512];
  uint8_t control[512];
  sockaddr_in from = {};
  iovec io;
  msghdr message;
  ssize_t got =
      Receive(handle, MSG_ERRQUEUE, payload, sizeof(payload), control, sizeof(control), &from, &message, &io);
  if (got < 0) return -1;
  // Bytes 6 and 7 of the quoted ICMP header hold the sequence number, high byte first. Only the
  // start of the request is needed, so the 512-byte payload buffer may cut a long one.
  if (got < kIcmpHeader || ((payload[6] << 8) | payload[7]) != sequence) return 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err error;
    memcpy(&error, CMSG_DATA(c), sizeof(error));
    // Errors raised on this machine carry another origin and have no ICMP type to translate.
    if (error.ee_origin != SO_EE_ORIGIN_ICMP) continue;
    sockaddr_in offender;
    // The address of the host that reported the error lies directly behind the error structure in
    // the control message.
    memcpy(&offender, reinterpret_cast<uint8_t *>(CMSG_DATA(c)) + sizeof(error), sizeof(offender));
    memcpy(reply->Address, &offender.sin_addr, 4);
    reply->Status = StatusOf(error.ee_type, error.ee_code);
    return 1;
  }
  return 0;
}

}  // namespace

// Tries the ping socket first unless raw is demanded, and falls back to raw unless ping is
// demanded. Read error only when the result is 0: a refused ping socket leaves its errno there
// even if the raw one then opens.
int PlatformIcmp_Open(int mode, int *handle, int *raw, int *error) {
  *handle = -1;
  *raw = 0;
  *error = 0;
  if (mode != kPlatformIcmpRawOnly) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s >= 0) {
      int on = 1;
      // Without these two options the error queue stays empty and the reply's TTL stays 0.
      setsockopt(s, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
      setsockopt(s, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
      *handle = s;
      return 1;
    }
    *error = errno;
    if (mode == kPlatformIcmpPingOnly) return 0;
  }
  int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) {
    *error = errno;
    return 0;
  }
  *handle = s;
  *raw = 1;
  return 1;
}

int PlatformIcmp_Close(int handle) { return close(handle) == 0 ? 1 : 0; }

// Returns 1 for any matching answer, including an ICMP error, so the caller must look at Status; 0
// on timeout; -1 with errno in error when nothing was sent. The data buffer is written only for a
// successful echo.
int PlatformIcmp_Echo(int handle, int raw, const uint8_t address[4], uint32_t ttl, const void *request,
                      uint32_t requestSize, uint32_t timeoutMs, PlatformIcmpReply *reply, void *data,
                      uint32_t dataSize, int *error) {
  memset(reply, 0, sizeof(*reply));
  *error = 0;
  // The 128 spare bytes hold the 8-byte header and the 64-byte scratch area behind the request
  // that the draining loop below reads into.
  if (requestSize > kMaxPacket - 128) {
    *error = EMSGSIZE;
    return -1;
  }
  static thread_local uint8_t packet[kMaxPacket];
  // -1 is the route's default: an echo without a TTL of its own must not keep a limited one.
  int value = ttl > 0 && ttl < 256 ? static_cast<int>(ttl) : -1;
  setsockopt(handle, IPPROTO_IP, IP_TTL, &value, sizeof(value));
  uint16_t sequence = gSequence.fetch_add(1);
  // Tells raw sockets of different processes and handles apart: process 0x1234 with handle 5 gives
  // 0x1231.
  uint16_t identifier = static_cast<uint16_t>(getpid() ^ handle);
  packet[0] = ICMP_ECHO;
  packet[1] = 0;
  // The checksum field must be zero while the sum is taken.
  packet[2] = packet[3] = 0;
  packet[4] = static_cast<uint8_t>(identifier >> 8);
  packet[5] = static_cast<uint8_t>(identifier);
  packet[6] = static_cast<uint8_t>(sequence >> 8);
  packet[7] = static_cast<uint8_t>(sequence);
  if (requestSize > 0) memcpy(packet + kIcmpHeader, request, requestSize);
  uint16_t sum = Checksum(packet, kIcmpHeader + requestSize);
  packet[2] = static_cast<uint8_t>(sum >> 8);
  packet[3] = static_cast<uint8_t>(sum);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  memcpy(&to.sin_addr, address, 4);
  // Answers to earlier echoes that came too late are dropped first.
  while (recv(handle, packet + kIcmpHeader + requestSize, 64, MSG_DONTWAIT) > 0) {
  }
  if (!raw) {
    PlatformIcmpReply stale;
    // Both 0 and 1 mean an entry was removed, so the loop runs until the queue is empty, whatever
    // sequence it is given.
    while (ReadErrorQueue(handle, 0, &stale) >= 0) {
    }
  }
  int64_t sent = NowNs();
  if (sendto(handle, packet, kIcmpHeader + requestSize, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) < 0) {
    *error = errno;
    return -1;
  }
  int64_t deadline = sent + static_cast<int64_t>(timeoutMs) * 1000000;
  static thread_local uint8_t answer[kMaxPacket];
  for (;;) {
    int64_t left = (deadline - NowNs()) / 1000000;
    if (left < 0) break;
    pollfd entry = {handle, POLLIN, 0};
    // The division rounds down, so one millisecond is added; otherwise the last fraction would be
    // polled with a timeout of 0 and spin.
    int ready = poll(&entry, 1, static_cast<int>(left) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (!raw && (entry.revents & POLLERR)) {
      int answered = 0;
      // Entries for other echoes are consumed and skipped until ours turns up or the queue is
      // empty.
      while ((answered = ReadErrorQueue(handle, sequence, reply)) == 0) {
      }
      if (answered == 1) {
        FinishReply(reply, sent);
        return 1;
      }
      memset(reply, 0, sizeof(*reply));
      if (!(entry.revents & POLLIN)) continue;
    }
    uint8_t control[256];
    sockaddr_in from = {};
    iovec io;
    msghdr message;
    ssize_t got = Receive(handle, 0, answer, sizeof(answer), control, sizeof(control), &from, &message, &io);
    if (got < 0) continue;
    const uint8_t *icmp = answer;
    size_t length = static_cast<size_t>(got);
    uint32_t replyTtl = 0;
    if (raw) {
      if (length < 20) continue;
      // A raw socket delivers the IP header too. Its length is the low four bits of the first byte
      // in 4-byte units: 0x45 gives 20.
      size_t header = static_cast<size_t>(answer[0] & 0x0F) * 4;
      if (header < 20 || length < header + kIcmpHeader) continue;
      replyTtl = answer[8];
      icmp = answer + header;
      length -= header;
    } else {
      for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
          int t = 0;
          memcpy(&t, CMSG_DATA(c), sizeof(t));
          replyTtl = static_cast<uint32_t>(t);
        }
      }
      if (length < kIcmpHeader) continue;
    }
    uint16_t gotSequence = static_cast<uint16_t>((icmp[6] << 8) | icmp[7]);
    uint16_t gotIdentifier = static_cast<uint16_t>((icmp[4] << 8) | icmp[5]);
    if (icmp[0] == ICMP_ECHOREPLY) {
      // The ping socket's kernel sets and checks the identifier itself.
      if (gotSequence != sequence || (raw && gotIdentifier != identifier)) continue;
      if (raw && Checksum(icmp, length) != 0) continue;
      memcpy(reply->Address, &from.sin_addr, 4);
      reply->Status = kIcmpStatusSuccess;
      reply->Ttl = replyTtl;
      uint32_t echoed = static_cast<uint32_t>(length - kIcmpHeader);
      // Cut to the caller's buffer: 32 echoed bytes with room for 16 report 16.
      reply->DataSize = echoed < dataSize ? echoed : dataSize;
      if (reply->DataSize > 0) memcpy(data, icmp + kIcmpHeader, reply->DataSize);
      FinishReply(reply, sent);
      return 1;
    }
    if (raw && (icmp[0] == ICMP_TIME_EXCEEDED || icmp[0] == ICMP_DEST_UNREACH)) {
      // The error quotes our request: its IP header and the first 8 bytes of our ICMP header.
      const uint8_t *quoted = icmp + kIcmpHeader;
      size_t quotedLength = length - kIcmpHeader;
      if (quotedLength < 20) continue;
      size_t header = static_cast<size_t>(quoted[0] & 0x0F) * 4;
      // The quote must reach through the whole IP header plus 8 bytes, at least 28 in all, before
      // the identifier and sequence can be read.
      if (header < 20 || quotedLength < header + kIcmpHeader || quoted[9] != IPPROTO_ICMP) continue;
      const uint8_t *original = quoted + header;
      if (original[0] != ICMP_ECHO || ((original[4] << 8) | original[5]) != identifier ||
          ((original[6] << 8) | original[7]) != sequence) {
        continue;
      }
      // This is the sender of the error, often a router on the way, not the address that was
      // pinged.
      memcpy(reply->Address, &from.sin_addr, 4);
      reply->Status = StatusOf(icmp[0], icmp[1]);
      reply->Ttl = replyTtl;
      FinishReply(reply, sent);
      return 1;
    }
  }
  reply->Status = kIcmpStatusTimedOut;
  return 0;
}
