// The peer wire below the connection: the transport handle over both rows on loopback, buffered
// I/O (growth, flush, consume, RC4 on the fly) and the message stream's framing and limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BASE/alert.h"
#include "BASE/bufferio.h"
#include "BASE/stream.h"
#include "BASE/trnsport.h"
#include "runtime/rc4.h"
#include "tests/BASE/wire_fixture.h"
#include "tests/support/support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes Hex(const char *text) {
  Bytes out;
  // Spaces are skipped between pairs, and the loop stops when fewer than two characters remain, so
  // a lone last digit is dropped. "0D 06" gives the bytes 13 and 6.
  for (const char *p = text; p[0] && p[1];) {
    if (*p == ' ') {
      p++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// ---- transport handle -----------------------------------------------------------------------

struct TransportRows : testing::TestWithParam<uint32_t> {
  void SetUp() override { Transport_Init(); }
  void TearDown() override { Transport_Exit(); }
};

// Zero bytes from a non-blocking read means nothing has arrived yet, so it sleeps a millisecond
// and tries again. After 3000 passes it gives up, which bounds the wait at roughly three seconds
// or somewhat more; a failed read ends it at once.
bool ReadAll(TransportStruct *transport, uint8_t *buffer, uint32_t length) {
  uint32_t done = 0;
  for (int pass = 0; pass < 3000 && done < length; pass++) {
    uint32_t read = 0;
    if (!Transport_Read(transport, buffer + done, length - done, &read)) return false;
    done += read;
    if (read == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done == length;
}

TEST_P(TransportRows, ConnectAcceptAndMoveBytesThroughEitherRow) {
  TransportStruct *client = nullptr, *server = nullptr;
  ASSERT_TRUE(MakeLoopbackPair(GetParam(), &client, &server));
  uint32_t type = 0;
  Transport_GetType(server, &type);
  EXPECT_EQ(type, GetParam());
  EXPECT_EQ(Transport_IsIncoming(server), 1);
  EXPECT_EQ(Transport_IsIncoming(client), 0);
  char name[8];
  Transport_GetTypeName(client, name, sizeof(name));
  EXPECT_STREQ(name, GetParam() == kTransportNormal ? "Normal" : "UDT");
  uint32_t protocol = 0;
  EXPECT_EQ(Transport_GetProtocol(client, &protocol), 1);
  EXPECT_EQ(protocol, 1u);
  echandle udt = 0;
  EXPECT_EQ(Transport_GetUDTSocket(client, &udt), GetParam() == kTransportUDT ? 1 : 0);
  if (GetParam() == kTransportNormal) {
    // Peer-wire requests are small writes: both ends of a TCP connection send them at once.
    for (TransportStruct *end : {client, server}) {
      int32_t noDelay = 0;
      ASSERT_EQ(Socket_GetOption(reinterpret_cast<SocketStruct *>(end->Socket), 6, 1, &noDelay), 1);
      EXPECT_NE(noDelay, 0) << (end == client ? "connected" : "accepted");
    }
  }

  const char message[] = "through the transport handle";
  uint32_t written = 0;
  // sizeof counts the closing zero, so the terminator travels too and the received bytes compare
  // as a C string.
  ASSERT_EQ(Transport_Write(client, reinterpret_cast<const uint8_t *>(message), sizeof(message), &written), 1);
  EXPECT_EQ(written, sizeof(message));
  char got[sizeof(message)] = {};
  ASSERT_TRUE(ReadAll(server, reinterpret_cast<uint8_t *>(got), sizeof(got)));
  EXPECT_STREQ(got, message);
  char remote[32];
  EXPECT_EQ(Transport_GetRemoteAddressString(server, remote, sizeof(remote)), 1);
  // rfind from position 0 can match just at the start, making this a prefix test. The port is left
  // out because the system chose it.
  EXPECT_EQ(std::string(remote).rfind("127.0.0.1:", 0), 0u) << remote;

  // Same type keeps the socket; the other type makes a new one.
  echandle before = client->Socket;
  Transport_SetType(client, GetParam());
  EXPECT_EQ(client->Socket, before);
  // The switch costs the connection: the client gets a new socket, but one that is not open.
  Transport_SetType(client, GetParam() == kTransportNormal ? kTransportUDT : kTransportNormal);
  EXPECT_NE(client->Socket, 0u);
  EXPECT_EQ(Transport_IsOpen(client), 0);
  Transport_Close(server);
  EXPECT_EQ(Transport_IsOpen(server), 0);
  Transport_Destroy(&client);
  Transport_Destroy(&server);
  EXPECT_EQ(client, nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothRows, TransportRows, testing::Values(kTransportNormal, kTransportUDT),
                         [](const testing::TestParamInfo<uint32_t> &info) {
                           // Gives each run a readable suffix, Normal or UDT, in place of an
                           // index.
                           return std::string(info.param == kTransportNormal ? "Normal" : "UDT");
                         });

TEST(Transport, AdoptedSocketsAndSelectSets) {
  Transport_Init();
  TransportStruct *transport = nullptr;
  Transport_Create(&transport);
  EXPECT_EQ(Transport_IsOpen(transport), 0);  // no socket yet: refused, not handed to a row
  LogCapture log;
  uint32_t written = 0;
  EXPECT_EQ(Transport_Write(transport, reinterpret_cast<const uint8_t *>("x"), 1, &written), 0);
  SocketStruct *socket = nullptr;
  Socket_Create(&socket);
  Transport_SetType(transport, kTransportUDT);
  EXPECT_EQ(Transport_AttachSocket(transport, socket), 0);  // UDT transports adopt nothing
  Transport_SetType(transport, kTransportNormal);
  EXPECT_EQ(Transport_AttachSocket(transport, socket), 1);
  EXPECT_EQ(transport->Socket, reinterpret_cast<echandle>(socket));
  // Detaching before the destroy gives the socket back, so the test owns it again and has to
  // destroy it itself below.
  Transport_Detach(transport);
  Transport_Destroy(&transport);
  EXPECT_EQ(socket->ClassCheck != nullptr, true);  // the adopted socket is still alive
  Socket_Destroy(&socket);

  TransportSelectStruct *set = nullptr;
  TransportSelect_Open(&set);
  TransportSelect_SetType(set, kTransportNormal);
  uint32_t capacity = 0;
  TransportSelect_GetMaxSize(set, &capacity);
  EXPECT_EQ(capacity, 64u);
  // The limit belongs to the type, not to the set: the same set goes from 64 to 100 when its type
  // changes.
  TransportSelect_SetType(set, kTransportUDT);
  TransportSelect_GetMaxSize(set, &capacity);
  EXPECT_EQ(capacity, 100u);
  TransportSelect_Close(&set);
  Transport_Exit();
}

// Each block runs in a child process that must exit with code 1 and print the message on stderr.
// Whatever it initialises dies with it, so there is no cleanup and the parent's state is
// untouched.
TEST(TransportDeathTest, MismatchesAreFatal) {
  EXPECT_EXIT(
      {
        TransportStruct *transport = nullptr;
        Transport_Create(&transport);
        Transport_SetType(transport, 3);
      },
      testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
  EXPECT_EXIT(
      {
        Transport_Init();
        TransportStruct *transport = nullptr;
        Transport_Create(&transport);
        Transport_SetType(transport, kTransportUDT);
        uint32_t sent = 0;
        Transport_SendTo(transport, nullptr, 0, nullptr, 0, &sent);
      },
      testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
  // The set is of the normal type and the transport is UDT; adding it ends the process instead of
  // returning a failure.
  EXPECT_EXIT(
      {
        Transport_Init();
        TransportStruct *transport = nullptr;
        TransportSelectStruct *set = nullptr;
        Transport_Create(&transport);
        Transport_SetType(transport, kTransportUDT);
        TransportSelect_Open(&set);
        TransportSelect_SetType(set, kTransportNormal);
        TransportSelect_Add(set, transport);
      },
      testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
}

// ---- buffered I/O -----------------------------------------------------------------------------

struct Pipes : testing::Test {
  // As a member, the row is registered before SetUp makes the pair, and it is restored after
  // TearDown has destroyed both transports. Moving it into SetUp as a local would pull the pipe
  // functions away too early.
  PipeRow Row;
  TransportStruct *A = nullptr, *B = nullptr;
  void SetUp() override { Row.MakePair(&A, &B); }
  void TearDown() override {
    Transport_Destroy(&A);
    Transport_Destroy(&B);
  }
};

TEST_F(Pipes, BufferGrowsInStepsUpToItsCeiling) {
  BufferIOStruct *buffer = nullptr;
  BufferIO_Open(&buffer);
  // With no room the pipe still reports success and takes 0 bytes, so the appended data has to
  // stay in the buffer.
  PipeRow::End(A)->WriteRoom = 0;  // the transport takes nothing
  Bytes bytes(30000, 0x5A);
  ASSERT_EQ(BufferIO_Append(buffer, A, bytes.data(), 30000), 1);
  int32_t capacity = 0, used = 0;
  BufferIO_GetCapacity(buffer, &capacity);
  EXPECT_EQ(capacity, 32768);
  // Beyond the ceiling the append fails and nothing is added.
  Bytes big(kBufferIOMaximumSize - 30000 + 1, 1);
  EXPECT_EQ(BufferIO_Append(buffer, A, big.data(), static_cast<int32_t>(big.size())), 0);
  BufferIO_GetUsed(buffer, &used);
  EXPECT_EQ(used, 30000);
  BufferIO_GetCapacity(buffer, &capacity);
  EXPECT_LE(capacity, kBufferIOMaximumSize);
  // A partial send moves the rest to the front and counts what left.
  PipeRow::End(A)->WriteRoom = 1000;
  // Flush succeeds although it sends just part: 30000 - 1000 leaves 29000, and the total counts
  // the 1000 sent, not the 30000 appended.
  EXPECT_EQ(BufferIO_Flush(buffer, A), 1);
  BufferIO_GetUsed(buffer, &used);
  EXPECT_EQ(used, 29000);
  uint64_t total = 0;
  BufferIO_GetTotal(buffer, &total);
  EXPECT_EQ(total, 1000u);
  // Unlike a pipe that is merely full, a failing write makes Flush itself return 0.
  PipeRow::End(A)->FailWrites = true;
  EXPECT_EQ(BufferIO_Flush(buffer, A), 0);
  BufferIO_Close(&buffer);
}

TEST_F(Pipes, FillGrowsFirstAndConsumeRefusesBadCounts) {
  BufferIOStruct *buffer = nullptr;
  BufferIO_Open(&buffer);
  Bytes bytes(17000, 7);
  // Bytes go straight into B's queue, with no write from A, so the test controls exactly what Fill
  // can find.
  PipeRow::End(B)->Incoming.assign(bytes.begin(), bytes.end());
  PipeRow::End(B)->Allowance = 17000;
  ASSERT_EQ(BufferIO_Fill(buffer, B), 1);
  PipeRow::End(B)->Incoming.assign(10, 9);
  // The first Fill used up the allowance of 17000; left at 0, the second would succeed without
  // reading the ten new bytes.
  PipeRow::End(B)->Allowance = -1;
  ASSERT_EQ(BufferIO_Fill(buffer, B), 1);
  int32_t capacity = 0, used = 0;
  BufferIO_GetCapacity(buffer, &capacity);
  BufferIO_GetUsed(buffer, &used);
  EXPECT_EQ(capacity, 24576);
  EXPECT_EQ(used, 17010);
  // 17011 is one more than the 17010 bytes held. A refused count must leave the buffer as it was,
  // which the next check confirms.
  for (int32_t bad : {-1, 17011}) EXPECT_EQ(BufferIO_Consume(buffer, bad), 0);
  BufferIO_GetUsed(buffer, &used);
  EXPECT_EQ(used, 17010);
  EXPECT_EQ(BufferIO_Consume(buffer, 17000), 1);
  // The pointer is fetched after the consume. With the 17000 sevens gone, the first of the ten
  // nines is at the front.
  uint8_t *data = nullptr;
  BufferIO_GetData(buffer, &data);
  EXPECT_EQ(data[0], 9);
  // The peer gone: Fill fails, what arrived before stays.
  PipeRow::End(B)->Incoming.assign(3, 4);
  // A closed end refuses reads even with three bytes still queued, so Fill fails here without the
  // queue being empty.
  PipeRow::End(B)->Open = false;
  EXPECT_EQ(BufferIO_Fill(buffer, B), 0);
  BufferIO_Close(&buffer);
}

TEST_F(Pipes, CryptEncryptsAppendedAndDecryptsReceivedBytesInOrder) {
  BufferIOStruct *out = nullptr, *in = nullptr;
  BufferIO_Open(&out);
  BufferIO_Open(&in);
  const char key[] = "0123456789abcdefghij";
  BufferIO_Append(out, A, "plain", 5);  // buffered before the flag: stays plain
  BufferIO_SetKey(out, key, 20);
  BufferIO_SetKey(in, key, 20);
  BufferIO_SetCrypt(out, 1);
  Bytes message(3000);
  for (size_t i = 0; i < message.size(); i++) message[i] = static_cast<uint8_t>(i * 31);
  // 3000 bytes go in as four appends of 700 and one of 200. The key stream has to run on from one
  // append to the next; restarting it would break the comparison with the single pass below.
  for (size_t at = 0; at < message.size(); at += 700) {
    BufferIO_Append(out, A, message.data() + at, static_cast<int32_t>(std::min<size_t>(700, message.size() - at)));
  }
  ASSERT_EQ(BufferIO_Flush(out, A), 1);
  // This is a reference to A's log, not a copy, and it is used again further down, so nothing may
  // write through A or clear the log in between.
  const Bytes &wire = PipeRow::End(A)->Written;
  ASSERT_EQ(wire.size(), 3005u);
  EXPECT_EQ(std::string(wire.begin(), wire.begin() + 5), "plain");
  // The wire is the RC4 encryption of the appended bytes, in append order.
  RC4Struct *reference = nullptr;
  RC4_Create(&reference);
  RC4_SetKey(reference, key, 20);
  // The reference encrypts the whole message in one call with a fresh RC4 state, starting at the
  // first byte appended after the flag was set.
  Bytes expected = message;
  RC4_Crypt(reference, expected.data(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(Bytes(wire.begin() + 5, wire.end()), expected);
  RC4_Destroy(&reference);
  // Received one odd-sized piece at a time, it decrypts back.
  EXPECT_EQ(BufferIO_Fill(in, B), 1);  // 3005 bytes at once, plain prefix included
  BufferIO_Consume(in, 0);
  BufferIO_Close(&in);
  // A new buffer brings a new RC4 state. Decryption must begin at the start of the key stream,
  // because that is where the sender began.
  BufferIO_Open(&in);
  BufferIO_SetKey(in, key, 20);
  BufferIO_SetCrypt(in, 1);
  // The five plain bytes are left out: the sender spent no key stream on them, so decrypting them
  // would put every later byte five positions out of step.
  PipeRow::End(B)->Incoming.assign(wire.begin() + 5, wire.end());
  // 231 fills: 230 of 13 bytes make 2990, and the last brings the remaining 10. The odd size keeps
  // the pieces from lining up with the 700-byte appends.
  for (int step = 0; step < 3000; step += 13) {
    PipeRow::End(B)->Allowance = 13;
    ASSERT_EQ(BufferIO_Fill(in, B), 1);
  }
  uint8_t *data = nullptr;
  int32_t used = 0;
  BufferIO_GetData(in, &data);
  BufferIO_GetUsed(in, &used);
  EXPECT_EQ(Bytes(data, data + used), message);
  BufferIO_Reset(in);
  // Starts at 1 so that the 0 read back must come from the buffer, showing that Reset switches
  // encryption off.
  uint32_t crypt = 1;
  BufferIO_GetCrypt(in, &crypt);
  EXPECT_EQ(crypt, 0u);
  BufferIO_Close(&out);
  BufferIO_Close(&in);
}

// ---- message stream ---------------------------------------------------------------------------

struct Streams : Pipes {
  StreamStruct *Stream = nullptr;
  void SetUp() override {
    Pipes::SetUp();
    Stream_Open(&Stream);
    Stream_SetTransport(Stream, A);
  }
  // Closing the transport comes first because Stream_Close logs a complaint about one that is
  // still open. The pair is destroyed last, after the stream that refers to it.
  void TearDown() override {
    Transport_Close(A);
    Stream_Close(&Stream);
    Pipes::TearDown();
  }
  // Hands over what A has written since the last call and clears the log, so each check sees its
  // own message alone.
  Bytes Sent() {
    Bytes wire = PipeRow::End(A)->Written;
    PipeRow::End(A)->Written.clear();
    return wire;
  }
};

TEST_F(Streams, WritersLayOutEachMessage) {
  LogCapture log;
  uint8_t bits[2] = {0xFF, 0xC0};
  uint8_t block[16384];
  memset(block, 0xAB, sizeof(block));
  uint32_t sent = 0;
  // The write is held as a callable so that the loop can clear the log just before running it.
  struct Case { std::function<int()> write; const char *bytes; const char *line; };
  // A message is a four-byte big-endian length, an id byte and the payload, and the length counts
  // what follows it: Have is 5, one id byte plus a four-byte index, and Reject is 13, one plus
  // three numbers. Keep alive is a bare length of 0. WriteBuffer adds no framing. Its literal is
  // split after \x13 because the B would otherwise be read as another hex digit.
  const Case cases[] = {
      {[&] { return Stream_WriteKeepAlive(Stream); }, "00000000", "[Write] Keep alive"},
      {[&] { return Stream_WriteFlow(Stream, 0); }, "0000000100", "[Write] Flow [0:Choke]"},
      {[&] { return Stream_WriteFlow(Stream, 3); }, "0000000103", "[Write] Flow [3:Not Interested]"},
      {[&] { return Stream_WriteFlow(Stream, 9); }, "0000000109", "[Write] Flow [9:Unknown]"},
      {[&] { return Stream_WriteHave(Stream, 258); }, "000000050400000102", "[Write] Have it [258]"},
      {[&] { return Stream_WriteBitField(Stream, bits, 2); }, "0000000305FFC0", "[Write] BitField [2]"},
      {[&] { return Stream_WriteSuggest(Stream, 7); }, "000000050D00000007", "[Write] Suggest [7]"},
      {[&] { return Stream_WriteHaveAll(Stream); }, "000000010E", "[Write] Have all"},
      {[&] { return Stream_WriteHaveNone(Stream); }, "000000010F", "[Write] Have none"},
      {[&] { return Stream_WriteReject(Stream, 1, 16384, 16384); }, "0000000D10000000010000400000004000",
       "[Write] Send Reject (1:16384:16384)"},
      {[&] { return Stream_WriteAllowFast(Stream, 5); }, "000000051100000005", "[Write] Allow Fast [5]"},
      {[&] { return Stream_WriteBuffer(Stream, "\x13" "Bi", 3); }, "134269", "[Write] Buffer [3]"},
  };
  for (const Case &c : cases) {
    log.Clear();
    ASSERT_EQ(c.write(), 1) << c.line;
    EXPECT_EQ(Sent(), Hex(c.bytes)) << c.line;
    EXPECT_TRUE(log.Contains(c.line)) << log.Text;
    // Nothing is left over, so these writers have already sent their message without a call to
    // Stream_Flush.
    EXPECT_EQ(Stream_HasOutput(Stream), 0);
  }
  // Requests and cancels wait for the flush, then leave together.
  ASSERT_EQ(Stream_WriteRequest(Stream, 1, 16384, 16384), 1);
  ASSERT_EQ(Stream_WriteCancel(Stream, 2, 0, 100), 1);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Stream_HasOutput(Stream), 1);
  ASSERT_EQ(Stream_Flush(Stream), 1);
  // Two messages of 17 bytes each, four of length and 13 of body, in the order they were written.
  EXPECT_EQ(Sent(), Hex("0000000D06000000010000400000004000 0000000D08000000020000000000000064"));
  // A piece reserves its whole message: header and block leave together.
  ASSERT_EQ(Stream_WritePiece(Stream, 3, 0, block, sizeof(block), &sent), 1);
  // Counts the block alone; the 13 header bytes are not included.
  EXPECT_EQ(sent, 16384u);
  Bytes wire = Sent();
  ASSERT_EQ(wire.size(), 13u + 16384u);
  // The header is length, id, index and offset: 4 + 1 + 4 + 4 bytes. The length 0x4009 is 16393,
  // the 9 header bytes after it plus the block of 16384.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 13), Hex("00004009070000000300000000"));
  // A block too large for any message is refused.
  EXPECT_EQ(Stream_WritePiece(Stream, 3, 0, block, kStreamMaxMessage, &sent), 0);
  EXPECT_EQ(sent, 0u);
}

TEST_F(Streams, FullOutputAndFailedTransportFailTheWriters) {
  PipeRow::End(A)->WriteRoom = 0;
  Bytes block(kBufferIOMaximumSize, 1);
  // Starts at 7, a value neither call would give, to show that the writer sets it.
  uint32_t sent = 7;
  EXPECT_EQ(Stream_WritePiece(Stream, 0, 0, block.data(), 100000, &sent), 1);  // buffered, none sent
  EXPECT_EQ(sent, 100000u);
  // Another 100013 bytes would bring the buffer to 200026, past its ceiling.
  EXPECT_EQ(Stream_WritePiece(Stream, 0, 0, block.data(), 100000, &sent), 0);  // no room left
  EXPECT_EQ(sent, 0u);
  int32_t used = 0;
  BufferIOStruct *output = nullptr;
  Stream_GetOutputBuffer(Stream, &output);
  BufferIO_GetUsed(output, &used);
  EXPECT_EQ(used, 100013);  // nothing of the refused message went in
  EXPECT_EQ(Stream_HasRoom(Stream, 100013), 0);  // refused for room, not for the transport
  // An exact fit counts as room: 100013 held plus this size is the maximum itself. The size asked
  // about is that of the whole message, header included.
  EXPECT_EQ(Stream_HasRoom(Stream, kBufferIOMaximumSize - 100013), 1);
  PipeRow::End(A)->FailWrites = true;
  // Even a four-byte message that would fit in the buffer is reported as failed once the transport
  // fails.
  EXPECT_EQ(Stream_WriteKeepAlive(Stream), 0);
  EXPECT_EQ(Stream_Flush(Stream), 0);
}

TEST_F(Streams, ReaderFindsWholeMessagesAtAnySplit) {
  StreamStruct *reader = nullptr;
  Stream_Open(&reader);
  Stream_SetTransport(reader, B);
  // 35 bytes holding four messages back to back: 9 for a Have, 4 for a keep alive, 17 for a
  // request and 5 for a message with an id and no payload.
  const Bytes wire = Hex("00000005040000010200000000 0000000D060000000100004000000040000000000100");
  PipeRow::End(B)->Incoming.assign(wire.begin(), wire.end());
  std::vector<int32_t> lengths;
  int flag = 0;
  for (size_t i = 0; i < wire.size(); i++) {
    // The allowance is renewed on each pass, so the reader gets one byte at a time and is asked
    // for a message after every possible prefix of the stream.
    PipeRow::End(B)->Allowance = 1;
    ASSERT_EQ(Stream_Receive(reader), 1);
    ASSERT_EQ(Stream_HasMessage(reader, &flag), 1);
    while (flag) {
      uint8_t *data = nullptr;
      int32_t count = 0;
      Stream_GetInput(reader, &data, &count);
      // The input starts at the first byte not yet consumed, so the length is at the front. It
      // must be read before ConsumeMessage drops it.
      lengths.push_back((data[0] << 24) | (data[1] << 16) | (data[2] << 8) | data[3]);
      ASSERT_EQ(Stream_ConsumeMessage(reader), 1);
      ASSERT_EQ(Stream_HasMessage(reader, &flag), 1);
    }
  }
  EXPECT_EQ(lengths, (std::vector<int32_t>{5, 0, 13, 1}));
  EXPECT_EQ(Stream_ConsumeMessage(reader), 0);  // nothing whole left
  EXPECT_EQ(Stream_ConsumeInput(reader, 1), 0);
  Stream_Close(&reader);
}

TEST_F(Streams, OverlongLengthsAreRefused) {
  Alert_Init();
  LogCapture log;
  StreamStruct *reader = nullptr;
  Stream_Open(&reader);
  Stream_SetTransport(reader, B);
  struct Case { const char *bytes; int result; };
  // 0x0002000D is 131085, the limit itself: accepted, though no message is ready since the body
  // has not come. 0x0002000E is one more and fails on the length alone, without waiting for a
  // body.
  const Case cases[] = {{"0002000D", 1}, {"0002000E", 0}, {"FFFFFFFF", 0}};
  for (const Case &c : cases) {
    // Disconnecting drops the previous case's bytes from the input. It also closes the pipe end,
    // so the next line opens it again by hand.
    Stream_Disconnect(reader);
    PipeRow::End(B)->Open = true;
    Bytes wire = Hex(c.bytes);
    PipeRow::End(B)->Incoming.assign(wire.begin(), wire.end());
    Stream_Receive(reader);
    // Set beforehand so that the check below proves the flag is cleared on refusal as well as on
    // success.
    int flag = 1;
    EXPECT_EQ(Stream_HasMessage(reader, &flag), c.result) << c.bytes;
    EXPECT_EQ(flag, 0);
  }
  // Either form will do for the length FFFFFFFF: -1 when printed as signed, 4294967295 as
  // unsigned.
  EXPECT_TRUE(log.Contains("Message too long (-1 > 131085)") || log.Contains("Message too long (4294967295 > 131085)"))
      << log.Text;
  EXPECT_TRUE(log.Contains("Message too long (131086 > 131085)")) << log.Text;
  Stream_Close(&reader);
  Alert_Free();
}

TEST_F(Streams, CloseReportsAnOpenTransportAndDisconnectResets) {
  LogCapture log;
  // Sends four bytes, so the total is not already 0 when the disconnect is expected to reset it.
  Stream_WriteKeepAlive(Stream);
  Stream_Disconnect(Stream);
  EXPECT_EQ(Transport_IsOpen(A), 0);
  BufferIOStruct *output = nullptr;
  Stream_GetOutputBuffer(Stream, &output);
  uint64_t total = 1;
  BufferIO_GetTotal(output, &total);
  EXPECT_EQ(total, 0u);
  StreamStruct *other = nullptr;
  Stream_Open(&other);
  Stream_SetTransport(other, B);
  // Cleared here so that the lines checked below can come from Stream_Close alone, which finds B
  // still open.
  log.Clear();
  Stream_Close(&other);
  EXPECT_TRUE(log.Contains("Stream not closed on exit")) << log.Text;
  EXPECT_TRUE(log.Contains("Buffer (In:20k  Out:20k)")) << log.Text;
}

TEST(StreamDeathTest, ParentIsSetOnce) {
  EXPECT_EXIT(
      {
        StreamStruct *stream = nullptr;
        Stream_Open(&stream);
        Stream_SetParent(stream, reinterpret_cast<BitPeerStruct *>(stream));
        Stream_SetParent(stream, reinterpret_cast<BitPeerStruct *>(stream));
      },
      testing::ExitedWithCode(1), "ABORT: Parent handle already set");
}

}  // namespace
