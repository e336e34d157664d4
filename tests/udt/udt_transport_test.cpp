// One connection's whole life through the transport table, the same code for both rows: the
// "UDT" row must open, bind, listen, accept, connect, read, write, wait and close as the
// "Normal" row does. The one planned difference: a UDT wait that times out fails with 10035,
// where the socket layer's succeeds with no socket ready.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "net/sockets.h"
#include "net/transport.h"
#include "runtime/core.h"
#include "tests/support/loopback.h"
#include "udt/udt.h"

namespace {


struct TransportRows : testing::TestWithParam<uint32_t> {
  void SetUp() override {
    Socket_Init();
    UDTSocket_Init();
  }
  void TearDown() override { UDTSocket_Remove(); }
};

// Reads until the wanted bytes arrived or a few seconds passed (a read may move 0 bytes).
bool ReadExactly(const TransportRowStruct *row, echandle socket, uint8_t *buffer, uint32_t length) {
  uint32_t done = 0;
  for (int pass = 0; pass < 2000 && done < length; pass++) {
    uint32_t read = 0;
    if (!row->Read(socket, buffer + done, length - done, &read)) return false;
    done += read;
    if (read == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done == length;
}

TEST_P(TransportRows, ConnectionLifeIsTheSameThroughEitherRow) {
  const uint32_t type = GetParam();
  const uint32_t protocol = type == kTransportNormal ? kSocketTCP : 0;
  const TransportRowStruct *row = nullptr;
  ASSERT_EQ(Transport_GetRow(type, &row), 1);

  echandle listener = 0, client = 0, server = 0, readers = 0;
  ASSERT_EQ(row->Create(&listener), 1);
  ASSERT_EQ(row->Create(&client), 1);
  ASSERT_EQ(row->Open(listener, protocol), 1);
  EXPECT_EQ(row->IsOpen(listener), 1);
  ASSERT_EQ(row->Bind(listener, &kLoopback, 0), 1);
  ASSERT_EQ(row->Listen(listener), 1);
  IPv4Address local;
  uint32_t port = 0;
  ASSERT_EQ(row->GetLocalAddress(listener, &local, &port), 1);
  ASSERT_NE(port, 0u);

  ASSERT_EQ(row->Open(client, protocol), 1);
  ASSERT_EQ(row->Connect(client, &kLoopback, port), 1) << row->GetLastErrorText(client);
  ASSERT_EQ(row->Accept(listener, &server), 1);
  ASSERT_NE(server, 0u);
  EXPECT_EQ(row->IsIncoming(server), 1);
  EXPECT_EQ(row->IsIncoming(client), 0);
  IPv4Address peer;
  uint32_t peerPort = 0;
  ASSERT_EQ(row->GetPeerAddress(server, &peer, &peerPort), 1);
  EXPECT_EQ(memcmp(peer.Bytes, kLoopback.Bytes, 4), 0);

  // Nothing to read yet: a wait on the server times out empty.
  ASSERT_EQ(row->SelectCreate(&readers), 1);
  ASSERT_EQ(row->SelectAdd(readers, server), 1);
  uint32_t ready = 99;
  int32_t cancel = 0;
  if (type == kTransportNormal) {
    EXPECT_EQ(row->Wait(readers, 0, 0, &cancel, 50, &ready), 1);
  } else {
    EXPECT_EQ(row->Wait(readers, 0, 0, &cancel, 50, &ready), 0);
    EXPECT_EQ(row->GetLastError(0), kWsaWouldBlock);
  }
  EXPECT_EQ(ready, 0u);

  // Data both ways; the reader's wait wakes for it.
  const char message[] = "piece 17 of 42";
  uint32_t written = 0;
  ASSERT_EQ(row->Write(client, reinterpret_cast<const uint8_t *>(message), sizeof(message), &written), 1);
  EXPECT_EQ(written, sizeof(message));
  row->SelectClear(readers);
  row->SelectAdd(readers, server);
  EXPECT_EQ(row->Wait(readers, 0, 0, &cancel, 3000, &ready), 1);
  EXPECT_EQ(ready, 1u);
  EXPECT_EQ(row->SelectIsSet(readers, server), 1);
  uint8_t got[sizeof(message)] = {};
  ASSERT_TRUE(ReadExactly(row, server, got, sizeof(message)));
  EXPECT_STREQ(reinterpret_cast<const char *>(got), message);
  ASSERT_EQ(row->Write(server, got, 5, &written), 1);
  uint8_t back[5] = {};
  ASSERT_TRUE(ReadExactly(row, client, back, sizeof(back)));
  EXPECT_EQ(memcmp(back, "piece", 5), 0);

  uint64_t received = 0, sent = 0;
  ASSERT_EQ(row->GetTotals(server, &received, &sent), 1);
  EXPECT_EQ(received, sizeof(message));
  EXPECT_EQ(sent, 5u);

  row->SelectDestroy(&readers);
  EXPECT_EQ(row->Close(client), 1);
  EXPECT_EQ(row->IsOpen(client), 0);
  row->Destroy(&server);
  row->Destroy(&client);
  row->Destroy(&listener);
  EXPECT_EQ(listener, 0u);
  EXPECT_EQ(client, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothRows, TransportRows, testing::Values(kTransportNormal, kTransportUDT),
                         [](const testing::TestParamInfo<uint32_t> &info) {
                           return std::string(TransportTypeNames[Transport_RowIndex(info.param)]);
                         });

}  // namespace
