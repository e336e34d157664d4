// Comp2 decoder: LZHUF as published in 1988 with THRESHOLD 3 (symbols 256..312 are matches of 4
// to 60 bytes). One state decodes any number of chunks; its tables are allocated once and reset
// per chunk, and the decoder writes straight into the caller's buffer.
#include "skin/ffs-cmp2.h"

#include <cstring>

#include "runtime/core.h"

// Unpacks one chunk at a time into a buffer whose size the caller already knows, usually from
// Comp2_GetSize. Comp2_Decompress sets the input, bit and output fields of the Comp2Struct, resets
// tree and ring, and then goes symbol by symbol: a literal is stored as it is, a match is copied
// out of the ring. Each symbol changes the tree at once, so a stream can only be read in order
// from its start. An encoder uses Comp2_StartHuff and Comp2_Update on the same arrays and has to
// call them in the same sequence.
static const char kComp2Tag[] = "ffs-cmp2.c";
static const uint8_t kComp2Magic[4] = {'F', 'F', 'C', '@'};
// Larger than any frequency a node reaches (0x8000 at the root), so the entry after the root ends
// every search.
constexpr uint16_t kComp2Sentinel = 0xFFFF;
constexpr int kComp2RingBytes = kComp2RingSize + kComp2LookAhead - 1;
constexpr int kComp2ParentEntries = kComp2TreeSize + kComp2Symbols;

static uint32_t Comp2_ReadWord(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

static Comp2Struct *Comp2_FromState(void *state) {
  auto *codec = static_cast<Comp2Struct *>(state);
  CORE_CHECK_HANDLE(codec, kComp2Tag);
  return codec;
}

int Comp2_Create(void **state) {
  CORE_CHECK_POINTER(state);
  Comp2Struct *codec = MEMORY_NEW(Comp2Struct);
  codec->ClassCheck = kComp2Tag;
  codec->Frequency = static_cast<uint16_t *>(Memory_Alloc((kComp2TreeSize + 1) * sizeof(uint16_t), 1, CORE_SITE));
  codec->Ring = static_cast<uint8_t *>(Memory_Alloc(kComp2RingBytes, 1, CORE_SITE));
  codec->Parent = static_cast<uint16_t *>(Memory_Alloc(kComp2ParentEntries * sizeof(uint16_t), 1, CORE_SITE));
  codec->Child = static_cast<uint16_t *>(Memory_Alloc(kComp2TreeSize * sizeof(uint16_t), 1, CORE_SITE));
  *state = codec;
  return 1;
}

int Comp2_Destroy(void **state) {
  CORE_CHECK_POINTER(state);
  Comp2Struct *codec = Comp2_FromState(*state);
  *state = nullptr;
  Memory_Free(codec->Frequency, (kComp2TreeSize + 1) * sizeof(uint16_t), 1, CORE_SITE);
  Memory_Free(codec->Ring, kComp2RingBytes, 1, CORE_SITE);
  Memory_Free(codec->Parent, kComp2ParentEntries * sizeof(uint16_t), 1, CORE_SITE);
  Memory_Free(codec->Child, kComp2TreeSize * sizeof(uint16_t), 1, CORE_SITE);
  codec->ClassCheck = nullptr;
  MEMORY_DELETE(codec);
  return 1;
}

int Comp2_Detect(void *state, const uint8_t *chunk) {
  Comp2_FromState(state);
  CORE_CHECK_POINTER(chunk);
  return memcmp(chunk, kComp2Magic, sizeof(kComp2Magic)) == 0 ? 1 : 0;
}

// length is that of the whole stored chunk, but only the first 8 bytes at chunk are read, so a
// caller may pass just a peek.
int Comp2_GetSize(void *state, const uint8_t *chunk, uint32_t length, uint32_t *size) {
  Comp2_FromState(state);
  CORE_CHECK_POINTER(size);
  if (chunk == nullptr) return 0;
  if (length < kComp2HeaderSize) {
    Core_Print("[Comp2] Chunk of %u bytes has no room for its header\n", length);
    return 0;
  }
  uint32_t unpacked = ~Comp2_ReadWord(chunk + 4);
  // Worked in 64 bits because 48 times a 32-bit length can overflow. A chunk of 18 bytes has 10
  // after its header and may claim at most 480.
  uint64_t most = static_cast<uint64_t>(length - kComp2HeaderSize) * kComp2MaxBytesPerStoredByte;
  if (unpacked > most) {
    Core_Print("[Comp2] Unpacked length %u cannot come from %u stored bytes\n", unpacked, length);
    return 0;
  }
  *size = unpacked;
  return 1;
}

// ---- adaptive Huffman tree ------------------------------------------------------------------

void Comp2_StartHuff(Comp2Struct *codec) {
  CORE_CHECK_HANDLE(codec, kComp2Tag);
  uint16_t *freq = codec->Frequency;
  uint16_t *parent = codec->Parent;
  uint16_t *child = codec->Child;
  for (int i = 0; i < kComp2Symbols; i++) {
    freq[i] = 1;
    child[i] = static_cast<uint16_t>(i + kComp2TreeSize);
    parent[i + kComp2TreeSize] = static_cast<uint16_t>(i);
  }
  // Node 313 takes nodes 0 and 1 with frequency 2, and so on up to the root 624, which takes 622
  // and 623. Siblings are neighbours, so Child needs only the first of a pair.
  for (int i = 0, j = kComp2Symbols; j <= kComp2Root; i += 2, j++) {
    freq[j] = static_cast<uint16_t>(freq[i] + freq[i + 1]);
    child[j] = static_cast<uint16_t>(i);
    parent[i] = parent[i + 1] = static_cast<uint16_t>(j);
  }
  freq[kComp2TreeSize] = kComp2Sentinel;
  parent[kComp2Root] = 0;
}

// Halves every leaf's frequency (rounding up) and builds the internal nodes again in order.
static void Comp2_Reconstruct(Comp2Struct *codec) {
  uint16_t *freq = codec->Frequency;
  uint16_t *parent = codec->Parent;
  uint16_t *child = codec->Child;
  int j = 0;
  for (int i = 0; i < kComp2TreeSize; i++) {
    if (child[i] >= kComp2TreeSize) {
      // Rounding up keeps a frequency of 1 at 1, while 5 becomes 3. j never passes i, so the
      // leaves are packed to the front in place, still ascending.
      freq[j] = static_cast<uint16_t>((freq[i] + 1) / 2);
      child[j] = child[i];
      j++;
    }
  }
  for (int i = 0, node = kComp2Symbols; node < kComp2TreeSize; i += 2, node++) {
    uint16_t f = static_cast<uint16_t>(freq[i] + freq[i + 1]);
    // The sum goes behind all nodes of equal or lower frequency. The walk down stops at i + 1 at
    // the latest, since the sum is no smaller than either part.
    freq[node] = f;
    int k = node - 1;
    while (f < freq[k]) k--;
    k++;
    size_t moved = static_cast<size_t>(node - k) * sizeof(uint16_t);
    memmove(&freq[k + 1], &freq[k], moved);
    freq[k] = f;
    memmove(&child[k + 1], &child[k], moved);
    child[k] = static_cast<uint16_t>(i);
  }
  for (int i = 0; i < kComp2TreeSize; i++) {
    int k = child[i];
    if (k >= kComp2TreeSize) {
      parent[k] = static_cast<uint16_t>(i);
    } else {
      parent[k] = parent[k + 1] = static_cast<uint16_t>(i);
    }
  }
}

void Comp2_Update(Comp2Struct *codec, int symbol) {
  uint16_t *freq = codec->Frequency;
  uint16_t *parent = codec->Parent;
  uint16_t *child = codec->Child;
  // Must come before the leaf is looked up, because rebuilding moves nodes.
  if (freq[kComp2Root] == kComp2MaxFrequency) Comp2_Reconstruct(codec);
  int c = parent[symbol + kComp2TreeSize];
  do {
    int k = ++freq[c];
    if (k > freq[c + 1]) {
      // The last node whose frequency is still below k: frequencies ascend in node order, so a
      // galloping search finds what the published linear walk finds (the sentinel bounds both).
      int low = c + 1, high = c + 2, step = 1;
      // Keeps freq[low] below k. With frequencies 3 3 3 3 5 from c on, k is 4: high jumps from c +
      // 2 to c + 4, and halving settles on c + 3, the last 3.
      while (high < kComp2TreeSize && freq[high] < k) {
        low = high;
        step <<= 1;
        high = low + step;
      }
      if (high > kComp2TreeSize) high = kComp2TreeSize;
      while (high - low > 1) {
        int middle = (low + high) / 2;
        if (freq[middle] < k) {
          low = middle;
        } else {
          high = middle;
        }
      }
      int l = low;
      // freq[l] was k - 1, like the old value at c, so exchanging the two subtrees keeps the
      // order. Places c and l keep their own parents; only the children that moved get new Parent
      // entries.
      freq[c] = freq[l];
      freq[l] = static_cast<uint16_t>(k);
      int i = child[c];
      parent[i] = static_cast<uint16_t>(l);
      if (i < kComp2TreeSize) parent[i + 1] = static_cast<uint16_t>(l);
      int j = child[l];
      child[l] = static_cast<uint16_t>(i);
      parent[j] = static_cast<uint16_t>(c);
      if (j < kComp2TreeSize) parent[j + 1] = static_cast<uint16_t>(c);
      child[c] = static_cast<uint16_t>(j);
      c = l;
    }
    c = parent[c];
  } while (c != 0);
}

// ---- bit input ------------------------------------------------------------------------------

// Past the stored bytes the stream reads as zeros; Comp2_Overrun tells whether any bit of them
// was taken.
static inline void Comp2_Fill(Comp2Struct *codec) {
  // Unread bits stand at the top of the buffer. Filling leaves 9 to 16 of them, enough for a whole
  // byte; with 3 left, the next byte is shifted up by 5 to sit right below them.
  while (codec->BitCount <= 8) {
    uint32_t byte = codec->InputPosition < codec->InputLength ? codec->Input[codec->InputPosition] : 0;
    codec->InputPosition++;
    codec->BitBuffer = static_cast<uint16_t>(codec->BitBuffer | (byte << (8 - codec->BitCount)));
    codec->BitCount = static_cast<uint8_t>(codec->BitCount + 8);
  }
}

static inline int Comp2_GetBit(Comp2Struct *codec) {
  Comp2_Fill(codec);
  int bit = codec->BitBuffer >> 15;
  codec->BitBuffer = static_cast<uint16_t>(codec->BitBuffer << 1);
  codec->BitCount--;
  return bit;
}

static inline int Comp2_GetByte(Comp2Struct *codec) {
  Comp2_Fill(codec);
  int byte = codec->BitBuffer >> 8;
  codec->BitBuffer = static_cast<uint16_t>(codec->BitBuffer << 8);
  codec->BitCount = static_cast<uint8_t>(codec->BitCount - 8);
  return byte;
}

static inline bool Comp2_Overrun(const Comp2Struct *codec) {
  // Bits fetched less bits still buffered. With 2 stored bytes, 3 fetched and 7 bits left, 17 of
  // 16 were taken, an overrun; with 9 left it is only 15.
  uint64_t taken = static_cast<uint64_t>(codec->InputPosition - kComp2HeaderSize) * 8 - codec->BitCount;
  return taken > static_cast<uint64_t>(codec->InputLength - kComp2HeaderSize) * 8;
}

static inline int Comp2_DecodeChar(Comp2Struct *codec) {
  const uint16_t *child = codec->Child;
  int c = child[kComp2Root];
  // An entry below 625 is the first node of a pair, and the next bit picks one of the two; from
  // 625 on it is a leaf.
  while (c < kComp2TreeSize) {
    c += Comp2_GetBit(codec);
    c = child[c];
  }
  c -= kComp2TreeSize;
  Comp2_Update(codec, c);
  return c;
}

static inline int Comp2_DecodePosition(Comp2Struct *codec) {
  int i = Comp2_GetByte(codec);
  int upper = kComp2Position.Code[i] << 6;
  // The first byte already holds some of the low 6 bits. For 0x25 the code is 1 with 4 bits, so 2
  // more are read; if they are 1 and 0, i becomes 0x96, its low 6 bits are 22, and the position is
  // 64 + 22 = 86.
  for (int extra = kComp2Position.Length[i] - 2; extra > 0; extra--) i = (i << 1) + Comp2_GetBit(codec);
  return upper | (i & 0x3F);
}

// ---- decoding -------------------------------------------------------------------------------

int Comp2_Decompress(void *state, const uint8_t *chunk, uint32_t length, uint8_t *destination, uint32_t size) {
  Comp2Struct *codec = Comp2_FromState(state);
  CORE_CHECK_POINTER(chunk);
  CORE_CHECK_POINTER(destination);
  if (length < kComp2HeaderSize || memcmp(chunk, kComp2Magic, sizeof(kComp2Magic)) != 0) return 0;
  uint32_t unpacked = ~Comp2_ReadWord(chunk + 4);
  if (unpacked < 1 || unpacked != size) return 0;

  codec->Input = chunk;
  codec->InputLength = length;
  codec->InputPosition = kComp2HeaderSize;
  codec->BitBuffer = 0;
  codec->BitCount = 0;
  codec->Output = destination;
  codec->OutputLength = size;
  codec->OutputPosition = 0;
  Comp2_StartHuff(codec);
  uint8_t *ring = codec->Ring;
  memset(ring, 0, kComp2RingBytes);
  memset(ring, ' ', kComp2RingStart);
  int r = kComp2RingStart;
  constexpr int kMask = kComp2RingSize - 1;

  uint32_t produced = 0;
  while (produced < size) {
    int c = Comp2_DecodeChar(codec);
    if (c < 256) {
      destination[produced++] = static_cast<uint8_t>(c);
      ring[r] = static_cast<uint8_t>(c);
      r = (r + 1) & kMask;
    } else {
      // Position 0 means one byte back. The mask wraps negative results: r = 5 and position 9 give
      // -5, which is ring index 4091.
      int from = (r - Comp2_DecodePosition(codec) - 1) & kMask;
      uint32_t count = static_cast<uint32_t>(c - kComp2MatchBase);
      if (count > size - produced) count = size - produced;
      // Byte by byte, since a match may overlap its own output: one byte back repeats that byte
      // count times.
      for (uint32_t k = 0; k < count; k++) {
        uint8_t byte = ring[(from + k) & kMask];
        destination[produced++] = byte;
        ring[r] = byte;
        r = (r + 1) & kMask;
      }
    }
    // Checked after each symbol, so zeros read past the end cannot pass for data. On failure the
    // destination keeps the bytes written so far.
    if (Comp2_Overrun(codec)) {
      Core_Print("[Comp2] Stream of %u bytes ends after %u of %u bytes\n", length, produced, size);
      codec->OutputPosition = produced;
      return 0;
    }
  }
  codec->OutputPosition = produced;
  return 1;
}
