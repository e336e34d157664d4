// "Comp2", the one chunk codec of the resource container: LZHUF (LZSS over a 4096-byte ring with
// an adaptive Huffman code) with a match threshold of 3. The tree and the position tables are
// shared with the packer's encoder, so both sides always build the same code.
#pragma once
#include <cstdint>

constexpr int kComp2RingSize = 4096;
constexpr int kComp2LookAhead = 60;
constexpr int kComp2Threshold = 3;
constexpr int kComp2Symbols = 256 - kComp2Threshold + kComp2LookAhead;  // 313
constexpr int kComp2TreeSize = 2 * kComp2Symbols - 1;                    // 625
constexpr int kComp2Root = kComp2TreeSize - 1;                           // 624
constexpr int kComp2MaxFrequency = 0x8000;
constexpr int kComp2RingStart = kComp2RingSize - kComp2LookAhead;        // 4036 blanks before the data
constexpr int kComp2MatchBase = 252;                                     // match length = symbol - 252
constexpr int kComp2MinMatch = 256 - kComp2MatchBase;                    // 4
constexpr int kComp2HeaderSize = 8;                                      // "FFC@" and ~unpacked length
// A match is at least 10 bits (1 for the symbol, 9 for the position) and yields at most 60 bytes,
// so no stream produces more than 48 bytes per stored byte.
constexpr int kComp2MaxBytesPerStoredByte = kComp2LookAhead * 8 / 10;

// The position code of the upper 6 bits of a match position, looked up by the stream's next byte:
// 32 bytes per 3-bit code, then 16 (4 bits), 8 (5), 4 (6), 2 (7) and 1 (8 bits).
struct Comp2PositionTable {
  uint8_t Code[256];
  uint8_t Length[256];
};
constexpr Comp2PositionTable Comp2_MakePositionTable() {
  Comp2PositionTable table{};
  constexpr int starts[] = {0x00, 0x20, 0x50, 0x90, 0xC0, 0xF0, 0x100};
  constexpr int bases[] = {0, 1, 4, 12, 24, 48};
  for (int band = 0; band < 6; band++) {
    int length = 3 + band;
    for (int i = starts[band]; i < starts[band + 1]; i++) {
      table.Code[i] = static_cast<uint8_t>(bases[band] + ((i - starts[band]) >> (8 - length)));
      table.Length[i] = static_cast<uint8_t>(length);
    }
  }
  return table;
}
inline constexpr Comp2PositionTable kComp2Position = Comp2_MakePositionTable();

struct Comp2Struct {
  const char *ClassCheck;
  const uint8_t *Input;
  uint32_t InputLength;
  uint32_t InputPosition;
  uint16_t BitBuffer;
  uint8_t BitCount;
  uint8_t *Output;
  uint32_t OutputLength;
  uint32_t OutputPosition;
  uint16_t *Frequency;  // kComp2TreeSize + 1, the last a 0xFFFF sentinel
  uint8_t *Ring;        // kComp2RingSize + kComp2LookAhead - 1
  uint16_t *Parent;     // kComp2TreeSize + kComp2Symbols; the leaf of symbol c is kComp2TreeSize + c
  uint16_t *Child;      // kComp2TreeSize
};

// The codec functions of the container. state is a Comp2Struct made by Comp2_Create.
int Comp2_Create(void **state);
int Comp2_Destroy(void **state);
// 1 when the chunk starts with "FFC@"; looks at the first 4 bytes only.
int Comp2_Detect(void *state, const uint8_t *chunk);
// The unpacked length from the chunk header (the magic is not looked at). 0 when no bytes are
// given, or when the stored length is too short for a header or cannot produce that many bytes.
int Comp2_GetSize(void *state, const uint8_t *chunk, uint32_t length, uint32_t *size);
// 1 when the destination holds exactly the unpacked file; 0 for a missing magic, an unpacked length
// of 0 or other than size, and for a stream that runs out before its last byte.
int Comp2_Decompress(void *state, const uint8_t *chunk, uint32_t length, uint8_t *destination, uint32_t size);

// The adaptive tree, for the encoder: a fresh tree, and the update after coding one symbol.
void Comp2_StartHuff(Comp2Struct *codec);
void Comp2_Update(Comp2Struct *codec, int symbol);
