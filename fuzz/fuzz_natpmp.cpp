// Fuzzes the NAT-PMP client's answer checks: the input is one datagram, taken as the answer to an
// address request and to UDP and TCP mapping requests, from the gateway and from elsewhere.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_start.h"
#include "net/natpmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static NatPmpStruct *natpmp = [] {
    Fuzz_StartQuietRuntime();
    NatPmpStruct *n = nullptr;
    NatPmp_Create(&n);
    const IPv4Address gateway = {{192, 168, 1, 1}};
    NatPmp_SetGateway(n, &gateway);
    return n;
  }();
  const IPv4Address gateway = {{192, 168, 1, 1}};
  const IPv4Address other = {{192, 168, 1, 9}};
  uint32_t length = size > 600 ? 600 : static_cast<uint32_t>(size);
  uint32_t privatePort = size >= 10 ? static_cast<uint32_t>((data[8] << 8) | data[9]) : 6881;
  for (uint32_t opcode = 0; opcode <= 2; opcode++) {
    int taken = NatPmp_TakeAnswer(natpmp, data, length, &gateway, kNatPmpPort, opcode, privatePort);
    if (taken < -1 || taken > 1) __builtin_trap();
    // A grant is only ever the exact answer: size, version, opcode, result 0.
    if (taken == 1 && (data[0] != 0 || data[1] != 128 + opcode || data[2] != 0 || data[3] != 0 ||
                       length != (opcode == 0 ? 12u : 16u))) {
      __builtin_trap();
    }
    if (NatPmp_TakeAnswer(natpmp, data, length, &other, kNatPmpPort, opcode, privatePort) != -1) __builtin_trap();
    if (NatPmp_TakeAnswer(natpmp, data, length, &gateway, kNatPmpPort + 1, opcode, privatePort) != -1) __builtin_trap();
  }
  return 0;
}
