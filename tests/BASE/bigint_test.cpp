// Big integers: conversions, signed arithmetic and shifts by table, and modular powers of random
// 768-bit numbers checked against Python's pow().
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BASE/bigint.h"
#include "tests/support/support.h"

namespace {

// Holds one big integer for the length of a scope, opened in the constructor and closed in the
// destructor, so a test that returns early through ASSERT still releases it. The tests build
// operands from hex text, pass the raw X to the BigInt functions and compare results as text
// through Hex(). Fixed tables cover conversions, signs, shifts and small powers; the random test
// has Python compute the same powers, products and remainders, and compares the answers job by
// job.
struct Number {
  BigIntStruct *X = nullptr;
  Number() { BigInt_Open(&X); }
  explicit Number(const char *hex) : Number() { BigInt_FromHex(X, hex); }
  ~Number() { BigInt_Close(&X); }
  // Signed hexadecimal text, lower case, "0" for zero.
  std::string Hex() const {
    uint8_t bytes[512];
    int32_t written = 0;
    EXPECT_EQ(BigInt_ToBytes(X, bytes, sizeof(bytes), &written), 1);
    std::string text = X->Negative ? "-" : "";
    static const char digits[] = "0123456789abcdef";
    bool leading = true;
    // Bytes come most significant first and each gives its high digit before its low one. Zeros
    // are dropped only until the first nonzero digit, so 01 0f gives "10f".
    for (int32_t i = 0; i < written; i++) {
      for (int shift : {4, 0}) {
        int digit = (bytes[i] >> shift) & 15;
        if (leading && digit == 0) continue;
        leading = false;
        text += digits[digit];
      }
    }
    // With no nonzero digit the sign is dropped too, so a zero flagged negative also reads "0";
    // the arithmetic test checks the flag itself for that reason.
    return leading ? "0" : text;
  }
};

TEST(BigInt, HexAndBytesConvert) {
  struct Case { const char *text; int result; const char *hex; };
  const Case cases[] = {
      {"-1F", 1, "-1f"}, {"ff", 1, "ff"}, {"12x34", 1, "12"}, {"", 0, "0"},
      {"000000000000000123456789abcdef", 1, "123456789abcdef"}, {"-0", 1, "0"},
  };
  // Parsing stops at the first character that is not a hex digit and keeps what came before, so
  // "12x34" succeeds as 12. Empty text fails and leaves zero.
  for (const Case &c : cases) {
    Number n;
    EXPECT_EQ(BigInt_FromHex(n.X, c.text), c.result) << c.text;
    EXPECT_EQ(n.Hex(), c.hex) << c.text;
  }
  Number none;
  EXPECT_EQ(BigInt_FromHex(none.X, nullptr), 0);

  // 2^767 takes 96 bytes; 255 one; a buffer too small refuses.
  const std::string topText = "8" + std::string(191, '0');
  Number top(topText.c_str());
  uint8_t bytes[96];
  int32_t written = 0;
  EXPECT_EQ(BigInt_ToBytes(top.X, bytes, 96, &written), 1);
  EXPECT_EQ(written, 96);
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(BigInt_BitLength(top.X), 768);
  EXPECT_EQ(BigInt_ToBytes(top.X, bytes, 95, &written), 0);
  Number small("ff");
  EXPECT_EQ(BigInt_ToBytes(small.X, bytes, 1, &written), 1);
  EXPECT_EQ(written, 1);

  // 96 bytes with a leading zero byte give at most 95 significant bytes, and round-trip.
  uint8_t input[96];
  // input[1] is 1 * 7 + 3 = 10, not zero, so exactly 95 bytes are significant once input[0] is
  // cleared.
  for (int i = 0; i < 96; i++) input[i] = static_cast<uint8_t>(i * 7 + 3);
  input[0] = 0;
  Number fromBytes;
  EXPECT_EQ(BigInt_FromBytes(fromBytes.X, input, 96), 1);
  EXPECT_EQ(BigInt_ByteLength(fromBytes.X), 95);
  EXPECT_EQ(BigInt_ToBytes(fromBytes.X, bytes, 96, &written), 1);
  EXPECT_EQ(written, 95);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 95), std::vector<uint8_t>(input + 1, input + 96));
  // A length of zero succeeds and must replace the earlier 95-byte value with zero.
  EXPECT_EQ(BigInt_FromBytes(fromBytes.X, input, 0), 1);
  EXPECT_EQ(fromBytes.Hex(), "0");
}

TEST(BigInt, SignedArithmeticAndShifts) {
  struct Case { const char *a; const char *b; const char *sum; const char *difference; };
  const Case cases[] = {
      {"5", "7", "c", "-2"},
      {"-5", "7", "2", "-c"},
      {"7", "7", "e", "0"},
      {"-7", "-7", "-e", "0"},
      {"ffffffffffffffff", "1", "10000000000000000", "fffffffffffffffe"},
      {"1", "-100000000", "-ffffffff", "100000001"},
  };
  for (const Case &c : cases) {
    Number a(c.a), b(c.b), r;
    BigInt_Add(r.X, a.X, b.X);
    EXPECT_EQ(r.Hex(), c.sum) << c.a << " + " << c.b;
    BigInt_Sub(r.X, a.X, b.X);
    EXPECT_EQ(r.Hex(), c.difference) << c.a << " - " << c.b;
    // Zero must not carry a sign: Negative may be set only while Used is above 0. The 7 - 7 row
    // reaches this.
    EXPECT_EQ(r.X->Negative == 0 || r.X->Used > 0, true);
    // Comes last because it overwrites a, which the subtraction above still needs.
    BigInt_Add(a.X, a.X, b.X);  // the result may be an operand
    EXPECT_EQ(a.Hex(), c.sum);
  }
  Number three("123456789abcdef0123456789"), r;
  // The number has 25 hex digits with a leading 1, so 97 bits; a shift by 100 leaves nothing, and
  // the return value 0 reports that.
  EXPECT_EQ(BigInt_ShiftRight(r.X, three.X, 100), 0);
  EXPECT_EQ(r.Hex(), "0");
  BigInt_ShiftLeft(three.X, three.X, 36);
  EXPECT_EQ(three.Hex(), "123456789abcdef0123456789000000000");
  // Left by 36 bits adds nine hex digits and right by 40 removes ten, so only the final 9 of the
  // original is lost.
  EXPECT_EQ(BigInt_ShiftRight(three.X, three.X, 40), 1);
  EXPECT_EQ(three.Hex(), "123456789abcdef012345678");
  Number five("5"), seven("7");
  // Subtracting magnitudes has no way to give a negative result, so 5 - 7 returns 0.
  EXPECT_EQ(BigInt_SubMagnitude(r.X, five.X, seven.X), 0);
  EXPECT_EQ(BigInt_TestBit(five.X, 2), 1);
  EXPECT_EQ(BigInt_TestBit(five.X, 1), 0);
  // Positions below zero or past the top of the number read as clear bits.
  EXPECT_EQ(BigInt_TestBit(five.X, -1), 0);
  EXPECT_EQ(BigInt_TestBit(five.X, 64), 0);
}

TEST(BigInt, SmallPowersAndRemainders) {
  struct Case { const char *base; const char *exponent; const char *modulus; const char *result; };
  const Case cases[] = {
      {"2", "a", "3e8", "18"},       // 2^10 mod 1000 = 24 (even modulus)
      {"1234", "0", "3e8", "1"},     // exponent 0 gives 1
      {"2", "a", "3e9", "17"},       // odd modulus 1001
      {"-3", "3", "7", "6"},         // the magnitude of the base
      {"5", "3", "1", "0"},
  };
  Number scratch;
  // In the -3 row, 3^3 = 27 leaves 6 modulo 7; a signed base would give -27, which leaves 1.
  for (const Case &c : cases) {
    Number b(c.base), e(c.exponent), m(c.modulus), r;
    ASSERT_EQ(BigInt_ModExp(r.X, b.X, e.X, m.X), 1);
    EXPECT_EQ(r.Hex(), c.result) << c.base << "^" << c.exponent << " mod " << c.modulus;
  }
  Number a("123456789abcdef0123456789abcdef"), m("fedcba987"), r, product;
  ASSERT_EQ(BigInt_Mod(scratch.X, r.X, a.X, m.X), 1);
  // A multiple of m leaves 0; random remainders are checked against Python below.
  EXPECT_LT(BigInt_CompareMagnitude(r.X, m.X), 0);
  BigInt_Mul(scratch.X, product.X, m.X, a.X);
  ASSERT_EQ(BigInt_Mod(scratch.X, r.X, product.X, m.X), 1);
  EXPECT_EQ(r.Hex(), "0");
  Number zero;
  LogCapture log;
  // A zero modulus is reported by returning 0, for the remainder and the power alike.
  EXPECT_EQ(BigInt_Mod(scratch.X, r.X, a.X, zero.X), 0);
  EXPECT_EQ(BigInt_ModExp(r.X, a.X, a.X, zero.X), 0);
}

std::string RandomHex(std::mt19937_64 &generator, int bits) {
  std::string text;
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < bits / 4; i++) text += digits[generator() & 15];
  return text;
}

TEST(BigInt, RandomPowersProductsAndRemaindersMatchPython) {
  // The fixed seed gives the same jobs on every run, so a failure can be repeated.
  std::mt19937_64 generator(20261219);
  struct Job { std::string base, exponent, modulus; };
  std::vector<Job> jobs;
  for (int i = 0; i < 40; i++) {
    // Every fourth job has an exponent as long as the modulus; the others use 160 bits.
    Job job{RandomHex(generator, 768), RandomHex(generator, i % 4 == 0 ? 768 : 160), RandomHex(generator, 768)};
    if (i % 3 == 0) job.modulus.back() = '4';  // even moduli take the plain road
    // Seven leading zero digits shorten the modulus by at least 28 bits while the base keeps its
    // length. Every fifteenth job is both shortened and even.
    if (i % 5 == 0) job.modulus = "0000000" + job.modulus.substr(7);  // fewer limbs
    jobs.push_back(job);
  }
  jobs.push_back({RandomHex(generator, 768),
                  RandomHex(generator, 160),
                  "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDE"
                  "F9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563"});
  std::ostringstream script;
  script << "import sys\n";
  // Each job prints one line of three values, in job order, and the reading loop below relies on
  // that order. Python's %x writes lower case without leading zeros, the same form as Hex().
  for (const Job &job : jobs) {
    script << "b,e,m=0x" << job.base << ",0x" << job.exponent << ",0x" << job.modulus << "\n"
           << "print('%x %x %x' % (pow(b,e,m), b*m, b % m))\n";
  }
  TempFolder folder;
  FILE *file = fopen(folder.File("pow.py").c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs(script.str().c_str(), file);
  // Closing flushes the script to disk, which must happen before Python opens it.
  fclose(file);
  int status = -1;
  std::string output = RunCommand("/usr/bin/python3 " + folder.File("pow.py"), &status);
  // Stops here if Python failed, since the comparisons below would have no valid answers to read.
  ASSERT_EQ(status, 0) << output;
  std::istringstream lines(output);
  Number scratch;
  for (const Job &job : jobs) {
    std::string power, product, remainder;
    lines >> power >> product >> remainder;
    Number b(job.base.c_str()), e(job.exponent.c_str()), m(job.modulus.c_str()), r;
    ASSERT_EQ(BigInt_ModExp(r.X, b.X, e.X, m.X), 1);
    EXPECT_EQ(r.Hex(), power) << job.base << " " << job.exponent << " " << job.modulus;
    BigInt_Mul(scratch.X, r.X, b.X, m.X);
    EXPECT_EQ(r.Hex(), product);
    BigInt_Mod(scratch.X, r.X, b.X, m.X);
    EXPECT_EQ(r.Hex(), remainder);
  }
}

TEST(BigIntDeathTest, ForeignHandleIsFatal) {
  // EXPECT_EXIT runs the call in a child process, so the exit with code 1 ends only that child;
  // the message is matched against its stderr.
  EXPECT_EXIT(BigInt_SetZero(nullptr), testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
}

}  // namespace
