// Inputs and helpers shared by the container, codec and packer tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "skin/ffs-cmp2.h"
#include "skin/ffs-pack.h"
#include "skin/ffscntnr.h"
#include "tests/support/support.h"

namespace ffstest {

using Bytes = std::vector<uint8_t>;

inline Bytes Random(size_t size, uint32_t seed) {
  Bytes bytes(size);
  for (auto &b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return bytes;
}

inline Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Something like the skin's XML: repeated elements with changing numbers and names.
inline Bytes SkinLike(size_t size, uint32_t seed) {
  std::string text = "<Application>\n";
  static const char *const kinds[] = {"Static", "Button", "ImageBox", "Progress", "Dialog"};
  for (int n = 0; text.size() < size; n++) {
    seed = seed * 1664525u + 1013904223u;
    text += "  <Control Type=\"" + std::string(kinds[(seed >> 16) % 5]) + "\" Name=\"Item" + std::to_string(n) +
            "\"><WindowX>" + std::to_string((seed >> 8) % 640) + "</WindowX><Visible>TRUE</Visible>"
            "<Image>images/button" + std::to_string(n % 17) + ".bmp</Image></Control>\n";
  }
  text.resize(size);
  return Text(text);
}

inline void WriteFile(const std::string &path, const Bytes &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
}

inline Bytes ReadFile(const std::string &path) { return Text(ReadFileText(path)); }

// A container of the named files placed at hostOffset; empty when the packer refuses.
inline Bytes Pack(const std::vector<std::pair<std::string, Bytes>> &files, uint32_t hostOffset = 0) {
  std::vector<FFSPackFile> list;
  for (const auto &[name, bytes] : files) list.push_back({name.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())});
  Bytes container;
  if (!FFSPack_Build(list.data(), static_cast<int>(list.size()), hostOffset, &container)) container.clear();
  return container;
}

inline uint32_t Word(const Bytes &bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}
inline void SetWord(Bytes *bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; i++) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The container opened with the codec registered; null when the open fails.
struct Opened {
  FFSStruct *Ffs = nullptr;
  int Result = 0;
  Opened(const std::string &path, uint32_t probe = 0, uint32_t offset = 0, int verify = 1) {
    FFS_Create(&Ffs);
    Result = FFS_Open(Ffs, path.c_str(), probe, offset, verify);
    FFS_AddCodec(Ffs, "Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decompress, Comp2_GetSize, Comp2_Detect);
  }
  ~Opened() { FFS_Destroy(&Ffs); }
  // The unpacked file, or "missing" with an empty result.
  bool Load(const std::string &name, Bytes *bytes) {
    uint32_t size = 0;
    if (!FFS_GetFileSize(Ffs, name.c_str(), &size)) return false;
    bytes->assign(size, 0);
    return FFS_LoadFile(Ffs, name.c_str(), bytes->data(), size) == 1;
  }
};

}  // namespace ffstest
