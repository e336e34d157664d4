// Hole punching. One generator serves every download; it is re-seeded under the lock for each
// datagram, so datagrams of different downloads never disturb each other.
#include "BASE/holepnch.h"

#include <cstring>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/tracker.h"
#include "runtime/random.h"

// Builds, sends and reads back a fixed-size scrambled datagram. A tick in HolePunch_Process asks
// the download's tracker for a relay and the time of the last datagram, and once the interval has
// passed it fills the fields, has HolePunch_Encode pack and scramble them, sends the result and
// stores the new time in the tracker. HolePunch_Decode runs the same scrambling over a copy and
// accepts it only if the marker appears. Nothing is sent until HolePunch_SetSocket and
// HolePunch_SetActive have both been called.
static const char kHolePunchTag[] = "holepnch.c";
constexpr int kLockForever = -1;

static uint32_t HolePunch_ClockWord() {
  // Goes through 64 bits so that a large clock value wraps instead of overflowing the conversion:
  // 5,000,000 seconds are 5,000,000,000 ms, which becomes 705,032,704.
  return static_cast<uint32_t>(static_cast<uint64_t>(Time_GetSeconds() * 1000.0));
}

static void HolePunch_PutU32(uint8_t *out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

static uint32_t HolePunch_GetU32(const uint8_t *in) {
  // Each byte is widened before its shift; a plain uint8_t would become a signed int, and a top
  // byte of 0x80 or more would reach its sign bit.
  return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
         static_cast<uint32_t>(in[2]) << 8 | in[3];
}

// Exclusive-or of bytes 4..35 with the low bytes of a generator seeded by the plain time word;
// the same call undoes it.
static void HolePunch_Scramble(RandomStruct *random, uint8_t datagram[kHolePunchDatagramSize]) {
  // The seed comes from bytes 0..3, which the loop leaves alone, so the receiver can derive the
  // same byte stream from the datagram itself.
  Random_Seed(random, HolePunch_GetU32(datagram));
  for (uint32_t i = 4; i < kHolePunchDatagramSize; ++i) {
    datagram[i] = static_cast<uint8_t>(datagram[i] ^ (Random_Next(random) & 0xFF));
  }
}

int HolePunch_Create(HolePunchStruct **holePunch) {
  CORE_CHECK_POINTER(holePunch);
  HolePunchStruct *created = MEMORY_NEW(HolePunchStruct);
  created->ClassCheck = kHolePunchTag;
  created->Active = 0;
  Mutex_Create(&created->Lock);
  Random_Create(&created->Random);
  // Only a starting state; HolePunch_Scramble seeds again for each datagram.
  Random_Seed(created->Random, HolePunch_ClockWord());
  created->Socket = nullptr;
  created->Interval = kHolePunchInterval;
  created->Manager = nullptr;
  *holePunch = created;
  return 1;
}

int HolePunch_Destroy(HolePunchStruct **holePunch) {
  CORE_CHECK_POINTER(holePunch);
  HolePunchStruct *doomed = *holePunch;
  CORE_CHECK_HANDLE(doomed, kHolePunchTag);
  // Must come before the tag is cleared, because HolePunch_SetActive checks the handle too. The
  // socket and the manager are only borrowed and are not released here.
  HolePunch_SetActive(doomed, 0);
  Random_Destroy(&doomed->Random);
  Mutex_Destroy(&doomed->Lock);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *holePunch = nullptr;
  return 1;
}

int HolePunch_SetManager(HolePunchStruct *holePunch, ManagerStruct *manager) {
  CORE_CHECK_HANDLE(holePunch, kHolePunchTag);
  holePunch->Manager = manager;
  return 1;
}

int HolePunch_SetSocket(HolePunchStruct *holePunch, SocketStruct *socket) {
  CORE_CHECK_HANDLE(holePunch, kHolePunchTag);
  // Null is a valid value and makes HolePunch_Process return 0 before it takes the lock.
  holePunch->Socket = socket;
  return 1;
}

int HolePunch_SetActive(HolePunchStruct *holePunch, uint32_t on) {
  CORE_CHECK_HANDLE(holePunch, kHolePunchTag);
  // Any non-zero value counts as 1, so passing 5 while already active reports no change.
  uint32_t wanted = on != 0 ? 1 : 0;
  if (holePunch->Active == wanted) return 0;
  holePunch->Active = wanted;
  return 1;
}

int HolePunch_Encode(RandomStruct *random, const HolePunchDatagramStruct *fields,
                     uint8_t datagram[kHolePunchDatagramSize]) {
  CORE_CHECK_POINTER(random);
  CORE_CHECK_POINTER(fields);
  CORE_CHECK_POINTER(datagram);
  // The layout is time at 0, marker at 4, info hash at 8, LAN address at 28 and port at 32,
  // numbers with the high byte first: 4 + 4 + 20 + 4 + 4 = 36 bytes.
  memset(datagram, 0, kHolePunchDatagramSize);
  HolePunch_PutU32(datagram, fields->Time);
  HolePunch_PutU32(datagram + 4, fields->Marker);
  memcpy(datagram + 8, fields->InfoHash, sizeof(fields->InfoHash));
  memcpy(datagram + 28, fields->LANAddress.Bytes, 4);
  HolePunch_PutU32(datagram + 32, fields->Port);
  // Comes last, since it needs the time word in place and must cover all the other fields. It
  // re-seeds the caller's generator, so that generator must not be in use elsewhere during the
  // call.
  HolePunch_Scramble(random, datagram);
  return 1;
}

int HolePunch_Decode(RandomStruct *random, const uint8_t *data, uint32_t length, HolePunchDatagramStruct *fields) {
  CORE_CHECK_POINTER(random);
  CORE_CHECK_POINTER(fields);
  // Cleared before the checks, so a dropped datagram leaves the caller with zeros and not with
  // stale fields.
  memset(fields, 0, sizeof(*fields));
  if (data == nullptr || length != kHolePunchDatagramSize) {
    Core_Print("Hole-punch datagram of %u bytes dropped (expected %u)\n", length, kHolePunchDatagramSize);
    return 0;
  }
  uint8_t plain[kHolePunchDatagramSize];
  // Unscrambling works in place, so it runs on a copy and the received bytes stay as they were.
  memcpy(plain, data, sizeof(plain));
  HolePunch_Scramble(random, plain);
  if (HolePunch_GetU32(plain + 4) != kHolePunchMarker) {
    Core_Print("Hole-punch datagram without its marker dropped\n");
    return 0;
  }
  fields->Time = HolePunch_GetU32(plain);
  fields->Marker = kHolePunchMarker;
  memcpy(fields->InfoHash, plain + 8, sizeof(fields->InfoHash));
  memcpy(fields->LANAddress.Bytes, plain + 28, 4);
  fields->Port = HolePunch_GetU32(plain + 32);
  return 1;
}

// The port peers reach us on: the TCP listener's when there is one, else the configured port.
static uint32_t HolePunch_ListenPort(HolePunchStruct *holePunch) {
  uint32_t port = 0;
  // Without a manager the datagram still goes out, with port 0 in it.
  if (holePunch->Manager == nullptr) return 0;
  if (Manager_GetLocalPort(holePunch->Manager, &port) && port != 0) return port;
  Manager_GetListenPort(holePunch->Manager, &port);
  return port;
}

int HolePunch_Process(HolePunchStruct *holePunch, BaseStruct *download) {
  CORE_CHECK_HANDLE(holePunch, kHolePunchTag);
  CORE_CHECK_POINTER(download);
  if (holePunch->Active == 0 || holePunch->Socket == nullptr) return 0;
  int locked = Mutex_Lock(holePunch->Lock, kLockForever, CORE_SITE);
  CORE_ASSERT(locked, "hole punch lock failed\n");
  int result = 0;
  TrackerStruct *tracker = nullptr;
  ContentStruct *content = nullptr;
  Base_GetTracker(download, &tracker);
  Base_GetContent(download, &content);
  // These zeros stand when there is no tracker, so the test on known below also keeps the relay
  // calls from running with a null tracker.
  uint32_t known = 0, sendIp = 0;
  double last = 0;
  if (tracker != nullptr) {
    Tracker_HasTraverseServer(tracker, &known);
    Tracker_GetSendIp(tracker, &sendIp);
    Tracker_GetTraverseTime(tracker, &last);
  }
  double now = Time_GetSeconds();
  // With the interval of 60, a last datagram at 100.0 holds back a tick at 159.9 and lets one at
  // 160.0 through.
  if (known != 0 && content != nullptr && now - last >= holePunch->Interval) {
    IPv4Address relay{};
    uint32_t relayPort = 0;
    Tracker_GetTraverseServerAddress(tracker, relay.Bytes);
    Tracker_GetTraverseServerPort(tracker, &relayPort);
    HolePunchDatagramStruct fields;
    memset(&fields, 0, sizeof(fields));
    fields.Time = HolePunch_ClockWord();
    fields.Marker = kHolePunchMarker;
    Content_GetInfoHash(content, fields.InfoHash, sizeof(fields.InfoHash));
    if (sendIp != 0 && !Socket_GetLANAddress(&fields.LANAddress)) memset(fields.LANAddress.Bytes, 0, 4);
    fields.Port = HolePunch_ListenPort(holePunch);
    uint8_t datagram[kHolePunchDatagramSize];
    HolePunch_Encode(holePunch->Random, &fields, datagram);
    const uint8_t *a = relay.Bytes;
    Core_Print("Sending ping to %d.%d.%d.%d:%d\n", a[0], a[1], a[2], a[3], relayPort);
    uint32_t sent = 0;
    result = Socket_SendTo(holePunch->Socket, &relay, relayPort, datagram, kHolePunchDatagramSize, &sent) ? 1 : 0;
    // A failed send waits for the next interval too, so a dead relay is not hammered.
    Tracker_SetTraverseTime(tracker, now);
  }
  Mutex_Unlock(holePunch->Lock, CORE_SITE);
  return result;
}
