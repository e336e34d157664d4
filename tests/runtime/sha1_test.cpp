// SHA-1: the standard's vectors, both engines against sha1sum over many lengths and piece sizes,
// and the digest rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/sha1.h"
#include "runtime/str.h"
#include "tests/runtime/reference_run.h"
#include "tests/support/support.h"

namespace {

// Feeds byte buffers through one SHA-1 context and compares the uppercase hex digest with fixed
// vectors or with what sha1sum prints for the same bytes. SetUp makes the context; TearDown
// destroys it and switches the hardware engine back on, because that switch takes no context and
// would carry over into later tests. Digest resets the context before each use, so a test can hash
// many inputs in a row on both engines. The last test does without the fixture, since it passes
// handles that were never created.
struct SHA1Fixture : testing::Test {
  SHA1Struct *Context = nullptr;
  void SetUp() override { SHA1_Create(&Context); }
  void TearDown() override {
    SHA1_Destroy(&Context);
    SHA1_SetHardwareEnabled(1);
  }
  // Hex digest of bytes fed in pieces of the given size (0: all at once).
  std::string Digest(const void *bytes, size_t length, size_t piece = 0) {
    SHA1_Reset(Context);
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    // An empty input gets a piece size of 1 to keep the step above zero; the loop then makes no
    // update at all.
    if (piece == 0) piece = length == 0 ? 1 : length;
    // The last piece is cut to what remains: 130 bytes in pieces of 64 go in as 64, 64 and 2.
    for (size_t at = 0; at < length; at += piece) SHA1_Update(Context, p + at, std::min(piece, length - at));
    SHA1_Final(Context);
    uint8_t digest[20];
    if (SHA1_GetDigest(Context, digest, sizeof(digest)) != 1) return "no digest";
    char text[41];
    String_BytesToHex(digest, 20, text, sizeof(text));
    return text;
  }
};

TEST_F(SHA1Fixture, StandardVectorsOnBothEngines) {
  std::string million(1000000, 'a');
  struct Case {
    std::string Text;
    const char *Digest;
  } cases[] = {
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {million, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  for (int hardware : {0, 1}) {
    SHA1_SetHardwareEnabled(hardware);
    for (const Case &c : cases) {
      EXPECT_EQ(Digest(c.Text.data(), c.Text.size()), c.Digest) << c.Text.size() << " hardware " << hardware;
    }
  }
}

TEST_F(SHA1Fixture, BothEnginesMatchSha1sumForEveryLengthAndPieceSize) {
  std::vector<int> lengths = ReferenceLengths(300);
  auto buffers = ReferenceBuffers(lengths, 7);
  std::vector<std::string> expected = ReferenceRun(buffers, "sha1sum b* | cut -c1-40 | tr a-f A-F");
  // The count must match before the loops index expected with the positions of buffers.
  ASSERT_EQ(expected.size(), buffers.size()) << "sha1sum is needed (coreutils)";
  bool hasHardware = SHA1_SetHardwareEnabled(1) == 1;
  for (int hardware : {0, 1}) {
    if (hardware && !hasHardware) continue;
    SHA1_SetHardwareEnabled(hardware);
    for (size_t i = 0; i < buffers.size(); i++) {
      const std::vector<uint8_t> &bytes = buffers[i];
      ASSERT_EQ(Digest(bytes.data(), bytes.size()), expected[i]) << "length " << bytes.size();
      if (bytes.size() > 400 && bytes.size() < 100000) {
        // SHA-1 works on 64-byte blocks, so 63, 64 and 65 end just before, on and just after a
        // block boundary.
        for (size_t piece : {1, 63, 64, 65, 200}) {
          EXPECT_EQ(Digest(bytes.data(), bytes.size(), piece), expected[i]) << bytes.size() << "/" << piece;
        }
      }
    }
  }
  if (!hasHardware) GTEST_SKIP() << "no SHA extensions on this CPU: only the portable engine was tested";
}

TEST_F(SHA1Fixture, DigestNeedsFinalAndTwentyBytesOfRoom) {
  uint8_t digest[20];
  {
    LogCapture log;
    EXPECT_EQ(SHA1_GetDigest(Context, digest, sizeof(digest)), 0);
    EXPECT_EQ(log.Text, "SHA1 must be generated first!\n");
  }
  SHA1_Update(Context, "abc", 3);
  SHA1_Final(Context);
  // One byte short of the 20-byte digest is refused, and the refusal leaves the digest available
  // to the next call.
  EXPECT_EQ(SHA1_GetDigest(Context, digest, 19), 0);
  EXPECT_EQ(SHA1_GetDigest(Context, digest, 20), 1);
  EXPECT_EQ(digest[0], 0xA9);
  // Reset starts over: the digest must be generated again.
  SHA1_Reset(Context);
  LogCapture log;
  EXPECT_EQ(SHA1_GetDigest(Context, digest, 20), 0);
}

TEST(SHA1Death, WrongHandlesAreFatal) {
  EXPECT_FATAL_REPORT(SHA1_Update(nullptr, "a", 1), "Pointer is NULL");
  auto wrong = [] {
    SHA1Struct fake{};
    SHA1_Final(&fake);
  };
  EXPECT_FATAL_REPORT(wrong(), "Struct mismatch pointer \\(0x[0-9A-F]+:NULL != sha1\\.c\\)");
}

}  // namespace
