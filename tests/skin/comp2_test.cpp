// Comp2: packer and decoder round trips over the shapes that stress LZHUF (ring wrap, tree
// reconstruction, matches into the blank prefill, codes longer than 16 bits), the adaptive tree's
// invariants, and the refusals of damaged chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/skin/ffs_fixture.h"
#include "tests/support/support.h"

using namespace ffstest;

namespace {

// Gives a test a decoder state of its own behind an untyped pointer. The codec calls take the
// pointer as it is; the two tree tests cast it to Comp2Struct to reach the tables inside.
struct Comp2Codec : testing::Test {
  void *State = nullptr;
  void SetUp() override { Comp2_Create(&State); }
  void TearDown() override { Comp2_Destroy(&State); }
  // Decodes into a buffer with guard bytes after it; false when refused or the guard was touched.
  bool Decode(const Bytes &chunk, uint32_t size, Bytes *out) {
    constexpr size_t kGuard = 64;
    // The decoder is told the bare size, so up to 64 bytes written too far still land in this
    // buffer and show up as a changed fill value.
    Bytes buffer(size + kGuard, 0xA5);
    int result = Comp2_Decompress(State, chunk.data(), static_cast<uint32_t>(chunk.size()), buffer.data(), size);
    for (size_t i = size; i < buffer.size(); i++) {
      if (buffer[i] != 0xA5) ADD_FAILURE() << "byte " << i << " written past the destination";
    }
    // Copied after a refusal too, so a caller must look at the result before it uses the bytes.
    out->assign(buffer.begin(), buffer.begin() + size);
    return result == 1;
  }
};

// The cases run one after the other on the fixture's single state, so a ring or tree left over
// from one chunk would spoil the output of the next.
TEST_F(Comp2Codec, RoundTripsThroughOneDecoderState) {
  struct Case {
    const char *Name;
    std::function<Bytes()> Make;
  } cases[] = {
      {"one byte", [] { return Text("x"); }},
      {"the magic alone", [] { return Text("FFC@"); }},
      {"blanks (first symbol a match into the prefill)", [] { return Bytes(10000, ' '); }},
      {"random 100 KB (tree rebuilt several times)", [] { return Random(100000, 1); }},
      {"repeating 300 KB (ring wraps many times)",
       [] {
         // Groups of eight bytes whose last byte is the length so far divided by 4096: the same
         // group repeats 512 times before that byte steps from 0 to 1, and so on.
         Bytes b;
         while (b.size() < 300000) b.insert(b.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'g', static_cast<uint8_t>(b.size() >> 12)});
         return b;
       }},
      {"skin-like text over 64 KiB", [] { return SkinLike(200000, 5); }},
      {"zeros 1 MB", [] { return Bytes(1 << 20, 0); }},
      {"random pieces repeated at every distance",
       [] {
         Bytes piece = Random(5000, 9), b;
         // The gap runs 1, 3, 7, 15 up to 4095, then 8190 % 4099 + 1 = 4092. Each round appends
         // that many bytes from the start of the piece, so a prefix recurs at a distance equal to
         // the gap before it.
         for (size_t gap = 1; b.size() < 150000; gap = gap * 2 % 4099 + 1) {
           b.insert(b.end(), piece.begin(), piece.begin() + static_cast<long>(gap % piece.size()));
         }
         return b;
       }},
  };
  for (const Case &c : cases) {
    Bytes input = c.Make();
    Bytes chunk, output;
    ASSERT_EQ(FFSPack_Compress(input.data(), static_cast<uint32_t>(input.size()), &chunk), 1) << c.Name;
    uint32_t size = 0;
    ASSERT_EQ(Comp2_Detect(State, chunk.data()), 1) << c.Name;
    ASSERT_EQ(Comp2_GetSize(State, chunk.data(), static_cast<uint32_t>(chunk.size()), &size), 1) << c.Name;
    EXPECT_EQ(size, input.size()) << c.Name;
    ASSERT_TRUE(Decode(chunk, size, &output)) << c.Name;
    EXPECT_TRUE(output == input) << c.Name;
  }
}

// A packer that found no matches could still pass the round trips; the size limit of a quarter is
// what shows that matches are used.
TEST_F(Comp2Codec, CompressesWhatRepeats) {
  Bytes text = SkinLike(100000, 3), chunk;
  FFSPack_Compress(text.data(), static_cast<uint32_t>(text.size()), &chunk);
  EXPECT_LT(chunk.size(), text.size() / 4);
}

// Leaf counts that grow like Fibonacci numbers stack the tree 17 levels deep over the unused
// symbols, so the first use of a fresh byte needs a code longer than 16 bits.
TEST_F(Comp2Codec, CodesLongerThan16BitsDecode) {
  // From the fourth on, each count is the sum of the two before it, as in 320 + 633 = 953.
  const int counts[] = {320, 320, 633, 953, 1586, 2539, 4125, 6664, 10789};
  std::vector<FFSPackSymbol> symbols;
  Bytes expected;
  for (int k = 0; k < 9; k++) {
    for (int i = 0; i < counts[k]; i++) {
      // Each count gets a match length of its own, hence a symbol of its own: the longest match is
      // used 320 times, the ninth, eight bytes shorter, 10789 times.
      int length = kComp2LookAhead - k;
      symbols.push_back({static_cast<uint16_t>(kComp2MatchBase + length), 0});  // the byte before: a blank
      expected.insert(expected.end(), length, ' ');
    }
  }
  // These 128 literals have not occurred before, so they still carry their starting counts, deep
  // below the much used match symbols.
  for (int b = 128; b < 256; b++) {
    symbols.push_back({static_cast<uint16_t>(b), 0});
    expected.push_back(static_cast<uint8_t>(b));
  }
  Bytes chunk, output;
  int longest = 0;
  ASSERT_EQ(FFSPack_EncodeSymbols(symbols.data(), symbols.size(), static_cast<uint32_t>(expected.size()), &chunk,
                                  &longest),
            1);
  // Without this check the decode could succeed on short codes and prove nothing about the long
  // ones.
  EXPECT_GT(longest, 16);
  ASSERT_TRUE(Decode(chunk, static_cast<uint32_t>(expected.size()), &output));
  EXPECT_TRUE(output == expected);
  // And the packer's own parse of the same bytes.
  ASSERT_EQ(FFSPack_Compress(expected.data(), static_cast<uint32_t>(expected.size()), &chunk), 1);
  ASSERT_TRUE(Decode(chunk, static_cast<uint32_t>(expected.size()), &output));
  EXPECT_TRUE(output == expected);
}

// The tree must stay a Huffman tree through updates and reconstructions: frequencies ascending in
// node order, each internal node the sum of its children, parents and children linked both ways.
TEST_F(Comp2Codec, TreeKeepsItsOrderThroughReconstruction) {
  auto *tree = static_cast<Comp2Struct *>(State);
  Comp2_StartHuff(tree);
  uint32_t seed = 11;
  int rebuilt = 0;
  for (int n = 0; n < 200000; n++) {
    // A fixed seed repeats the same sequence on each run. The shift drops the low bits, which
    // cycle quickly in a generator that wraps at 32 bits.
    seed = seed * 1664525u + 1013904223u;
    int symbol = (seed >> 8) % 1000;
    symbol = symbol < 600 ? symbol % 7 : symbol % kComp2Symbols;  // skewed, every symbol in reach
    // Looked at before the update, because a root at the maximum is the condition for rebuilding,
    // and the rebuild lowers it again.
    if (tree->Frequency[kComp2Root] == kComp2MaxFrequency) rebuilt++;
    Comp2_Update(tree, symbol);
    // The full walk is costly, so it runs on each 997th update and when the root is one short of
    // the maximum, just before a rebuild is due.
    if (n % 997 != 0 && tree->Frequency[kComp2Root] != kComp2MaxFrequency - 1) continue;
    for (int i = 0; i < kComp2Root; i++) ASSERT_LE(tree->Frequency[i], tree->Frequency[i + 1]) << "node " << i;
    for (int i = 0; i < kComp2TreeSize; i++) {
      // Values from kComp2TreeSize up stand for leaves, and Parent is indexed with the same value.
      // Smaller ones name the first of two neighbouring children, so the second is child + 1.
      int child = tree->Child[i];
      if (child >= kComp2TreeSize) {
        ASSERT_EQ(tree->Parent[child], i);
      } else {
        ASSERT_EQ(tree->Frequency[i], tree->Frequency[child] + tree->Frequency[child + 1]) << "node " << i;
        ASSERT_EQ(tree->Parent[child], i);
        ASSERT_EQ(tree->Parent[child + 1], i);
      }
    }
  }
  EXPECT_GE(rebuilt, 5);
}

// The tree update as the 1988 program writes it (linear walks, tables of 16-bit entries), as the
// oracle for ours: the two must build the very same tables, or containers made elsewhere with the
// published method would not decode.
struct PublishedTree {
  // The extra entry of freq lies above the root and stops Update's upward search. prnt holds the
  // nodes first, then one entry per symbol.
  uint16_t freq[kComp2TreeSize + 1], prnt[kComp2TreeSize + kComp2Symbols], son[kComp2TreeSize];
  void Reconst() {
    int i, j, k;
    for (i = j = 0; i < kComp2TreeSize; i++) {
      if (son[i] >= kComp2TreeSize) {
        // Rounding up keeps a used leaf above zero: 1 stays 1, 5 becomes 3. Since j never passes
        // i, the leaves can be packed to the front in place.
        freq[j] = static_cast<uint16_t>((freq[i] + 1) / 2);
        son[j++] = son[i];
      }
    }
    for (i = 0, j = kComp2Symbols; j < kComp2TreeSize; i += 2, j++) {
      uint16_t f = freq[j] = static_cast<uint16_t>(freq[i] + freq[i + 1]);
      // Finds the last node not heavier than f. The walk ends at i + 1 at the latest, as f is a
      // sum that includes that node; so the children already paired stay where they are.
      for (k = j - 1; f < freq[k]; k--) {
      }
      k++;
      // Moves the heavier nodes up by one, two bytes per entry, over slot j; f keeps the value
      // that was there.
      memmove(&freq[k + 1], &freq[k], (j - k) * 2);
      freq[k] = f;
      memmove(&son[k + 1], &son[k], (j - k) * 2);
      son[k] = static_cast<uint16_t>(i);
    }
    // Parents are linked last, because the insertions above shift nodes.
    for (i = 0; i < kComp2TreeSize; i++) {
      if ((k = son[i]) >= kComp2TreeSize) {
        prnt[k] = static_cast<uint16_t>(i);
      } else {
        prnt[k] = prnt[k + 1] = static_cast<uint16_t>(i);
      }
    }
  }
  // Adds one to the symbol's leaf and to the nodes above it, up to the root, whose parent entry of
  // 0 ends the loop. The rebuild comes first, so the root does not pass the maximum.
  void Update(int c) {
    int i, j, k, l;
    if (freq[kComp2Root] == kComp2MaxFrequency) Reconst();
    c = prnt[c + kComp2TreeSize];
    do {
      k = ++freq[c];
      if (k > freq[l = c + 1]) {
        // Finds the last node lighter than the new count. With 3, 3, 3, 4 and the first raised to
        // 4, l stops at the fourth and steps back to the third, which changes places with the
        // first.
        while (k > freq[++l]) {
        }
        l--;
        freq[c] = freq[l];
        freq[l] = static_cast<uint16_t>(k);
        i = son[c];
        prnt[i] = static_cast<uint16_t>(l);
        // A leaf has one parent entry, an internal node's children have two.
        if (i < kComp2TreeSize) prnt[i + 1] = static_cast<uint16_t>(l);
        j = son[l];
        son[l] = static_cast<uint16_t>(i);
        prnt[j] = static_cast<uint16_t>(c);
        if (j < kComp2TreeSize) prnt[j + 1] = static_cast<uint16_t>(c);
        son[c] = static_cast<uint16_t>(j);
        // The climb goes on from the new place, since its parent is the one whose sum has grown.
        c = l;
      }
    } while ((c = prnt[c]) != 0);
  }
};

TEST_F(Comp2Codec, TreeMatchesThePublishedUpdate) {
  auto *tree = static_cast<Comp2Struct *>(State);
  Comp2_StartHuff(tree);
  static PublishedTree published;
  // Both trees start from the same tables, so the test compares updates, not the initial tree. The
  // copy includes the entry above the root that the search relies on.
  memcpy(published.freq, tree->Frequency, sizeof(published.freq));
  memcpy(published.prnt, tree->Parent, sizeof(published.prnt));
  memcpy(published.son, tree->Child, sizeof(published.son));
  uint32_t seed = 5;
  for (int n = 0; n < 150000; n++) {
    seed = seed * 1664525u + 1013904223u;
    int symbol = (seed >> 8) % 1000;
    symbol = symbol < 700 ? (symbol % 3) * 100 : symbol % kComp2Symbols;
    Comp2_Update(tree, symbol);
    published.Update(symbol);
    if (n % 101 != 0) continue;
    ASSERT_EQ(memcmp(published.freq, tree->Frequency, sizeof(published.freq)), 0) << "update " << n;
    ASSERT_EQ(memcmp(published.prnt, tree->Parent, sizeof(published.prnt)), 0) << "update " << n;
    ASSERT_EQ(memcmp(published.son, tree->Child, sizeof(published.son)), 0) << "update " << n;
  }
}

TEST_F(Comp2Codec, RefusesDamagedChunks) {
  Bytes input = SkinLike(20000, 8), chunk;
  FFSPack_Compress(input.data(), static_cast<uint32_t>(input.size()), &chunk);
  const uint32_t size = static_cast<uint32_t>(input.size());
  struct Case {
    const char *Name;
    std::function<void(Bytes *)> Damage;
    // The destination size passed to the decoder; the header stores the length as its complement,
    // so ~0u means 0.
    uint32_t Size;
  } cases[] = {
      {"no magic", [](Bytes *c) { (*c)[3] = '!'; }, size},
      {"unpacked length 0", [](Bytes *c) { SetWord(c, 4, ~0u); }, 0},
      {"other destination size", [](Bytes *) {}, size - 1},
      {"shorter than its header", [](Bytes *c) { c->resize(7); }, size},
      {"stream cut short", [](Bytes *c) { c->resize(c->size() / 2); }, size},
      {"header only", [](Bytes *c) { c->resize(8); }, size},
  };
  for (const Case &c : cases) {
    Bytes damaged = chunk, output;
    c.Damage(&damaged);
    EXPECT_FALSE(Decode(damaged, c.Size, &output)) << c.Name;
  }
  Bytes output;
  // The same state has just refused six chunks and must still decode a good one.
  EXPECT_TRUE(Decode(chunk, size, &output)) << "the undamaged chunk";
}

TEST_F(Comp2Codec, FinalMatchIsCutAtTheUnpackedLength) {
  // One literal and a match of 60 offer 61 bytes for a length of 10. The 51 left over would fall
  // inside Decode's guard if they were written.
  FFSPackSymbol symbols[] = {{'a', 0}, {kComp2MatchBase + 60, 0}};
  Bytes chunk, output;
  ASSERT_EQ(FFSPack_EncodeSymbols(symbols, 2, 10, &chunk), 1);
  ASSERT_TRUE(Decode(chunk, 10, &output));
  EXPECT_TRUE(output == Bytes(10, 'a'));
}

TEST_F(Comp2Codec, SizeComesFromTheHeaderWithinWhatTheStreamCanHold) {
  Bytes chunk = Text("FFC@");
  chunk.resize(16, 0);
  // The length is stored inverted, so this reads back as 1000.
  SetWord(&chunk, 4, ~1000u);
  uint32_t size = 0;
  EXPECT_EQ(Comp2_GetSize(State, chunk.data(), 100, &size), 1);  // only the header is looked at
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(Comp2_GetSize(State, nullptr, 100, &size), 0);
  LogCapture log;
  SetWord(&chunk, 4, ~100000u);  // 92 bytes of stream cannot give 100000
  EXPECT_EQ(Comp2_GetSize(State, chunk.data(), 100, &size), 0);
  EXPECT_TRUE(log.Contains("cannot come from 100 stored bytes")) << log.Text;
  // One byte less than the header of eight.
  EXPECT_EQ(Comp2_GetSize(State, chunk.data(), 7, &size), 0);
  EXPECT_EQ(Comp2_Detect(State, Text("FFC!xxxx").data()), 0);
}

}  // namespace
