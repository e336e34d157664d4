// The writing side of the resource container, for the packer: the Comp2 (LZHUF) encoder, with the
// decoder's parameters and its very tree, and the container writer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct FFSPackFile {
  const char *Name;  // relative to the packed folder, either separator
  const uint8_t *Data;
  uint32_t Length;
};

// One coded symbol: a literal byte (below 256), or a match of Symbol - 252 bytes starting
// Position + 1 bytes back in the ring.
struct FFSPackSymbol {
  uint16_t Symbol;
  uint16_t Position;
};

// A whole Comp2 chunk from a parsed stream that unpacks to length bytes (>= 1).
// longestCode, when given, receives the longest Huffman code sent, in bits.
int FFSPack_EncodeSymbols(const FFSPackSymbol *symbols, size_t count, uint32_t length, std::vector<uint8_t> *chunk,
                          int *longestCode = nullptr);

// A whole Comp2 chunk of the bytes: "FFC@", the complement of length, the bit stream. length >= 1.
// longestCode, when given, receives the longest Huffman code sent, in bits.
int FFSPack_Compress(const uint8_t *data, uint32_t length, std::vector<uint8_t> *chunk, int *longestCode = nullptr);

// A container for the files, to be placed at hostOffset of its host file (0 when written alone),
// trailer included. Refuses, with a log line naming the file, an empty file, a name of 320 bytes or
// more and two names of one key. Each chunk is stored compressed where that is smaller, and always
// when the file itself begins with "FFC@". The last chunk is always compressed and padded, so the
// 4 bytes that the trailer's CRC does not cover carry no data.
int FFSPack_Build(const FFSPackFile *files, int count, uint32_t hostOffset, std::vector<uint8_t> *container);
