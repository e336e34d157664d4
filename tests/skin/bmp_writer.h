// A small BMP writer for the skin tests: file header, 40-byte info header, a palette and the
// given pixel bytes, with every header field open to change so each refusal can be shown.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct TestBmp {
  int32_t Width = 1;
  int32_t Height = 1;
  uint16_t Bits = 24;
  uint32_t Compression = 0;
  uint32_t ClrUsed = 0;
  uint32_t ClrImportant = 0;
  int PaletteEntries = -1;  // -1: what the depth needs (ClrUsed, else 2^bits up to 8 bits)
  std::vector<uint8_t> Pixels;
};

inline void PutU16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; k++) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// Palette entry i is {blue i, green 255 - i, red 3i, reserved 0}.
inline std::vector<uint8_t> MakeBmp(const TestBmp &layout) {
  int entries = layout.PaletteEntries;
  if (entries < 0) entries = layout.Bits > 8 ? 0 : (layout.ClrUsed ? static_cast<int>(layout.ClrUsed) : 1 << layout.Bits);
  size_t offBits = 14 + 40 + 4 * static_cast<size_t>(entries);
  std::vector<uint8_t> b(offBits + layout.Pixels.size());
  b[0] = 'B';
  b[1] = 'M';
  PutU32(b, 2, static_cast<uint32_t>(b.size()));
  PutU32(b, 10, static_cast<uint32_t>(offBits));
  PutU32(b, 14, 40);
  PutU32(b, 18, static_cast<uint32_t>(layout.Width));
  PutU32(b, 22, static_cast<uint32_t>(layout.Height));
  PutU16(b, 26, 1);
  PutU16(b, 28, layout.Bits);
  PutU32(b, 30, layout.Compression);
  PutU32(b, 34, static_cast<uint32_t>(layout.Pixels.size()));
  PutU32(b, 38, 3780);
  PutU32(b, 42, 3780);
  PutU32(b, 46, layout.ClrUsed);
  PutU32(b, 50, layout.ClrImportant);
  for (int i = 0; i < entries; i++) {
    b[54 + 4 * i] = static_cast<uint8_t>(i);
    b[55 + 4 * i] = static_cast<uint8_t>(255 - i);
    b[56 + 4 * i] = static_cast<uint8_t>(3 * i);
  }
  if (!layout.Pixels.empty()) memcpy(b.data() + offBits, layout.Pixels.data(), layout.Pixels.size());
  return b;
}
