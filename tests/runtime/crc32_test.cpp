// CRC-32: known values, continuation, and both engines against Python's zlib over many lengths.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/crc32.h"
#include "runtime/str.h"
#include "tests/runtime/reference_run.h"

namespace {

struct Crc32Engines : testing::Test {
  // The choice of engine outlives a test, so the hardware engine is switched on again here, even
  // after an assertion has ended the test early.
  void TearDown() override { Crc32_SetHardwareEnabled(1); }
};

TEST_F(Crc32Engines, KnownValues) {
  struct Case {
    const char *Text;
    uint32_t Crc;
  } cases[] = {
      {"", 0},
      {"a", 0xE8B7BE43},
      {"123456789", 0xCBF43926},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
      {"MAIN.LST", 0x3EAFFCC7},
  };
  for (int hardware : {0, 1}) {
    Crc32_SetHardwareEnabled(hardware);
    for (const Case &c : cases) EXPECT_EQ(Memory_Crc32(c.Text, strlen(c.Text)), c.Crc) << c.Text;
  }
  // A null pointer is accepted with length 0 and gives the same value as an empty text.
  EXPECT_EQ(Memory_Crc32(nullptr, 0), 0u);
}

TEST_F(Crc32Engines, BothEnginesMatchZlibAndContinueAcrossPieces) {
  std::vector<int> lengths = ReferenceLengths(300);
  auto buffers = ReferenceBuffers(lengths, 99);
  // One Python run prints one line per buffer file. Results are matched by index, so the order of
  // the b* names must be the order of the buffers.
  std::vector<std::string> expected = ReferenceRun(
      buffers,
      "/usr/bin/python3 -c 'import sys,zlib\nfor n in sys.argv[1:]: print(\"%08X\" % zlib.crc32(open(n,\"rb\").read()))' b*");
  ASSERT_EQ(expected.size(), buffers.size()) << "python3 with zlib is needed";
  // A return value other than 1 means that the hardware engine cannot be used here.
  bool hasHardware = Crc32_SetHardwareEnabled(1) == 1;
  for (int hardware : {0, 1}) {
    if (hardware && !hasHardware) continue;
    Crc32_SetHardwareEnabled(hardware);
    for (size_t i = 0; i < buffers.size(); i++) {
      const std::vector<uint8_t> &bytes = buffers[i];
      char text[16];
      snprintf(text, sizeof(text), "%08X", Memory_Crc32(bytes.data(), bytes.size()));
      ASSERT_EQ(text, expected[i]) << "length " << bytes.size() << " hardware " << hardware;
      // Continued in pieces of uneven sizes, starting from 0.
      uint32_t crc = 0;
      size_t at = 0;
      // The pieces are 1, 4, 13, 40 and so on, so they start at offsets 0, 1, 5, 18 and 58, and
      // the last one is cut to what is left.
      for (size_t piece = 1; at < bytes.size(); piece = piece * 3 + 1) {
        size_t take = std::min(piece, bytes.size() - at);
        crc = Memory_Crc32Update(crc, bytes.data() + at, take);
        at += take;
      }
      EXPECT_EQ(crc, Memory_Crc32(bytes.data(), bytes.size())) << "length " << bytes.size();
    }
  }
  // The skip comes after the loops, so the table engine has been checked in full by then.
  if (!hasHardware) GTEST_SKIP() << "no PCLMULQDQ on this CPU: only the table engine was tested";
}

}  // namespace
