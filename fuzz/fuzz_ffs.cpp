// Resource containers and Comp2 chunks under hostile input: the reader opens the bytes as a host
// file (with and without the sum) and loads every chunk its directory names, the decoder takes the
// bytes as one chunk, and every input packed by the encoder must decode back to itself. Nothing may
// read or write outside its buffers, and no chunk may claim more than it can hold.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_start.h"
#include "runtime/core.h"
#include "skin/ffs-cmp2.h"
#include "skin/ffs-pack.h"
#include "skin/ffscntnr.h"

namespace {

constexpr uint32_t kMostUnpacked = 1u << 22;  // larger files are sized but not loaded
// What a Comp2 stream of a given stored length can unpack to at most.
uint64_t MostFrom(size_t stored) { return static_cast<uint64_t>(stored) * kComp2MaxBytesPerStoredByte; }
char gPath[64];
void *gCodec = nullptr;

void ReadContainer(const uint8_t *data, size_t size) {
  FILE *file = fopen(gPath, "wb");
  if (file == nullptr) return;
  fwrite(data, 1, size, file);
  fclose(file);
  uint32_t probe = size >= 4 ? (data[0] | data[1] << 8) % 64 : 0;
  FFSStruct *ffs = nullptr;
  FFS_Create(&ffs);
  if (FFS_Open(ffs, gPath, probe, probe, size > 0 && (data[size - 1] & 1)) == 1) {
    FFS_AddCodec(ffs, "Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decompress, Comp2_GetSize, Comp2_Detect);
    std::vector<uint8_t> buffer;
    for (uint32_t i = 0; i < ffs->Count && i < 64; i++) {
      uint32_t key = ffs->Directory[i].Key, unpacked = 0;
      uint32_t stored = FFS_SeekChunk(ffs, key);
      if (stored > size) __builtin_trap();
      if (!FFS_GetChunkSize(ffs, key, &unpacked) || unpacked == 0) continue;
      if (unpacked > MostFrom(stored) + stored) __builtin_trap();
      if (unpacked > kMostUnpacked) continue;
      buffer.assign(unpacked, 0);
      FFS_LoadChunk(ffs, key, buffer.data(), unpacked);
    }
    uint32_t unpacked = 0;
    if (FFS_GetFileSize(ffs, "main.lst", &unpacked) && unpacked > 0 && unpacked <= kMostUnpacked) {
      buffer.assign(unpacked, 0);
      FFS_LoadFile(ffs, "main.lst", buffer.data(), unpacked);
    }
  }
  FFS_Destroy(&ffs);
  unlink(gPath);
}

void DecodeChunk(const uint8_t *data, size_t size) {
  // A copy of exactly the input's length, so any read past the chunk is caught.
  std::vector<uint8_t> chunk(data, data + size);
  uint8_t peek[kFFSPeekSize] = {};
  if (size > 0) memcpy(peek, chunk.data(), size < sizeof(peek) ? size : sizeof(peek));
  uint32_t unpacked = 0;
  if (!Comp2_GetSize(gCodec, peek, static_cast<uint32_t>(size), &unpacked) || unpacked == 0) return;
  if (unpacked > MostFrom(size)) __builtin_trap();
  if (unpacked > kMostUnpacked) return;
  std::vector<uint8_t> out(unpacked);
  Comp2_Decompress(gCodec, chunk.data(), static_cast<uint32_t>(size), out.data(), unpacked);
}

void RoundTrip(const uint8_t *data, size_t size) {
  if (size == 0 || size > (1u << 11)) return;
  std::vector<uint8_t> chunk, out(size);
  if (!FFSPack_Compress(data, static_cast<uint32_t>(size), &chunk)) __builtin_trap();
  if (!Comp2_Decompress(gCodec, chunk.data(), static_cast<uint32_t>(chunk.size()), out.data(),
                        static_cast<uint32_t>(size)) ||
      memcmp(out.data(), data, size) != 0) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Fuzz_StartQuietRuntime();
  snprintf(gPath, sizeof(gPath), "/tmp/fuzz_ffs.%d", static_cast<int>(getpid()));
  Comp2_Create(&gCodec);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  ReadContainer(data, size);
  DecodeChunk(data, size);
  RoundTrip(data, size);
  return 0;
}
