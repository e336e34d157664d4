// The pieces under a UDT connection: sequence arithmetic, the packet record and its byte
// order, semaphores and condition variables, buffers, loss lists, the ACK window, congestion
// control, arrival windows, peer history, hash table and request queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/wsaerror.h"
#include "runtime/core.h"
#include "tests/support/support.h"
#include "udt/ackwindow.h"
#include "udt/condvar.h"
#include "udt/congestion_control.h"
#include "udt/hash.h"
#include "udt/losslist.h"
#include "udt/packet.h"
#include "udt/peer_history.h"
#include "udt/rcvbuf.h"
#include "udt/reqqueue.h"
#include "udt/seqno.h"
#include "udt/sndbuf.h"
#include "udt/tls.h"
#include "udt/udtsem.h"
#include "udt/window.h"

namespace {

// ---- sequence numbers and the generator ----

TEST(UDTSeqNo, ArithmeticAcrossTheWrap) {
  // Sequence numbers run from 0 to 0x7FFFFFFE, so the step after the last is 0. The value -1 is
  // accepted as the one just before 0.
  EXPECT_EQ(SeqNo_Increment(0x7FFFFFFE), 0);
  EXPECT_EQ(SeqNo_Decrement(0), 0x7FFFFFFE);
  EXPECT_EQ(SeqNo_Increment(-1), 0);
  // Length counts both ends going forward from A to B, while Offset is the signed distance by the
  // shorter way. From 0x7FFFFFFE to 1 there are three numbers and two steps. From 9 forward to 5
  // the count goes nearly all the way round, 0x7FFFFFFC numbers, yet the offset is just -4.
  struct Case {
    int32_t A, B, Length, Offset;
  } cases[] = {
      {5, 5, 1, 0},         {5, 9, 5, 4},          {9, 5, static_cast<int32_t>(0x7FFFFFFCu), -4},
      {0x7FFFFFFE, 0, 2, 1}, {0x7FFFFFFE, 1, 3, 2}, {1, 0x7FFFFFFE, 0x7FFFFFFE, -2},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SeqNo_Length(c.A, c.B), c.Length) << c.A << " " << c.B;
    EXPECT_EQ(SeqNo_Offset(c.A, c.B), c.Offset) << c.A << " " << c.B;
  }
  // Order also follows the shorter way round: 1 comes two steps after 0x7FFFFFFE and therefore
  // counts as later, although it is the smaller integer.
  EXPECT_GT(SeqNo_Compare(1, 0x7FFFFFFE), 0);
  EXPECT_LT(SeqNo_Compare(0x7FFFFFFE, 1), 0);
  EXPECT_GT(SeqNo_Compare(10, 3), 0);
  EXPECT_GT(SeqNo_Compare(0, -1), 0);
}

TEST(UDTRandom, FifteenBitValuesOfTheClassicGenerator) {
  // Seed 1 makes the first state 1103515245 + 12345 = 1103527590; divided by 65536 in whole
  // numbers that is 16838.
  UDTRandom_Seed(1);
  // The first values of next = next * 1103515245 + 12345, (next / 65536) % 32768.
  EXPECT_EQ(UDTRandom_Next(), 16838);
  EXPECT_EQ(UDTRandom_Next(), 5758);
  EXPECT_EQ(UDTRandom_Next(), 10113);
  // This seed has its top bit set. Values must stay within 0 to 32767 however large the state
  // becomes, which a signed division of the state would not ensure.
  UDTRandom_Seed(0xDEADBEEF);
  for (int i = 0; i < 10000; i++) {
    int32_t v = UDTRandom_Next();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 32767);
  }
}

// ---- packets ----

TEST(UDTPacket, ControlWordAndByteOrder) {
  PacketStruct *p;
  Packet_Create(&p);
  Packet_SetPayloadSize(p, 8);
  Packet_SetControlType(p, kUDTAck);
  // The top bit marks a control packet and the type sits 16 bits up: type 2 gives 0x80000000 +
  // 0x00020000.
  EXPECT_EQ(Packet_Words(p)[0], 0x80020000u);
  EXPECT_TRUE(Packet_IsControl(p));
  Packet_SetControlType(p, kUDTShutdown);
  EXPECT_EQ(Packet_Words(p)[0], 0x80050000u);
  Packet_SetInfo(p, 7);
  Packet_SetSocketId(p, 0x01020304);
  // A 6-byte control payload turns one word and leaves the last two bytes as they are.
  const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 0, 0};
  memcpy(p->Payload, payload, 8);
  Packet_SetPayloadLength(p, 6);
  Packet_ToNetwork(p);
  // The header leaves in big-endian order: control word, info 7, an untouched third word, then the
  // socket id. On a little-endian host the payload word 1, 2, 3, 4 turns into 4, 3, 2, 1, and 5, 6
  // stay because they do not fill a word.
  const uint8_t wire[] = {0x80, 0x05, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 1, 2, 3, 4, 4, 3, 2, 1, 5, 6};
  EXPECT_EQ(memcmp(p->Buffer, wire, sizeof(wire)), 0);
  Packet_ToHost(p);
  EXPECT_EQ(memcmp(p->Payload, payload, 6), 0);
  int32_t id;
  Packet_GetSocketId(p, &id);
  EXPECT_EQ(id, 0x01020304);
  // A sequence number leaves the top bit clear, so storing one turns the same record into a data
  // packet, and the next conversion must skip its payload.
  Packet_SetSeqNo(p, 0x7FFFFFFE);
  EXPECT_FALSE(Packet_IsControl(p));
  // A data payload is never turned.
  Packet_ToNetwork(p);
  EXPECT_EQ(memcmp(p->Payload, payload, 6), 0);
  Packet_ToHost(p);
  Packet_Destroy(&p);
  EXPECT_EQ(p, nullptr);
}

TEST(UDTPacketDeathTest, PayloadSizeOnlyOnce) {
  // The second call is fatal although it asks for the same size. The parentheses are escaped
  // because the expected message is a regular expression.
  EXPECT_FATAL_CHECK(
      {
        PacketStruct *p;
        Packet_Create(&p);
        Packet_SetPayloadSize(p, 4);
        Packet_SetPayloadSize(p, 4);
      }, "Do not call Packet_SetPayloadSize\\(\\) more then once");
}

// ---- semaphores, condition variables, thread-local slot ----

TEST(UDTSync, SemaphoreCountsAndTimesOut) {
  SemaphoreStruct *s;
  Semaphore_Create(&s);
  // A timeout of 0 only polls: the result is 1 if a count was taken and 0 if there was none. Two
  // posts thus satisfy exactly two waits, and the third runs out after its 5 ms.
  EXPECT_EQ(Semaphore_TimedWait(s, 0), 0);
  Semaphore_PostMultiple(s, 2);
  EXPECT_EQ(Semaphore_TimedWait(s, 0), 1);
  EXPECT_EQ(Semaphore_TimedWait(s, 0), 1);
  EXPECT_EQ(Semaphore_TimedWait(s, 5), 0);
  Semaphore_Delete(&s);
}

// Owns a mutex and a condition variable for one test. Threads using them must be joined before it
// goes out of scope.
struct CondFixture {
  UDTMutexStruct *Mutex = nullptr;
  CondVarStruct *Cond = nullptr;
  CondFixture() {
    UDTMutex_Create(&Mutex);
    CondVar_Create(&Cond);
  }
  ~CondFixture() {
    CondVar_Destroy(&Cond);
    UDTMutex_Destroy(&Mutex);
  }
};

TEST(UDTSync, BroadcastWakesEveryCurrentWaiterAndNoLaterOne) {
  CondFixture f;
  // A broadcast with nobody waiting changes nothing.
  CondVar_Signal(f.Cond, 1);
  UDTMutex_Lock(f.Mutex);
  // The wait is entered with the mutex held. It must time out, because the earlier signal was not
  // stored for later waiters.
  EXPECT_EQ(CondVar_TimedWait(f.Cond, f.Mutex, 20), 0);
  UDTMutex_Unlock(f.Mutex);

  // Each thread that leaves its wait raises inside and lowers it again under the mutex. If a wait
  // returned without holding the mutex, two threads could be there at once, and overlap would
  // count it.
  std::atomic<int> waiting{0}, woken{0}, inside{0}, overlap{0};
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) {
    threads.emplace_back([&] {
      UDTMutex_Lock(f.Mutex);
      waiting++;
      while (!go) {
        // A timeout of -1 waits without limit. The loop tests go again after each wake, so waking
        // alone does not let a thread through.
        if (CondVar_TimedWait(f.Cond, f.Mutex, -1) != 1) break;
      }
      if (inside.fetch_add(1) != 0) overlap++;
      woken++;
      inside--;
      UDTMutex_Unlock(f.Mutex);
    });
  }
  while (waiting.load() < 3) std::this_thread::yield();
  // Each thread counts itself in waiting while it holds the mutex and gives the mutex up only
  // inside its wait. Once the count is 3 and this lock succeeds, all three are therefore waiting,
  // and the broadcast cannot come too early for one of them.
  UDTMutex_Lock(f.Mutex);
  go = true;
  UDTMutex_Unlock(f.Mutex);
  CondVar_Signal(f.Cond, 1);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(overlap.load(), 0);
}

TEST(UDTSync, TimedOutWaitersDoNotStealLaterSignals) {
  CondFixture f;
  // Waiters that time out leave the books balanced: a later single signal still wakes the
  // one real waiter.
  UDTMutex_Lock(f.Mutex);
  for (int i = 0; i < 3; i++) EXPECT_EQ(CondVar_TimedWait(f.Cond, f.Mutex, 1), 0);
  UDTMutex_Unlock(f.Mutex);
  std::atomic<int> state{0};
  std::thread waiter([&] {
    UDTMutex_Lock(f.Mutex);
    state = 1;
    // The limit of 5 seconds turns a lost signal into state 3 and a failed check, where an endless
    // wait would hang the test.
    int r = CondVar_TimedWait(f.Cond, f.Mutex, 5000);
    state = r == 1 ? 2 : 3;
    UDTMutex_Unlock(f.Mutex);
  });
  while (state.load() == 0) std::this_thread::yield();
  UDTMutex_Lock(f.Mutex);  // the waiter is inside its wait once it released this
  UDTMutex_Unlock(f.Mutex);
  // The second argument 0 wakes a single waiter; 1, as in the test before, wakes all current ones.
  CondVar_Signal(f.Cond, 0);
  waiter.join();
  EXPECT_EQ(state.load(), 2);
}

TEST(UDTSync, ThreadLocalSlotStartsAtZeroOnEveryThread) {
  TlsStruct *t;
  Tls_Create(&t);
  Tls_SetValue(t, kWsaWouldBlock);
  // Starts at a value other than 0, so the check also proves that Tls_GetValue wrote the result on
  // the new thread.
  uintptr_t other = 99;
  std::thread([&] { Tls_GetValue(t, &other); }).join();
  EXPECT_EQ(other, 0u);
  uintptr_t mine = 0;
  Tls_GetValue(t, &mine);
  EXPECT_EQ(mine, 10035u);
  Tls_Destroy(&t);
  // A slot handed out again does not show the old value.
  Tls_Create(&t);
  Tls_GetValue(t, &mine);
  EXPECT_EQ(mine, 0u);
  Tls_Destroy(&t);
}

// ---- send and receive buffers ----

TEST(UDTSendBuffer, PacketsFillUpWhileUnsentAndReleaseInOrder) {
  SendBufferStruct *sb;
  SendBuffer_Create(&sb);
  SendBuffer_Open(sb, 1456, 1000000);
  // The limit is counted in whole packets: 1000000 / 1456 is 686, and the rest is not used.
  EXPECT_EQ(sb->Limit, 686);
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  int taken, wake;
  SendBuffer_Add(sb, data.data(), 3000, &taken, &wake);
  // The 3000 bytes become packets of 1456, 1456 and 88 bytes. The next 100 bytes still fit into
  // the unsent third packet, making it 188 long, so that add reports no wake.
  EXPECT_EQ(taken, 3000);
  EXPECT_EQ(wake, 1);
  SendBuffer_Add(sb, data.data(), 100, &taken, &wake);
  EXPECT_EQ(wake, 0);
  PacketStruct *p;
  SendBuffer_GetPacketAt(sb, 2, &p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->PayloadLength, 188);
  // The third packet begins at byte 2 * 1456 = 2912 of the first add and continues with the bytes
  // of the second.
  EXPECT_EQ(memcmp(p->Payload, data.data() + 2912, 88), 0);
  EXPECT_EQ(memcmp(p->Payload + 88, data.data(), 100), 0);
  // Handing a packet out does not remove it: it stays in the buffer, reachable by index, until it
  // is acknowledged. The fourth call finds nothing unsent and yields null.
  for (int i = 0; i < 3; i++) {
    SendBuffer_GetNextPacket(sb, &p);
    ASSERT_NE(p, nullptr);
  }
  SendBuffer_GetNextPacket(sb, &p);
  EXPECT_EQ(p, nullptr);
  // Once the newest packet went out, a further add starts a new one.
  SendBuffer_Add(sb, data.data(), 10, &taken, &wake);
  EXPECT_EQ(wake, 1);
  SendBuffer_GetPacketAt(sb, 3, &p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->PayloadLength, 10);
  int pending;
  SendBuffer_GetPendingCount(sb, &pending);
  // Sent but unacknowledged bytes still count as pending: 3000 + 100 + 10.
  EXPECT_EQ(pending, 3110);
  // Releases the two oldest packets, 2912 bytes, which leaves 188 + 10 = 198. Indexes count from
  // the oldest packet still held, so the former index 2 is now 0.
  SendBuffer_Acknowledge(sb, 2);
  SendBuffer_GetPendingCount(sb, &pending);
  EXPECT_EQ(pending, 198);
  SendBuffer_GetPacketAt(sb, 0, &p);
  EXPECT_EQ(p->PayloadLength, 188);
  SendBuffer_Destroy(&sb);
}

TEST(UDTSendBuffer, TakesOnlyWhatTheLimitAllows) {
  SendBufferStruct *sb;
  SendBuffer_Create(&sb);
  SendBuffer_Open(sb, 100, 350);  // 3 packets
  std::vector<uint8_t> data(1000, 1);
  int taken, wake, space;
  SendBuffer_GetFreeSpace(sb, &space);
  // 350 bytes at 100 per packet allow three whole packets, hence 300 bytes of space. Adding 1000
  // bytes takes 300 and reports that in taken; the caller has to offer the rest again.
  EXPECT_EQ(space, 300);
  SendBuffer_Add(sb, data.data(), 1000, &taken, &wake);
  EXPECT_EQ(taken, 300);
  SendBuffer_GetFreeSpace(sb, &space);
  EXPECT_EQ(space, 0);
  SendBuffer_Acknowledge(sb, 10);  // more than it holds: releases what is there
  SendBuffer_GetFreeSpace(sb, &space);
  EXPECT_EQ(space, 300);
  SendBuffer_Add(sb, data.data(), 1000, &taken, &wake);
  EXPECT_EQ(taken, 300);  // recycled packets, still at most the limit
  SendBuffer_Destroy(&sb);
}

// Makes a packet filled with one byte value, which the caller owns until a buffer accepts it. The
// length must not exceed the 64 bytes of payload set here.
PacketStruct *DataPacket(uint8_t fill, int length) {
  PacketStruct *p;
  Packet_Create(&p);
  Packet_SetPayloadSize(p, 64);
  memset(p->Payload, fill, length);
  p->PayloadLength = length;
  return p;
}

TEST(UDTRecvBuffer, OutOfOrderPacketsBecomeReadableWhenAcknowledged) {
  RecvBufferStruct *rb;
  RecvBuffer_Create(&rb);
  RecvBuffer_Open(rb, 32);
  int n;
  RecvBuffer_GetFreeSpace(rb, &n);
  // The free space is one less than the size the buffer was opened with.
  EXPECT_EQ(n, 31);
  PacketStruct *second = DataPacket('b', 10), *first = DataPacket('a', 5), *dup = DataPacket('x', 3);
  // The last argument is the distance from the first packet not yet acknowledged, so 1 leaves a
  // gap at 0. On success the buffer keeps the packet and overwrites the caller's pointer with a
  // used packet or null.
  EXPECT_EQ(RecvBuffer_AddPacket(rb, &second, 1), 1);
  EXPECT_EQ(second, nullptr);  // nothing to recycle yet
  EXPECT_EQ(RecvBuffer_AddPacket(rb, &dup, 1), 0);
  EXPECT_NE(dup, nullptr);  // the caller keeps a refused packet
  Packet_Destroy(&dup);
  RecvBuffer_GetDataCount(rb, &n);
  // Nothing can be read before RecvBuffer_Acknowledge, even though a packet is stored.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(RecvBuffer_AddPacket(rb, &first, 0), 1);
  RecvBuffer_Acknowledge(rb, 2);
  RecvBuffer_GetDataCount(rb, &n);
  // The count is in packets, not bytes: the two hold 5 + 10 bytes.
  EXPECT_EQ(n, 2);
  uint8_t out[16];
  // A read may end inside a packet. These 8 bytes are five of the first and three of the second,
  // and the next read returns the 7 left over although 16 were asked for.
  RecvBuffer_Read(rb, out, 8, &n);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(memcmp(out, "aaaaabbb", 8), 0);
  RecvBuffer_Read(rb, out, 16, &n);
  EXPECT_EQ(n, 7);
  // The read packets are handed back in exchange for new ones.
  PacketStruct *third = DataPacket('c', 1);
  // Distance 0 now means the place after the two acknowledged packets. The pointer comes back with
  // a packet already read, which then belongs to the caller and must be destroyed.
  EXPECT_EQ(RecvBuffer_AddPacket(rb, &third, 0), 1);
  EXPECT_NE(third, nullptr);
  Packet_Destroy(&third);
  RecvBuffer_Destroy(&rb);
}

// ---- loss list ----

std::vector<int32_t> Report(LossListStruct *l, int max = 100) {
  // Collects the loss report as a vector cut to the words actually written, so that tests can
  // compare it whole. The argument max limits the words, not the ranges.
  std::vector<int32_t> words(max);
  int count;
  LossList_GetReport(l, words.data(), max, &count);
  words.resize(count);
  return words;
}

// Marks the start of a range by setting the top bit; the word after it is the last number of the
// range. A single lost number stands alone without the bit, so 10 to 20 is R(10), 20 and a lone 21
// is just 21.
constexpr int32_t R(int32_t first) { return static_cast<int32_t>(static_cast<uint32_t>(first) | 0x80000000u); }

TEST(UDTLossList, InsertMergesOverlapsAndCountsNewNumbers) {
  // Added counts only the numbers that were not in the list. Inserting 11 to 20 over 10-12, 14-15
  // and 18-30 adds 13, 16 and 17, hence 3, and joins everything into 10-30. Ranges that merely
  // touch stay separate, as 21 after 10-20 shows, and so do those on either side of the wrap.
  struct Case {
    std::vector<std::pair<int32_t, int32_t>> Before;
    int32_t First, Last, Added;
    std::vector<int32_t> After;
  } cases[] = {
      {{}, 10, 20, 11, {R(10), 20}},
      {{{10, 20}}, 15, 25, 5, {R(10), 25}},
      {{{10, 20}}, 21, 21, 1, {R(10), 20, 21}},
      {{{10, 20}}, 2, 4, 3, {R(2), 4, R(10), 20}},
      {{{10, 20}}, 5, 12, 5, {R(5), 20}},
      {{{10, 20}}, 12, 14, 0, {R(10), 20}},
      {{{10, 12}, {14, 15}, {18, 30}}, 11, 20, 3, {R(10), 30}},
      {{{10, 12}, {14, 15}, {40, 50}}, 11, 20, 6, {R(10), 20, R(40), 50}},
      {{{0x7FFFFFFD, 0x7FFFFFFE}}, 0, 1, 2, {R(0x7FFFFFFD), 0x7FFFFFFE, R(0), 1}},
  };
  for (const Case &c : cases) {
    LossListStruct *l;
    LossList_Create(&l);
    for (auto [first, last] : c.Before) LossList_Insert(l, first, last, nullptr);
    // Starts at -1, which no insert should report, so a count left unwritten would fail the check.
    // Callers that do not need the count pass null, as the setup loop does.
    int32_t added = -1;
    LossList_Insert(l, c.First, c.Last, &added);
    EXPECT_EQ(added, c.Added) << c.First << "-" << c.Last;
    EXPECT_EQ(Report(l), c.After) << c.First << "-" << c.Last;
    LossList_Destroy(&l);
  }
}

TEST(UDTLossList, RemovalsAndReports) {
  LossListStruct *l;
  LossList_Create(&l);
  LossList_Insert(l, 10, 25, nullptr);
  // Taking a number from the middle splits the range in two, while taking 10 or 25 only shortens
  // an end. Removing a number that is not there returns 0 and changes nothing.
  EXPECT_EQ(LossList_Remove(l, 15), 1);
  EXPECT_EQ(Report(l), (std::vector<int32_t>{R(10), 14, R(16), 25}));
  EXPECT_EQ(LossList_Remove(l, 15), 0);
  EXPECT_EQ(LossList_Remove(l, 10), 1);
  EXPECT_EQ(LossList_Remove(l, 25), 1);
  EXPECT_EQ(Report(l), (std::vector<int32_t>{R(11), 14, R(16), 24}));
  // The given number is removed as well: up to 12 leaves 13 as the first. Up to 16 then drops
  // 13-14 entirely and cuts the next range to 17-24.
  LossList_RemoveUpTo(l, 12);
  EXPECT_EQ(Report(l), (std::vector<int32_t>{R(13), 14, R(16), 24}));
  LossList_RemoveUpTo(l, 16);
  EXPECT_EQ(Report(l), (std::vector<int32_t>{R(17), 24}));
  int32_t seq;
  // PopFirst takes the number out, so two calls yield 17 and 18; GetFirst only looks at 19 and
  // leaves it in.
  LossList_PopFirst(l, &seq);
  EXPECT_EQ(seq, 17);
  LossList_PopFirst(l, &seq);
  EXPECT_EQ(seq, 18);
  LossList_GetFirst(l, &seq);
  EXPECT_EQ(seq, 19);
  LossList_RemoveUpTo(l, 100);
  EXPECT_EQ(LossList_IsEmpty(l), 1);
  EXPECT_EQ(LossList_PopFirst(l, &seq), 0);
  // A report never splits a range.
  LossList_Insert(l, 5, 5, nullptr);
  LossList_Insert(l, 8, 9, nullptr);
  LossList_Insert(l, 12, 12, nullptr);
  // A range needs two words. With room for three, 5 and 8-9 fit and 12 is left out; with room for
  // two, one word remains after 5, so the report stops there.
  EXPECT_EQ(Report(l, 3), (std::vector<int32_t>{5, R(8), 9}));
  EXPECT_EQ(Report(l, 2), (std::vector<int32_t>{5}));
  LossList_Destroy(&l);
}

// ---- ACK window ----

INVARIANT_TEST(UDTLossListDeath, RangesOutOfOrderAreFoundByTheHeapCheck) {
  // Both runs take the same steps and differ only in the damage, so the clean run shows that the
  // check accepts a list that crosses the wrap.
  auto run = [](bool damage) {
    HeapCheckOn check;
    LossListStruct *l;
    LossList_Create(&l);
    LossList_Insert(l, 10, 20, nullptr);
    LossList_Insert(l, 40, 50, nullptr);
    LossList_Insert(l, kSeqNoLast - 1, 3, nullptr);  // across the wrap, at the front
    LossList_Remove(l, 45);
    int32_t seq;
    LossList_PopFirst(l, &seq);
    // After the pop the first range still crosses the wrap and the next one is 10-20. Setting its
    // first number to 60 puts it beyond its own last, 20, which the check must report during the
    // calls that follow.
    if (damage) l->Ranges->Next->First = 60;  // beyond its own last
    LossList_RemoveUpTo(l, 0);
    LossList_Destroy(&l);
  };
  run(false);
  EXPECT_FATAL_REPORT(run(true), "Assertion failed \\(IsOrdered\\(l\\)\\)\nLoss list out of order");
}

TEST(UDTAckWindow, AcknowledgeDropsOlderEntriesAndForgetsOverwritten) {
  AckWindowStruct *w;
  AckWindow_Create(&w);
  // Acknowledgement i is stored with position 100 * i and time i * 0.5, so number 2 must give back
  // 200 and 1.0. Answering it also discards number 1, and a second answer to 2 finds nothing.
  for (int i = 1; i <= 3; i++) AckWindow_Store(w, i, 100 * i, i * 0.5);
  int32_t position;
  double time;
  EXPECT_EQ(AckWindow_Acknowledge(w, 2, &position, &time), 1);
  EXPECT_EQ(position, 200);
  EXPECT_EQ(time, 1.0);
  EXPECT_EQ(AckWindow_Acknowledge(w, 1, &position, &time), 0);
  EXPECT_EQ(AckWindow_Acknowledge(w, 2, &position, &time), 0);
  // Stores as many entries as kAckWindowSize. Number 10 is already lost and 11 is still there, so
  // the window remembers one entry fewer than its size.
  for (int i = 10; i < 10 + kAckWindowSize; i++) AckWindow_Store(w, i, i, 0);
  EXPECT_EQ(AckWindow_Acknowledge(w, 3, &position, &time), 0);
  EXPECT_EQ(AckWindow_Acknowledge(w, 10, &position, &time), 0);  // overwritten by the wrap
  EXPECT_EQ(AckWindow_Acknowledge(w, 11, &position, &time), 1);
  AckWindow_Destroy(&w);
}

// ---- congestion control ----

struct CongestionFixture : testing::Test {
  VirtualClock Clock;
  CongestionControlStruct *CC = nullptr;
  // Creates the controller and gives it its starting values before Init. The sequence number 1000
  // is the base for the ACK and loss numbers in the tests. A test that starts twice must destroy
  // the first controller itself.
  void Start(int32_t flowWindow) {
    CongestionControl_Create(&CC);
    CongestionControl_SetSeqNo(CC, 1000);
    CongestionControl_SetRecvRate(CC, 0);
    CongestionControl_SetRtt(CC, 0.1);
    CongestionControl_SetBandwidth(CC, 1);
    CongestionControl_Init(CC, 1500, flowWindow);
  }
  ~CongestionFixture() override {
    if (CC != nullptr) CongestionControl_Destroy(&CC);
  }
};

TEST_F(CongestionFixture, WindowStartsAtSixteenOrTheFlowWindow) {
  Start(8);
  int32_t window;
  CongestionControl_GetWindow(CC, &window);
  EXPECT_EQ(window, 8);
  CongestionControl_Destroy(&CC);
  Start(25600);
  CongestionControl_GetWindow(CC, &window);
  EXPECT_EQ(window, 16);
}

TEST_F(CongestionFixture, SlowStartGrowsOncePerIntervalThenEnds) {
  Start(100);
  // Moves the virtual clock beyond the 0.01 s interval, within which a further ACK has no effect.
  Clock.AdvanceMs(20);
  CongestionControl_OnAck(CC, 1050);
  int32_t window;
  CongestionControl_GetWindow(CC, &window);
  // From 1000 to 1050 are 51 numbers with both ends counted, and slow start adds them to the
  // initial 16.
  EXPECT_EQ(window, 16 + 51);
  CongestionControl_OnAck(CC, 1090);  // within 0.01 s: nothing changes
  CongestionControl_GetWindow(CC, &window);
  EXPECT_EQ(window, 67);
  Clock.AdvanceMs(20);
  CongestionControl_SetRecvRate(CC, 5000);
  CongestionControl_OnAck(CC, 1090);  // window passes 100: slow start ends at the receive rate
  EXPECT_EQ(CC->SlowStart, 0u);
  double period;
  CongestionControl_GetPeriod(CC, &period);
  // Slow start ends with a period of 1 / 5000 s, or 0.2 ms. The increase then shortens it, by less
  // than a tenth.
  EXPECT_LT(period, 1.0 / 5000);  // and the increase of the same ACK already applies
  EXPECT_GT(period, 0.9 / 5000);
}

TEST_F(CongestionFixture, WindowFromAPeersHugeRateAndRttStaysWhole) {
  Start(16);
  Clock.AdvanceMs(20);
  CongestionControl_OnAck(CC, 1100);  // past the flow window: slow start ends
  // Rate times RTT is now about 4.6e12 packets, far beyond 32 bits, so the window has to stop at
  // INT32_MAX.
  CongestionControl_SetRecvRate(CC, 2147483647.0);
  CongestionControl_SetRtt(CC, 2147.0);
  Clock.AdvanceMs(20);
  CongestionControl_OnAck(CC, 1200);
  int32_t window = 0;
  CongestionControl_GetWindow(CC, &window);
  EXPECT_EQ(window, INT32_MAX);  // as many as can be counted, not a negative window that stops the sender
}

TEST_F(CongestionFixture, LossDecreasesAtMostFiveTimesPerCongestionPeriod) {
  Start(25600);
  CongestionControl_OnLoss(CC, 1001);
  // No receive rate yet: (RTT + 0.01) / window, then the decrease of a new period.
  double period;
  CongestionControl_GetPeriod(CC, &period);
  // This is 0.11 / 16 = 0.006875 s, lengthened by an eighth to about 0.00773 s.
  EXPECT_DOUBLE_EQ(period, (0.1 + 0.01) / 16 * 1.125);
  int decreases = 0;
  for (int i = 0; i < 200; i++) {
    double before;
    CongestionControl_GetPeriod(CC, &before);
    CongestionControl_OnLoss(CC, 1000);  // not beyond the last decrease: same period
    CongestionControl_GetPeriod(CC, &period);
    // A longer period means slower sending, so each rise counts as one decrease.
    if (period > before) decreases++;
  }
  EXPECT_LE(decreases, 4);  // with the one that opened the period, five at most
}

// ---- arrival windows ----

TEST(UDTArrivalWindow, SpeedAndCapacityFromMedians) {
  VirtualClock clock;
  PktTimeWindowStruct *w;
  PktTimeWindow_Create(&w);
  int32_t speed, capacity;
  PktTimeWindow_GetRecvSpeed(w, &speed);
  // Before the first arrival both estimates come from the values the windows are seeded with.
  EXPECT_EQ(speed, 1000000);
  PktTimeWindow_GetBandwidth(w, &capacity);
  EXPECT_EQ(capacity, 1000);
  double now = 10.0;
  for (int i = 0; i < 8; i++) {
    now += 0.001;
    PktTimeWindow_OnArrival(w, now);
  }
  PktTimeWindow_GetRecvSpeed(w, &speed);
  EXPECT_EQ(speed, 0);  // eight real intervals, eight seeds: neither side has more than eight
  // Sixteen more arrivals push out the remaining seeds. The median interval is then 1 ms, or 1000
  // packets per second.
  for (int i = 0; i < 16; i++) {
    now += 0.001;
    PktTimeWindow_OnArrival(w, now);
  }
  PktTimeWindow_GetRecvSpeed(w, &speed);
  EXPECT_NEAR(speed, 1000, 2);
  // Each probe pair is 0.1 ms apart, which corresponds to 10000 packets per second. The 64 pairs
  // outweigh the seeds in the median.
  for (int i = 0; i < 64; i++) {
    PktTimeWindow_OnProbe1(w, now);
    now += 0.0001;
    PktTimeWindow_OnProbe2(w, now);
  }
  PktTimeWindow_GetBandwidth(w, &capacity);
  EXPECT_NEAR(capacity, 10000, 20);
  // A clock too coarse to tell the two packets of a pair apart gives no estimate, not a
  // division by zero.
  for (int i = 0; i < 64; i++) {
    PktTimeWindow_OnProbe1(w, now);
    PktTimeWindow_OnProbe2(w, now);
  }
  PktTimeWindow_GetBandwidth(w, &capacity);
  EXPECT_EQ(capacity, 0);
  PktTimeWindow_Destroy(&w);
}

// ---- peer history ----

TEST(UDTPeerHistory, OneEntryPerAddressLeastRecentGoesFirst) {
  PeerHistory_Init();
  PeerHistory_Update(1, 0.5, 10);
  PeerHistory_Update(1, 0.25, 20);
  double rtt = -1;
  int32_t bandwidth = -1;
  EXPECT_EQ(PeerHistory_Lookup(1, &rtt, &bandwidth), 1);
  EXPECT_EQ(rtt, 0.25);
  EXPECT_EQ(bandwidth, 20);
  // Together with address 1 this fills the history exactly to its limit, so the next new address
  // pushes one out.
  for (uint32_t a = 2; a <= kPeerHistoryLimit; a++) PeerHistory_Update(a, 0.1, 1);
  PeerHistory_Update(1, 0.25, 20);  // refreshed: address 2 is now the least recent
  PeerHistory_Update(5000, 0.1, 1);
  EXPECT_EQ(PeerHistory_Lookup(1, &rtt, &bandwidth), 1);
  // Reset so that the next lookup can show that a miss leaves the caller's value alone.
  rtt = -1;
  EXPECT_EQ(PeerHistory_Lookup(2, &rtt, &bandwidth), 0);
  EXPECT_EQ(rtt, -1);
  EXPECT_EQ(PeerHistory_Lookup(3, &rtt, &bandwidth), 1);
  PeerHistory_Exit();
}

// ---- hash table and request queue ----

TEST(UDTHash, NewestEntryOfAKeyWinsAndIterationIsOldestFirst) {
  HashStruct *h;
  Hash_Create(&h);
  // Must come before the first insert. The table stores the pointers it is given, and this test
  // uses just the addresses of a, b and c, never their contents.
  Hash_SetPrime(h, 4);
  int a, b, c;
  Hash_Insert(h, 5, &a);
  Hash_Insert(h, -3, &b);  // bucket of the unsigned key
  Hash_Insert(h, 5, &c);
  void *value;
  EXPECT_EQ(Hash_Lookup(h, 5, &value), 1);
  EXPECT_EQ(value, &c);
  // Removes only the newest entry of the key, so the older one, a, becomes visible again. A lookup
  // that fails returns 0 and sets the value to null.
  EXPECT_EQ(Hash_Remove(h, 5), 1);
  EXPECT_EQ(Hash_Lookup(h, 5, &value), 1);
  EXPECT_EQ(value, &a);
  EXPECT_EQ(Hash_Lookup(h, -3, &value), 1);
  EXPECT_EQ(value, &b);
  EXPECT_EQ(Hash_Lookup(h, 9, &value), 0);
  EXPECT_EQ(value, nullptr);
  Hash_Insert(h, 9, &c);
  std::vector<void *> order;
  HashEntry *e, *end;
  Hash_GetEnd(h, &end);
  // The walk follows Newer from the oldest entry until it meets the end entry, which carries no
  // value of its own. The order is that of insertion across all keys, with c last under key 9.
  for (Hash_GetFirst(h, &e); e != end; e = e->Newer) order.push_back(e->Value);
  EXPECT_EQ(order, (std::vector<void *>{&a, &b, &c}));
  int count;
  Hash_GetCount(h, &count);
  EXPECT_EQ(count, 3);
  Hash_Destroy(&h);
}

TEST(UDTReqQueue, FullQueueRefusesWithoutWaitAndKeepsOrderAcrossThreads) {
  ReqQueueStruct *q;
  ReqQueue_Create(&q);
  ReqQueue_Open(q, 4, sizeof(int));
  int v = 0, out = -1;
  EXPECT_EQ(ReqQueue_Get(q, 0, &out), 0);
  // The queue must copy each item: the same variable v is passed four times and changes in
  // between, yet 0 to 3 come out. The fifth put finds four items and is refused.
  for (v = 0; v < 4; v++) EXPECT_EQ(ReqQueue_Put(q, 0, &v), 1);
  EXPECT_EQ(ReqQueue_Put(q, 0, &v), 0);
  for (int i = 0; i < 4; i++) {
    ReqQueue_Get(q, 0, &out);
    EXPECT_EQ(out, i);
  }
  // With the second argument 1, Put waits for room and Get for an item. A thousand items through
  // four places force the producer to wait whenever it gets four ahead.
  std::thread producer([&] {
    for (int i = 0; i < 1000; i++) ReqQueue_Put(q, 1, &i);
  });
  for (int i = 0; i < 1000; i++) {
    ReqQueue_Get(q, 1, &out);
    ASSERT_EQ(out, i);
  }
  producer.join();
  ReqQueue_Destroy(&q);
}

}  // namespace
