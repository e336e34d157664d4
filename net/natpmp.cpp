// NAT-PMP client: one request/answer exchange at a time with the gateway over UDP, three
// attempts of 500 ms each. A gateway's refusal (a non-zero result code) is logged like a grant
// but never counts as one, so no caller takes a refused mapping's port 0 for a granted port.
#include "net/natpmp.h"

#include <cstring>

// Builds NAT-PMP requests in the client's Packet buffer, sends them to the gateway and leaves the
// accepted answer in the same buffer for the caller to read. The public calls go through Exchange,
// which owns the socket's opening, retries and closing, and which hands each datagram to
// NatPmp_TakeAnswer for judgement. NatPmp_Reset clears the gateway address, so NatPmp_SetGateway
// must come after it and before a request. Packet is shared by request and answer, so one client
// can run only one exchange at a time.
static const char kNatPmpClassCheck[] = "natpmp.c";

constexpr uint8_t kOpExternalAddress = 0;
constexpr uint8_t kOpMapUDP = 1;
constexpr uint8_t kOpMapTCP = 2;
// An answer carries the request's opcode plus this value: a TCP mapping (2) is answered with 130.
constexpr uint8_t kOpResponse = 128;
constexpr uint32_t kAddressRequestSize = 2;
// Version, opcode, two unused bytes, two ports of 2 bytes and a lifetime of 4. It is also the
// largest request, so it sizes Exchange's copy.
constexpr uint32_t kMapRequestSize = 12;
constexpr uint32_t kAddressAnswerSize = 12;
// 8 bytes of header (version, opcode, result, epoch), two ports of 2 bytes and a lifetime of 4.
constexpr uint32_t kMapAnswerSize = 16;
constexpr uint32_t kAbortStepMs = 50;

// The protocol's numbers are big-endian: bytes 14 E7 (hexadecimal) give 5351.
static uint16_t Read16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
static uint32_t Read32(const uint8_t *p) {
  // The casts come before the shifts because a first byte of 0x80 or more would overflow a signed
  // int when moved up by 24.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
// Only the low 16 bits are written: 70000 goes out as 4464.
static void Write16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
static void Write32(uint8_t *p, uint32_t v) {
  Write16(p, v >> 16);
  Write16(p + 2, v);
}

int NatPmp_Create(NatPmpStruct **natpmp) {
  CORE_CHECK_POINTER(natpmp);
  NatPmpStruct *n = MEMORY_NEW(NatPmpStruct);
  n->ClassCheck = kNatPmpClassCheck;
  Socket_Create(&n->Socket);
  SocketSet_Create(&n->Set);
  // Needs both ClassCheck and Socket in place: Reset checks the first and asks whether the second
  // is open.
  NatPmp_Reset(n);
  *natpmp = n;
  return 1;
}

int NatPmp_Destroy(NatPmpStruct **natpmp) {
  CORE_CHECK_POINTER(natpmp);
  NatPmpStruct *n = *natpmp;
  CORE_CHECK_HANDLE(n, kNatPmpClassCheck);
  // Closes a socket that is still open before it is destroyed.
  NatPmp_Reset(n);
  SocketSet_Destroy(&n->Set);
  Socket_Destroy(&n->Socket);
  MEMORY_DELETE(n);
  *natpmp = nullptr;
  return 1;
}

int NatPmp_Reset(NatPmpStruct *natpmp) {
  CORE_CHECK_HANDLE(natpmp, kNatPmpClassCheck);
  NatPmpStruct *n = natpmp;
  n->Attempts = 3;
  n->WaitMs = 500;
  memset(n->Packet, 0, sizeof(n->Packet));
  n->ReceivedLength = 0;
  memset(&n->ExternalAddress, 0, sizeof(n->ExternalAddress));
  n->BindAddress = IPv4Address{{0, 0, 0, 2}};
  n->BindPort = 0;
  memset(&n->GatewayAddress, 0, sizeof(n->GatewayAddress));
  n->GatewayPort = kNatPmpPort;
  if (Socket_IsOpen(n->Socket)) Socket_Close(n->Socket);
  return 1;
}

int NatPmp_SetGateway(NatPmpStruct *natpmp, const IPv4Address *address) {
  CORE_CHECK_HANDLE(natpmp, kNatPmpClassCheck);
  CORE_CHECK_POINTER(address);
  natpmp->GatewayAddress = *address;
  return 1;
}

// The event is only borrowed and must outlive its use here.
int NatPmp_SetAbortEvent(NatPmpStruct *natpmp, EventStruct *event) {
  CORE_CHECK_HANDLE(natpmp, kNatPmpClassCheck);
  natpmp->Abort = event;
  return 1;
}

// Holds the address from the last successful NatPmp_GetExternalAddress; a failed request leaves it
// alone, and Reset returns it to 0.0.0.0.
int NatPmp_GetLastExternalAddress(NatPmpStruct *natpmp, IPv4Address *address) {
  CORE_CHECK_HANDLE(natpmp, kNatPmpClassCheck);
  CORE_CHECK_POINTER(address);
  *address = natpmp->ExternalAddress;
  return 1;
}

int NatPmp_TakeAnswer(NatPmpStruct *natpmp, const uint8_t *data, uint32_t length, const IPv4Address *from,
                      uint32_t fromPort, uint32_t opcode, uint32_t privatePort) {
  CORE_CHECK_HANDLE(natpmp, kNatPmpClassCheck);
  CORE_CHECK_POINTER(from);
  if (length > 0) CORE_CHECK_POINTER(data);
  NatPmpStruct *n = natpmp;
  if (length > sizeof(n->Packet)) length = sizeof(n->Packet);
  // Exchange receives straight into Packet and passes it as data; clearing it then would wipe the
  // answer about to be checked.
  if (data != n->Packet) {
    memset(n->Packet, 0, sizeof(n->Packet));
    if (length > 0) memcpy(n->Packet, data, length);
  }
  n->ReceivedLength = length;
  uint32_t expected = opcode == kOpExternalAddress ? kAddressAnswerSize : kMapAnswerSize;
  const uint8_t *p = n->Packet;
  // The first test is the sender, so a stranger's datagram is dropped whatever it contains.
  if (!Socket_IPEqual(from, &n->GatewayAddress) || fromPort != n->GatewayPort) {
    Core_Print("     Rejected - not from gateway\n");
    return -1;
  }
  // The size must match exactly, so the fixed offsets read below lie within received bytes.
  if (length != expected) {
    Core_Print("     Rejected - invalid size (expected %d)\n", expected);
    return -1;
  }
  if (p[1] < kOpResponse) {
    Core_Print("     Rejected - not a response\n");
    return -1;
  }
  if (p[0] != 0 || p[1] != kOpResponse + opcode) {
    Core_Print("     Rejected - version %d opcode %d does not answer opcode %d\n", p[0], p[1], opcode);
    return -1;
  }
  // Tells this mapping's answer from a late one to a request for another private port.
  if (opcode != kOpExternalAddress && Read16(p + 8) != privatePort) {
    Core_Print("     Rejected - private port %d is not %d\n", Read16(p + 8), privatePort);
    return -1;
  }
  Core_Print("Version:       %d\n", p[0]);
  Core_Print("Opcode:        %d\n", p[1]);
  Core_Print("Result:        %d\n", Read16(p + 2));
  Core_Print("Epoch:         %d\n", Read32(p + 4));
  if (opcode == kOpExternalAddress) {
    Core_Print("IP:            %ipv4\n", p + 8);
  } else {
    Core_Print("Private Port:  %d\n", Read16(p + 8));
    Core_Print("Public Port:   %d\n", Read16(p + 10));
    Core_Print("Lifetime:      %d\n", Read32(p + 12));
  }
  // Checked last, so only a well-formed answer to this very request can end the exchange as a
  // refusal.
  if (Read16(p + 2) != 0) {
    Core_Print("Gateway refused the request (result %d)\n", Read16(p + 2));
    return 0;
  }
  return 1;
}

// One exchange: the request is in Packet (size bytes). 1 with an accepted answer in Packet.
static int Exchange(NatPmpStruct *n, uint32_t size, uint8_t opcode, uint32_t privatePort) {
  // Received datagrams overwrite Packet, so later attempts send from this copy.
  uint8_t request[kMapRequestSize];
  memcpy(request, n->Packet, size);
  if (!Socket_IsOpen(n->Socket) && !Socket_Open(n->Socket, kSocketUDP)) {
    Core_Print("Unable to open socket for discovery (%s)\n", Socket_GetLastErrorText(n->Socket));
    return 0;
  }
  // Non-blocking, so that reading never waits and the loop below alone decides how long an attempt
  // lasts.
  if (!Socket_SetBlocking(n->Socket, 0) || !Socket_Bind(n->Socket, &n->BindAddress, n->BindPort)) {
    Core_Print("Unable to open bind (%ipv4:%d) for test (%s)\n", &n->BindAddress, n->BindPort,
               Socket_GetLastErrorText(n->Socket));
    Socket_Close(n->Socket);
    return 0;
  }
  Core_Print("Binding on %ipv4:%d\n", &n->BindAddress, n->BindPort);
  for (int attempt = 1; attempt <= n->Attempts; attempt++) {
    Core_Print("   Sending request (%d of %d) to %ipv4:%d\n", attempt, n->Attempts, &n->GatewayAddress,
               n->GatewayPort);
    uint32_t sent = 0;
    if (!Socket_SendTo(n->Socket, &n->GatewayAddress, n->GatewayPort, request, size, &sent)) {
      Core_Print("Unable to write to gateway (%ipv4:%d) for test (%s)\n", &n->GatewayAddress, n->GatewayPort,
                 Socket_GetLastErrorText(n->Socket));
      Socket_Close(n->Socket);
      return 0;
    }
    // Taken once per attempt, so dropped datagrams cannot stretch its time.
    double start = Time_GetSeconds();
    for (;;) {
      double left = n->WaitMs / 1000.0 - (Time_GetSeconds() - start);
      if (left <= 0) break;
      int signalled = 0;
      // A zero time-out only looks at the event; a failing look also ends the exchange.
      if (n->Abort != nullptr && (!Event_Wait(n->Abort, &signalled, 0, CORE_SITE) || signalled)) {
        Core_Print("Exchange with the gateway aborted\n");
        Socket_Close(n->Socket);
        return 0;
      }
      // In short steps, so an abort is seen at once.
      uint32_t waitMs = static_cast<uint32_t>(left * 1000.0) + 1;
      // The 1 added above rounds up, so 0.3 ms left still waits 1 ms instead of spinning. With an
      // abort event the wait is cut to 50 ms.
      if (n->Abort != nullptr && waitMs > kAbortStepMs) waitMs = kAbortStepMs;
      // Socket_Wait reduces the set to its ready members, so it is refilled for each round.
      SocketSet_Clear(n->Set);
      SocketSet_Add(n->Set, n->Socket);
      uint32_t ready = 0;
      if (!Socket_Wait(n->Set, nullptr, nullptr, nullptr, waitMs, &ready)) {
        Core_Print("Unable to wait for response from gateway\n");
        Socket_Close(n->Socket);
        return 0;
      }
      if (ready == 0) continue;
      IPv4Address from;
      uint32_t fromPort = 0;
      n->ReceivedLength = 0;
      memset(n->Packet, 0, sizeof(n->Packet));
      // A datagram too long for the packet fails the read; it is dropped like any other bad one.
      if (!Socket_ReadIP(n->Socket, &from, &fromPort, n->Packet, sizeof(n->Packet), &n->ReceivedLength) ||
          n->ReceivedLength == 0) {
        continue;
      }
      Core_Print("   Received from %ipv4:%d (%d)\n", &from, fromPort, n->ReceivedLength);
      int taken = NatPmp_TakeAnswer(n, n->Packet, n->ReceivedLength, &from, fromPort, opcode, privatePort);
      if (taken < 0) continue;
      // The answer stays in Packet after the close; callers read their fields from there.
      Socket_Close(n->Socket);
      if (taken == 0) return 0;
      return 1;
    }
  }
  // Reached when no attempt brought an accepted answer, with the defaults after about 3 x 500 ms.
  Socket_Close(n->Socket);
  return 0;
}

int NatPmp_GetExternalAddress(NatPmpStruct *natpmp) {
  CORE_CHECK_HANDLE(natpmp, kNatPmpClassCheck);
  memset(natpmp->Packet, 0, sizeof(natpmp->Packet));
  natpmp->Packet[0] = 0;
  natpmp->Packet[1] = kOpExternalAddress;
  if (!Exchange(natpmp, kAddressRequestSize, kOpExternalAddress, 0)) return 0;
  // The address follows the 8 header bytes.
  memcpy(natpmp->ExternalAddress.Bytes, natpmp->Packet + 8, 4);
  return 1;
}

// The public port is a wish and the gateway may grant another. The granted values are written only
// after an accepted answer.
static int MapOne(NatPmpStruct *n, uint8_t opcode, uint32_t publicPort, uint32_t privatePort, uint32_t lifetime,
                  uint32_t *grantedPort, uint32_t *grantedLifetime) {
  memset(n->Packet, 0, sizeof(n->Packet));
  n->Packet[1] = opcode;
  Write16(n->Packet + 4, privatePort);
  Write16(n->Packet + 6, publicPort);
  Write32(n->Packet + 8, lifetime);
  // Masked to the 16 bits that Write16 sent, so that the port echoed in the answer can match.
  if (!Exchange(n, kMapRequestSize, opcode, privatePort & 0xFFFF)) return 0;
  *grantedPort = Read16(n->Packet + 10);
  *grantedLifetime = Read32(n->Packet + 12);
  return 1;
}

int NatPmp_MapPorts(NatPmpStruct *natpmp, uint32_t protocols, uint32_t publicPort, uint32_t privatePort,
                    uint32_t lifetime, uint32_t *grantedPort, uint32_t *grantedLifetime) {
  CORE_CHECK_HANDLE(natpmp, kNatPmpClassCheck);
  CORE_CHECK_POINTER(grantedPort);
  CORE_CHECK_POINTER(grantedLifetime);
  *grantedPort = 0;
  *grantedLifetime = 0;
  if ((protocols & kNatPmpTCP) && (protocols & kNatPmpUDP)) {
    uint32_t port = 0;
    uint32_t life = 0;
    if (!MapOne(natpmp, kOpMapTCP, publicPort, privatePort, lifetime, &port, &life)) return 0;
    // If 6000 was asked for and TCP got 6001, UDP asks for 6001 with TCP's lifetime. The caller
    // receives the values of the UDP answer.
    return MapOne(natpmp, kOpMapUDP, port, privatePort, life, grantedPort, grantedLifetime);
  }
  uint8_t opcode = protocols == kNatPmpTCP ? kOpMapTCP : kOpMapUDP;
  return MapOne(natpmp, opcode, publicPort, privatePort, lifetime, grantedPort, grantedLifetime);
}

// For both protocols the UDP request goes out only after the gateway accepted the TCP one.
int NatPmp_UnmapPorts(NatPmpStruct *natpmp, uint32_t protocols, uint32_t publicPort, uint32_t privatePort) {
  CORE_CHECK_HANDLE(natpmp, kNatPmpClassCheck);
  uint32_t port = 0;
  uint32_t life = 0;
  if ((protocols & kNatPmpTCP) && (protocols & kNatPmpUDP)) {
    if (!MapOne(natpmp, kOpMapTCP, publicPort, privatePort, 0, &port, &life)) return 0;
    return MapOne(natpmp, kOpMapUDP, publicPort, privatePort, 0, &port, &life);
  }
  uint8_t opcode = protocols == kNatPmpTCP ? kOpMapTCP : kOpMapUDP;
  return MapOne(natpmp, opcode, publicPort, privatePort, 0, &port, &life);
}
