// Arbitrary datagrams against the UDT packet parser and the protocol engine. The parser must
// stay inside the datagram and turn it back to the same bytes; the engine (a listener, the
// connection it accepted and a connecting socket, each on a multiplexer without a worker
// thread, driven round by round here on a virtual clock) must take whatever its peers send
// without a crash, a sanitizer report or a leak, and shut down cleanly.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_start.h"
#include "platform/clock.h"
#include "runtime/core.h"
#include "tests/support/loopback.h"
#include "udt/packet.h"
#include "udt/udt.h"

namespace {

constexpr uint32_t kClientPort = 5000;  // the peer that connects to our listener
constexpr uint32_t kServerPort = 6000;  // the peer our connecting socket calls
constexpr int kMaxSteps = 200;
constexpr int kMaxRoundsPerStep = 16;

int64_t gNs = 0;
int64_t PreciseNs(void *) { return gNs; }
uint32_t TickMs(void *) { return static_cast<uint32_t>(gNs / 1000000); }
void SleepMs(void *, uint32_t ms) { gNs += static_cast<int64_t>(ms) * 1000000; }

struct Input {
  const uint8_t *Data;
  size_t Size;
  size_t At = 0;
  bool Empty() const { return At >= Size; }
  uint8_t Byte() { return At < Size ? Data[At++] : 0; }
  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; i++) w = (w << 8) | Byte();
    return w;
  }
  // A datagram length: two bytes, below 1600.
  size_t Length() {
    size_t high = Byte();
    return ((high << 8) | Byte()) % 1600;
  }
  std::vector<uint8_t> Bytes(size_t n) {
    if (n > Size - At) n = Size - At;
    std::vector<uint8_t> out(Data + At, Data + At + n);
    At += n;
    return out;
  }
};

void PutWord(std::vector<uint8_t> *bytes, uint32_t w) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes->push_back(static_cast<uint8_t>(w >> shift));
}

std::vector<uint8_t> Handshake(uint32_t destination, const uint32_t (&words)[7]) {
  std::vector<uint8_t> d;
  PutWord(&d, 0x80000000u);
  PutWord(&d, 0);
  PutWord(&d, 0);
  PutWord(&d, destination);
  for (uint32_t w : words) PutWord(&d, w);
  return d;
}

void SetDestination(std::vector<uint8_t> *d, int32_t id) {
  if (d->size() < 16) return;
  for (int i = 0; i < 4; i++) (*d)[12 + i] = static_cast<uint8_t>(static_cast<uint32_t>(id) >> (24 - 8 * i));
}

// The parser: the header and the whole control words turn to host order and back unchanged.
void ParseDatagram(const uint8_t *data, size_t size) {
  PacketStruct *p;
  Packet_Create(&p);
  Packet_SetPayloadSize(p, 1456);
  size_t n = size < static_cast<size_t>(16 + 1456) ? size : static_cast<size_t>(16 + 1456);
  memcpy(p->Buffer, data, n);
  if (Packet_SetReceived(p, static_cast<uint32_t>(n))) {
    int32_t type = 0, seq = 0, info = 0, id = 0;
    int length = 0;
    if (Packet_IsControl(p)) {
      Packet_GetControlType(p, &type);
      if (type < 0 || type > 0x7FFF) __builtin_trap();
    } else {
      Packet_GetSeqNo(p, &seq);
      if (seq < 0) __builtin_trap();
    }
    Packet_GetInfo(p, &info);
    Packet_GetSocketId(p, &id);
    Packet_GetPayloadLength(p, &length);
    if (length != static_cast<int>(n) - 16) __builtin_trap();
    Packet_ToNetwork(p);
    if (memcmp(p->Buffer, data, n) != 0) __builtin_trap();
  }
  Packet_Destroy(&p);
}

struct Engine {
  echandle Listener = 0, Child = 0, Caller = 0;
  int32_t ChildId = 0, CallerId = 0;

  static int32_t IdOf(echandle s) { return reinterpret_cast<UDTSocketStruct *>(s)->SocketId; }

  void Rounds(echandle s, int count, const std::vector<uint8_t> *datagram, uint32_t fromPort) {
    if (s == 0) return;
    for (int i = 0; i < count; i++) {
      const bool last = i == count - 1;
      const uint8_t *bytes = last && datagram != nullptr ? datagram->data() : nullptr;
      uint32_t size = last && datagram != nullptr ? static_cast<uint32_t>(datagram->size()) : 0;
      UDTSocket_RunDetachedRound(s, bytes, size, &kLoopback, fromPort);
    }
  }

  void Start(Input *in) {
    UDTSocket_Create(&Listener);
    UDTSocket_Open(Listener, 0);
    UDTSocket_BindDetached(Listener, nullptr, 0);
    UDTSocket_Listen(Listener);
    UDTSocket_SetBlocking(Listener, 0);
    // A request from the client peer, with its ISN and flow window from the input.
    uint32_t isn = in->Word(), window = in->Word();
    std::vector<uint8_t> request = Handshake(0, {4, 1, isn, 1500, window, 1, 777});
    Rounds(Listener, 1, &request, kClientPort);
    UDTSocket_Accept(Listener, &Child);
    if (Child != 0) {
      UDTSocket_SetBlocking(Child, 0);
      ChildId = IdOf(Child);
    }
    UDTSocket_Create(&Caller);
    UDTSocket_Open(Caller, 0);
    UDTSocket_SetBlocking(Caller, 0);
    UDTSocket_BindDetached(Caller, nullptr, 0);
    UDTSocket_Connect(Caller, &kLoopback, kServerPort);
    CallerId = IdOf(Caller);
    Rounds(Caller, 1, nullptr, kServerPort);  // registers it and "sends" the request
  }

  void Step(Input *in) {
    uint8_t op = in->Byte();
    switch (op % 7) {
      case 0: {  // anything to the listener's port, from the client or from a stranger's port
        std::vector<uint8_t> d = in->Bytes(in->Length());
        Rounds(Listener, 1, &d, (op & 0x80) != 0 ? kClientPort + 1 : kClientPort);
        break;
      }
      case 1: {  // anything to the accepted connection
        std::vector<uint8_t> d = in->Bytes(in->Length());
        SetDestination(&d, ChildId);
        Rounds(Listener, 1, &d, kClientPort);
        break;
      }
      case 2: {  // an answer to the connecting socket, with our ISN unless told otherwise
        uint32_t isn = reinterpret_cast<UDTSocketStruct *>(Caller)->ISN;
        if ((op & 0x80) != 0) isn = in->Word();
        uint32_t mss = in->Word(), window = in->Word(), type = (op & 0x40) != 0 ? in->Word() : 0xFFFFFFFFu;
        std::vector<uint8_t> d = Handshake(static_cast<uint32_t>(CallerId), {4, 1, isn, mss, window, type, in->Word()});
        std::vector<uint8_t> extra = in->Bytes(in->Byte() % 32);
        d.insert(d.end(), extra.begin(), extra.end());
        Rounds(Caller, 1, &d, kServerPort);
        break;
      }
      case 3: {  // anything to the connecting or connected caller
        std::vector<uint8_t> d = in->Bytes(in->Length());
        SetDestination(&d, CallerId);
        Rounds(Caller, 1, &d, kServerPort);
        break;
      }
      case 4: {  // time passes: timers fire
        gNs += static_cast<int64_t>(in->Byte()) * ((op & 0x80) != 0 ? 100000000 : 1000000);
        Rounds(Listener, kMaxRoundsPerStep, nullptr, 0);
        Rounds(Caller, kMaxRoundsPerStep, nullptr, 0);
        break;
      }
      case 5: {  // the application writes and reads
        uint8_t buffer[4096];
        uint32_t n = 0, length = in->Byte() * 16u + 1;
        memset(buffer, op, sizeof(buffer));
        if (Child != 0) {
          UDTSocket_Write(Child, buffer, length, &n);
          UDTSocket_Read(Child, buffer, sizeof(buffer), &n);
        }
        UDTSocket_Write(Caller, buffer, length, &n);
        UDTSocket_Read(Caller, buffer, sizeof(buffer), &n);
        break;
      }
      default: {  // a datagram arrives a little later than the last one
        gNs += 1000 + in->Byte() * 1000;
        break;
      }
    }
  }

  void Stop() {
    if (Child != 0) UDTSocket_Destroy(&Child);
    UDTSocket_Destroy(&Caller);
    UDTSocket_Destroy(&Listener);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // As the tests start the runtime; log lines (refused handshakes) go nowhere.
  Fuzz_StartQuietRuntime();
  static const PlatformClockHook hook = {TickMs, PreciseNs, SleepMs, nullptr};
  Platform_SetClockHook(&hook);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 16)) return 0;
  ParseDatagram(data, size);

  gNs = 1000LL * 1000000000LL;  // the same start for every input
  UDTSocket_Init();
  Input in{data, size};
  Engine engine;
  engine.Start(&in);
  for (int step = 0; step < kMaxSteps && !in.Empty(); step++) engine.Step(&in);
  engine.Stop();
  UDTSocket_Remove();
  return 0;
}
