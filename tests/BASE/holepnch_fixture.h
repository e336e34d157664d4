// The hole-punching tests' fixture: a record with its socket and datagram ends on loopback.
#pragma once
#include "BASE/holepnch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/random.h"
#include "tests/support/support.h"

struct UdpEnd {
  explicit UdpEnd(uint8_t last) {
    Socket_Create(&Socket);
    Socket_Open(Socket, kSocketUDP);
    IPv4Address bind = {{127, 0, 0, last}};
    EXPECT_EQ(Socket_Bind(Socket, &bind, 0), 1);
    Socket_SetBlocking(Socket, 0);
    Socket_GetLocalAddress(Socket, &Address, &Port);
  }
  ~UdpEnd() {
    Socket_Close(Socket);
    Socket_Destroy(&Socket);
  }
  // One datagram, waiting at most about a second; empty when none came.
  std::vector<uint8_t> Receive(IPv4Address *from = nullptr, uint32_t *fromPort = nullptr) {
    uint8_t buffer[1500];
    for (int i = 0; i < 1000; ++i) {
      IPv4Address source{};
      uint32_t sourcePort = 0, got = 0;
      if (Socket_ReadIP(Socket, &source, &sourcePort, buffer, sizeof(buffer), &got) && got > 0) {
        if (from != nullptr) *from = source;
        if (fromPort != nullptr) *fromPort = sourcePort;
        return std::vector<uint8_t>(buffer, buffer + got);
      }
      usleep(1000);
    }
    return {};
  }
  SocketStruct *Socket = nullptr;
  IPv4Address Address{};
  uint32_t Port = 0;
};

inline uint32_t U32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

class HolePunchTest : public testing::Test {
 protected:
  void SetUp() override {
    HolePunch_Create(&Punch);
    for (int i = 0; i < 20; ++i) Hash[i] = static_cast<uint8_t>(0xA0 + i);
    Relay.Known = 1;
    Relay.Address = RelayEnd.Address;
    Relay.Port = RelayEnd.Port;
    Relay.SendIp = 0;
    Relay.ListenPort = 6881;
  }
  void TearDown() override { HolePunch_Destroy(&Punch); }
  VirtualClock Clock{500000};
  LogCapture Log;
  HolePunchStruct *Punch = nullptr;
  UdpEnd RelayEnd{4};
  UdpEnd Sender{2};
  HolePunchRelayStruct Relay{};
  uint8_t Hash[20];
};
