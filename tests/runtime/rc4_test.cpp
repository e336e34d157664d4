// RC4: the published keystream vectors of RFC 6229, a plain reference over random keys and cuts
// of the stream (for the block code and the single steps), round trips, the key schedule's rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/rc4.h"
#include "runtime/str.h"
#include "tests/support/support.h"

namespace {

struct Vector {
  int Offset;
  const char *Hex;  // 16 keystream bytes at Offset
};

// RFC 6229, keys 0x0102030405 (40 bits) and 0x0102...10 (128 bits).
const Vector k40[] = {
    {0, "B2396305F03DC027CCC3524A0A1118A8"},    {16, "6982944F18FC82D589C403A47A0D0919"},
    {240, "28CB1132C96CE286421DCAADB8B69EAE"},  {256, "1CFCF62B03EDDB641D77DFCF7F8D8C93"},
    {752, "EC10327BDE2BEEFD18F9277680457E22"},  {768, "EB62638D4F0BA1FE9FCA20E05BF8FF2B"},
    {1008, "45129048E6A0ED0B56B490338F078DA5"}, {1024, "30ABBCC7C20B01609F23EE2D5F6BB7DF"},
    {1520, "3294F744D8F9790507E70F62E5BBCEEA"}, {1536, "D8729DB41882259BEE4F825325F5A130"},
    {2032, "1EB14A0C13B3BF47FA2A0BA93AD45B8B"}, {2048, "CC582F8BA9F265E2B1BE9112E975D2D7"},
    {3056, "F2E30F9BD102ECBF75AAADE9BC35C43C"}, {3072, "EC0E11C479DC329DC8DA7968FE965681"},
    {4080, "068326A2118416D21F9D04B2CD1CA050"}, {4096, "FF25B58995996707E51FBDF08B34D875"},
};
const Vector k128[] = {
    {0, "9AC7CC9A609D1EF7B2932899CDE41B97"},    {16, "5248C4959014126A6E8A84F11D1A9E1C"},
    {240, "065902E4B620F6CC36C8589F66432F2B"},  {256, "D39D566BC6BCE3010768151549F3873F"},
    {752, "C5ECF88DE897FD57FED301701B82A259"},  {768, "ECCBE13DE1FCC91C11A0B26C0BC8FA4D"},
    {1008, "E7A72574F8782AE26AABCF9EBCD66065"}, {1024, "BDF0324E6083DCC6D3CEDD3CA8C53C16"},
    {1520, "B40110C4190B5622A96116B0017ED297"}, {1536, "FFA0B514647EC04F6306B892AE661181"},
    {2032, "D03D1BC03CD33D70DFF9FA5D71963EBD"}, {2048, "8A44126411EAA78BD51E8D87A8879BF5"},
    {3056, "FABEB76028ADE2D0E48722E46C4615A3"}, {3072, "C05D88ABD50357F935A63C59EE537623"},
    {4080, "FF38265C1642C1ABE8D3C2FE5E572BF8"}, {4096, "A36A4C301AE8AC13610CCBC12256CACC"},
};

std::string Hex(const uint8_t *bytes, int count) {
  char text[256];
  String_BytesToHex(bytes, count, text, sizeof(text));
  return text;
}

TEST(RC4, KeystreamMatchesRfc6229) {
  struct Case {
    int KeyLength;
    const Vector *Vectors;
  } cases[] = {{5, k40}, {16, k128}};
  for (const Case &c : cases) {
    uint8_t key[16];
    for (int i = 0; i < 16; i++) key[i] = static_cast<uint8_t>(i + 1);
    // In one call, in pieces shorter than a word, and in pieces that start off word boundaries:
    // the stream must not depend on the cut.
    for (int piece : {4112, 7, 1000}) {
      RC4Struct *rc4 = nullptr;
      RC4_Create(&rc4);
      ASSERT_EQ(RC4_SetKey(rc4, key, c.KeyLength), 1);
      std::vector<uint8_t> stream(4112, 0);
      for (int at = 0; at < 4112; at += piece) RC4_Crypt(rc4, stream.data() + at, std::min(piece, 4112 - at));
      for (int v = 0; v < 16; v++) {
        EXPECT_EQ(Hex(stream.data() + c.Vectors[v].Offset, 16), c.Vectors[v].Hex)
            << "key " << c.KeyLength * 8 << " offset " << c.Vectors[v].Offset;
      }
      RC4_Destroy(&rc4);
      EXPECT_EQ(rc4, nullptr);
    }
  }
}

// The textbook cipher, one byte at a time, as the reference.
std::vector<uint8_t> ReferenceStream(const std::vector<uint8_t> &key, size_t length) {
  uint8_t s[256];
  for (int i = 0; i < 256; i++) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; i++) {
    j = (j + s[i] + key[i % key.size()]) & 255;
    std::swap(s[i], s[j]);
  }
  std::vector<uint8_t> stream(length);
  for (size_t n = 0, i = 0, j = 0; n < length; n++) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    stream[n] = s[(s[i] + s[j]) & 255];
  }
  return stream;
}

// Random keys and data, each crypted in place in pieces: the cuts put the block code's entry at
// every offset of i, with whole blocks, short tails and pieces too short for a block between.
TEST(RC4, MatchesTheReferenceOverRandomKeysAndCuts) {
  struct Case {
    int KeyLength;
    std::vector<int> Pieces;  // lengths of the successive calls
  } cases[] = {
      {5, {65536}}, {16, {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610}}, {255, {16 * 1024, 1, 16 * 1024}},
      {1, {31, 32, 33, 15, 17, 4099}}, {13, {7, 1000, 7, 1000, 3}}, {40, {1048576 + 5}},
  };
  uint32_t seed = 2024;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int blocks = 1; blocks >= 0; blocks--) {
    // Without SSE4.1 both rounds take single steps.
    RC4_SetBlocksEnabled(blocks);
    for (const Case &c : cases) {
      std::vector<uint8_t> key(c.KeyLength);
      for (uint8_t &b : key) b = static_cast<uint8_t>(next() >> 24);
      size_t total = 0;
      for (int piece : c.Pieces) total += piece;
      std::vector<uint8_t> data(total);
      for (uint8_t &b : data) b = static_cast<uint8_t>(next() >> 24);
      std::vector<uint8_t> expected = ReferenceStream(key, total);
      for (size_t n = 0; n < total; n++) expected[n] ^= data[n];
      RC4Struct *rc4 = nullptr;
      RC4_Create(&rc4);
      RC4_SetKey(rc4, key.data(), c.KeyLength);
      size_t at = 0;
      for (int piece : c.Pieces) {
        RC4_Crypt(rc4, data.data() + at, piece);
        at += piece;
      }
      RC4_Destroy(&rc4);
      size_t first = 0;
      while (first < total && data[first] == expected[first]) first++;
      EXPECT_EQ(first, total) << "key length " << c.KeyLength << ", blocks " << blocks << ": first wrong byte";
    }
  }
  RC4_SetBlocksEnabled(1);
}

TEST(RC4, ClassicTextsAndRoundTripAfterReset) {
  struct Case {
    const char *Key, *Text, *Cipher;
  } cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "45A01F645FC35B383552544B9BF5"},
  };
  RC4Struct *encrypt = nullptr, *decrypt = nullptr;
  RC4_Create(&encrypt);
  RC4_Create(&decrypt);
  for (const Case &c : cases) {
    RC4_Reset(encrypt);
    RC4_Reset(decrypt);
    RC4_SetKey(encrypt, c.Key, strlen(c.Key));
    RC4_SetKey(decrypt, c.Key, strlen(c.Key));
    std::string text = c.Text;
    RC4_Crypt(encrypt, text.data(), text.size());
    EXPECT_EQ(Hex(reinterpret_cast<const uint8_t *>(text.data()), text.size()), c.Cipher);
    RC4_Crypt(decrypt, text.data(), text.size());
    EXPECT_EQ(text, c.Text);
  }
  // A length of 0 moves nothing.
  uint8_t byte = 0x5A;
  RC4_Crypt(encrypt, &byte, 0);
  EXPECT_EQ(byte, 0x5A);
  RC4_Destroy(&encrypt);
  RC4_Destroy(&decrypt);
}

TEST(RC4Death, KeysOf256BytesOrNoneAreFatal) {
  auto tooLong = [] {
    RC4Struct *rc4 = nullptr;
    RC4_Create(&rc4);
    uint8_t key[256] = {};
    RC4_SetKey(rc4, key, 256);
  };
  EXPECT_FATAL_REPORT(tooLong(), "Key length too long \\(256 > 256\\)\n");
  auto empty = [] {
    RC4Struct *rc4 = nullptr;
    RC4_Create(&rc4);
    RC4_SetKey(rc4, "", 0);
  };
  EXPECT_FATAL_REPORT(empty(), "Assertion failed \\(length >= 1\\)");
}

}  // namespace
