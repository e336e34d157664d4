// Comp2 encoder and container writer. The encoder parses greedily over hash chains, on a virtual
// input that starts with the decoder's 4036 blanks (matches into them are legal), codes each symbol
// with the shared adaptive tree bit by bit (codes can pass 16 bits) and then updates the tree as the
// decoder will. Every compressed chunk is decoded again before it is written.
#include "skin/ffs-pack.h"

#include <algorithm>
#include <cstring>

#include "runtime/core.h"
#include "skin/ffs-cmp2.h"
#include "skin/ffscntnr.h"

// Turns a list of files into one container that FFS_Open can read. FFSPack_Build keys and sorts
// the files, has StoreChunk pack each one, and only then lays out header, directory, chunks and
// trailer, because the offsets depend on the stored sizes. Packing itself has two stages:
// FFSPack_Compress parses the bytes into literals and matches, and FFSPack_EncodeSymbols turns
// those into bits with a tree of its own. Nothing is written to disk here; the results are byte
// vectors of the caller.
constexpr int kHashBits = 15;
constexpr int kHashSize = 1 << kHashBits;
// Bounds the search time for repetitive data; a longer match further down the chain is then not
// found.
constexpr int kChainDepth = 64;
constexpr int kMaxDistance = kComp2RingSize - 1;
constexpr int kPadBytes = 4;  // the tail of the container that its CRC leaves out
static const uint8_t kComp2Magic[4] = {'F', 'F', 'C', '@'};

namespace {

// Most significant bit first; the last byte is padded with zeros.
struct BitWriter {
  std::vector<uint8_t> *Out;
  uint64_t Pending = 0;
  int Count = 0;
  // Between calls fewer than 8 bits are pending. Putting 101 and then 101010 makes 9 bits: 0xB5
  // goes out and a single 0 stays.
  void Put(uint32_t value, int bits) {
    Pending = (Pending << bits) | (value & ((1ull << bits) - 1));
    Count += bits;
    while (Count >= 8) {
      Count -= 8;
      Out->push_back(static_cast<uint8_t>(Pending >> Count));
    }
    Pending &= (1ull << Count) - 1;
  }
  void Flush() {
    if (Count > 0) Out->push_back(static_cast<uint8_t>(Pending << (8 - Count)));
    Count = 0;
    Pending = 0;
  }
};

// The first byte of each position code and its length, inverted from the decoder's table.
struct PositionCodes {
  uint8_t First[64];
  uint8_t Length[64];
};
constexpr PositionCodes MakePositionCodes() {
  PositionCodes codes{};
  // Runs downwards so that the lowest byte of each code is stored last and stays. Code 1 covers
  // 0x20 to 0x2F, which leaves First 0x20 and Length 4.
  for (int i = 255; i >= 0; i--) {
    codes.First[kComp2Position.Code[i]] = static_cast<uint8_t>(i);
    codes.Length[kComp2Position.Code[i]] = kComp2Position.Length[i];
  }
  return codes;
}
constexpr PositionCodes kPositionCodes = MakePositionCodes();

// Returns the length of the code sent.
int EncodeChar(Comp2Struct *tree, BitWriter *bits, int symbol) {
  uint8_t path[kComp2TreeSize];
  int depth = 0;
  // Pairs start at even nodes, so an odd node is the second of its pair and stands for bit 1. The
  // walk goes from leaf to root, and the bits are therefore sent in reverse.
  for (int node = tree->Parent[symbol + kComp2TreeSize]; node != kComp2Root; node = tree->Parent[node]) {
    path[depth++] = static_cast<uint8_t>(node & 1);
  }
  int length = depth;
  while (depth > 0) bits->Put(path[--depth], 1);
  // Only after the code is out: the decoder needs the old tree to read this symbol.
  Comp2_Update(tree, symbol);
  return length;
}

void EncodePosition(BitWriter *bits, int position) {
  // Position 86 has upper part 1 and low part 22, so it is sent as 0010 and then 010110.
  int upper = position >> 6;
  int length = kPositionCodes.Length[upper];
  bits->Put(kPositionCodes.First[upper] >> (8 - length), length);
  bits->Put(static_cast<uint32_t>(position & 0x3F), 6);
}

// Four bytes are hashed because that is the shortest match. Collisions do no harm, since
// candidates are compared byte by byte.
uint32_t Hash4(const uint8_t *p) {
  uint32_t word = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return (word * 2654435761u) >> (32 - kHashBits);
}

void PutWord(std::vector<uint8_t> *out, uint32_t value) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

int FFSPack_EncodeSymbols(const FFSPackSymbol *symbols, size_t count, uint32_t length, std::vector<uint8_t> *chunk,
                          int *longestCode) {
  CORE_CHECK_POINTER(chunk);
  // The decoder refuses an unpacked length of 0, so no such chunk is made.
  if (length < 1) {
    Core_Print("Comp2: nothing to compress\n");
    return 0;
  }
  chunk->clear();
  chunk->insert(chunk->end(), kComp2Magic, kComp2Magic + 4);
  // Written as given: the caller has to see to it that the symbols unpack to exactly length bytes.
  PutWord(chunk, ~length);
  void *state = nullptr;
  Comp2_Create(&state);
  auto *tree = static_cast<Comp2Struct *>(state);
  Comp2_StartHuff(tree);
  BitWriter bits{chunk};
  int longest = 0;
  for (size_t i = 0; i < count; i++) {
    int symbol = symbols[i].Symbol;
    CORE_ASSERT(symbol < kComp2Symbols && symbols[i].Position < kComp2RingSize, "Comp2 symbol out of range");
    longest = std::max(longest, EncodeChar(tree, &bits, symbol));
    if (symbol >= 256) EncodePosition(&bits, symbols[i].Position);
  }
  bits.Flush();
  Comp2_Destroy(&state);
  if (longestCode != nullptr) *longestCode = longest;
  return 1;
}

int FFSPack_Compress(const uint8_t *data, uint32_t length, std::vector<uint8_t> *chunk, int *longestCode) {
  CORE_CHECK_POINTER(data);
  CORE_CHECK_POINTER(chunk);
  // With the blanks in front, an index into text modulo 4096 is also the decoder's ring index for
  // that byte.
  std::vector<uint8_t> text(kComp2RingStart, ' ');
  text.insert(text.end(), data, data + length);
  const int64_t end = static_cast<int64_t>(text.size());
  std::vector<int32_t> head(kHashSize, -1);
  std::vector<int32_t> previous(kComp2RingSize, -1);
  auto insert = [&](int64_t at) {
    if (at + 4 > end) return;
    uint32_t h = Hash4(&text[at]);
    // Each slot is reused after 4096 positions. Candidates lie at most 4095 back, so their links
    // have not been overwritten yet.
    previous[at & (kComp2RingSize - 1)] = head[h];
    head[h] = static_cast<int32_t>(at);
  };
  for (int64_t at = 0; at < kComp2RingStart; at++) insert(at);

  std::vector<FFSPackSymbol> symbols;
  symbols.reserve(length / 4 + 16);
  int64_t at = kComp2RingStart;
  while (at < end) {
    int room = static_cast<int>(std::min<int64_t>(kComp2LookAhead, end - at));
    int best = 0;
    int64_t bestFrom = 0;
    if (room >= kComp2MinMatch) {
      int64_t candidate = head[Hash4(&text[at])];
      for (int depth = 0; candidate >= 0 && at - candidate <= kMaxDistance && depth < kChainDepth; depth++) {
        const uint8_t *a = &text[candidate];
        const uint8_t *b = &text[at];
        // A candidate that differs at index best cannot beat the current match. best is below room
        // here, because a match of full length leaves the loop.
        if (a[best] == b[best]) {
          int n = 0;
          while (n < room && a[n] == b[n]) n++;
          // Chains run from near to far, so on equal length the nearer match stays, and its
          // position code is never longer. n may run past at, since the decoder copies such
          // overlaps byte by byte.
          if (n > best) {
            best = n;
            bestFrom = candidate;
            if (n == room) break;
          }
        }
        candidate = previous[candidate & (kComp2RingSize - 1)];
      }
    }
    if (best >= kComp2MinMatch) {
      symbols.push_back({static_cast<uint16_t>(kComp2MatchBase + best), static_cast<uint16_t>(at - bestFrom - 1)});
      // Positions inside the match are entered too, so later matches can start there.
      for (int k = 0; k < best; k++) insert(at + k);
      at += best;
    } else {
      symbols.push_back({text[at], 0});
      insert(at);
      at++;
    }
  }
  return FFSPack_EncodeSymbols(symbols.data(), symbols.size(), length, chunk, longestCode);
}

// ---- the container --------------------------------------------------------------------------

namespace {

struct PackedChunk {
  uint32_t Key;
  // Index into the caller's files, needed because sorting moves the chunks.
  int File;
  std::vector<uint8_t> Stored;
};

// The chunk as the reader will see it; compressed chunks are decoded again and compared.
int StoreChunk(const FFSPackFile &file, bool last, void *decoder, PackedChunk *chunk) {
  // A raw chunk that begins with the magic would be taken for a compressed one by the reader.
  bool mustCompress = last || (file.Length >= 4 && memcmp(file.Data, kComp2Magic, 4) == 0);
  std::vector<uint8_t> packed;
  if (!FFSPack_Compress(file.Data, file.Length, &packed)) return 0;
  if (!mustCompress && packed.size() >= file.Length) {
    chunk->Stored.assign(file.Data, file.Data + file.Length);
    return 1;
  }
  std::vector<uint8_t> check(file.Length);
  if (!Comp2_Decompress(decoder, packed.data(), static_cast<uint32_t>(packed.size()), check.data(), file.Length) ||
      memcmp(check.data(), file.Data, file.Length) != 0) {
    Core_Print("ffspack: '%s': the compressed chunk does not decode to the file\n", file.Name);
    return 0;
  }
  // The decoder stops after its last byte and never reads this padding.
  if (last) packed.insert(packed.end(), kPadBytes, 0);
  chunk->Stored = std::move(packed);
  return 1;
}

}  // namespace

int FFSPack_Build(const FFSPackFile *files, int count, uint32_t hostOffset, std::vector<uint8_t> *container) {
  CORE_CHECK_POINTER(container);
  container->clear();
  std::vector<PackedChunk> chunks(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    const FFSPackFile &file = files[i];
    CORE_CHECK_POINTER(file.Name);
    if (String_Length(file.Name) >= kFFSNameSize) {
      Core_Print("ffspack: '%s': name longer than %d bytes\n", file.Name, kFFSNameSize - 1);
      return 0;
    }
    if (file.Length < 1) {
      Core_Print("ffspack: '%s': empty file, which a container cannot hold\n", file.Name);
      return 0;
    }
    chunks[i].Key = FFS_KeyOfName(file.Name, kFFSProgramFlags);
    chunks[i].File = i;
  }
  // FFS_SeekChunk finds keys by binary search, so the directory has to ascend. Equal keys also
  // become neighbours, which lets the next loop compare pairs only.
  std::sort(chunks.begin(), chunks.end(), [](const PackedChunk &a, const PackedChunk &b) { return a.Key < b.Key; });
  for (int i = 1; i < count; i++) {
    if (chunks[i].Key == chunks[i - 1].Key) {
      Core_Print("ffspack: '%s' and '%s' have the same key %.8X\n", files[chunks[i - 1].File].Name,
                 files[chunks[i].File].Name, chunks[i].Key);
      return 0;
    }
  }

  void *decoder = nullptr;
  Comp2_Create(&decoder);
  int stored = 1;
  // Stops at the first failure, but still passes the Comp2_Destroy below.
  for (int i = 0; i < count && stored; i++) {
    stored = StoreChunk(files[chunks[i].File], i == count - 1, decoder, &chunks[i]);
  }
  Comp2_Destroy(&decoder);
  if (!stored) return 0;

  // size counts header, directory and chunks, not the trailer. It is summed in 64 bits so that the
  // limit below sees the true value.
  uint64_t size = kFFSHeaderSize + static_cast<uint64_t>(count) * kFFSEntrySize;
  for (const PackedChunk &chunk : chunks) size += kFFSChunkHeaderSize + chunk.Stored.size();
  if (static_cast<uint64_t>(hostOffset) + size + kFFSTrailerSize > UINT32_MAX) {
    Core_Print("ffspack: a container of %I64u bytes at %u passes the 4 GB its offsets can name\n", size, hostOffset);
    return 0;
  }
  container->reserve(size + kFFSTrailerSize);
  container->insert(container->end(), kFFSMagic, kFFSMagic + 4);
  PutWord(container, static_cast<uint32_t>(count));
  PutWord(container, ~static_cast<uint32_t>(count));
  PutWord(container, static_cast<uint32_t>(size));
  PutWord(container, ~static_cast<uint32_t>(size));
  PutWord(container, kFFSProgramFlags);
  // Offsets count from the start of the host file. For 2 files at host offset 0, the magic and
  // five words take 24 bytes and the directory 16, so the first chunk header is at 40.
  uint32_t offset = hostOffset + kFFSHeaderSize + static_cast<uint32_t>(count) * kFFSEntrySize;
  for (const PackedChunk &chunk : chunks) {
    PutWord(container, chunk.Key);
    PutWord(container, offset);
    offset += kFFSChunkHeaderSize + static_cast<uint32_t>(chunk.Stored.size());
  }
  // The same order as in the directory loop, on which the offsets just written depend.
  for (const PackedChunk &chunk : chunks) {
    PutWord(container, chunk.Key);
    PutWord(container, static_cast<uint32_t>(chunk.Stored.size()));
    container->insert(container->end(), chunk.Stored.begin(), chunk.Stored.end());
  }
  PutWord(container, hostOffset);
  PutWord(container, Memory_Crc32(container->data(), static_cast<int64_t>(size) - 4));
  return 1;
}
