// The resource container: opening a 2 MB skin-like container (sum checked) and loading every file
// through the reader, and packing the same files, beside zlib's inflate and level-9 deflate of the
// same files as a familiar yardstick. Prints MB/s of unpacked bytes and our speed over zlib's.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "runtime/core.h"
#include "skin/ffs-cmp2.h"
#include "skin/ffs-pack.h"
#include "skin/ffscntnr.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Steps a linear generator in place and returns the new state. Callers shift it down because with
// a power-of-two modulus the low bits repeat after short periods.
uint32_t Next(uint32_t *seed) { return *seed = *seed * 1664525u + 1013904223u; }

// What a skin holds: XML documents, 32-bit bitmaps with smooth areas and edges, bitmap-font
// texts, and a few already-compressed images.
struct Skin {
  std::vector<std::string> Names;
  std::vector<Bytes> Files;
  // Borrows name and data pointers from Names and Files, so neither may change once this is
  // filled.
  std::vector<FFSPackFile> List;
  int64_t Total = 0;
  // One fixed seed runs through all the loops, so every run gets the same bytes. Changing how
  // often one loop draws changes the data of those after it. The total is about 14 * 90 KB + 6 *
  // 96 KB + 4 * 50 KB, or 2 MB.
  Skin() {
    uint32_t seed = 7;
    for (int n = 0; n < 14; n++) {
      std::string xml = "<Application><Dialog>\n";
      while (xml.size() < 90000) {
        // The shift keeps the top 12 bits, so item is 0 to 4095.
        int item = static_cast<int>(Next(&seed) >> 20);
        xml += "  <Control Type=\"Button\" Name=\"Button" + std::to_string(item) + "\"><WindowX>" +
               std::to_string(item % 500) + "</WindowX><Visible>TRUE</Visible><Image>images/b" +
               std::to_string(item % 9) + ".bmp</Image><OnClick><Skin_RunScript>Click" + std::to_string(item % 13) +
               "</Skin_RunScript></OnClick></Control>\n";
      }
      Add("dialogs/d" + std::to_string(n) + ".xml", Bytes(xml.begin(), xml.end()));
    }
    for (int n = 0; n < 6; n++) {
      Bytes bmp(54, 0);
      for (int y = 0; y < 120; y++) {
        for (int x = 0; x < 200; x++) {
          // A ramp across x, with bit 6 flipped from row 61 down to make a hard edge: x = 100
          // gives 127 above it and 63 below.
          uint8_t shade = static_cast<uint8_t>((x * 255 / 200) ^ (y > 60 ? 0x40 : 0));
          bmp.insert(bmp.end(), {shade, static_cast<uint8_t>(shade / 2), static_cast<uint8_t>(y * 2), 255});
          // About one pixel in 16 gets a random fourth byte, which breaks up the otherwise
          // constant 255.
          if ((Next(&seed) >> 28) == 0) bmp.back() = static_cast<uint8_t>(Next(&seed));
        }
      }
      Add("images/b" + std::to_string(n) + ".bmp", bmp);
    }
    for (int n = 0; n < 4; n++) {
      Bytes gif(50000);
      // Evenly spread random bytes leave a compressor nothing to gain, as with real compressed
      // images.
      for (auto &b : gif) b = static_cast<uint8_t>(Next(&seed) >> 24);
      Add("images/anim" + std::to_string(n) + ".gif", gif);
    }
    std::string info = "12 3 7 95 0\n";
    for (int c = 32; c < 127; c++) info += std::to_string(c) + " " + std::to_string(c * 7 % 300) + " 0 7 12 0 10 8 0\n";
    Add("fonts/generic-font.info", Bytes(info.begin(), info.end()));
    // Runs only after the last Add: a growing Names moves its strings, and short ones keep their
    // text inside the object, so earlier pointers would dangle.
    for (size_t i = 0; i < Files.size(); i++) {
      List.push_back({Names[i].c_str(), Files[i].data(), static_cast<uint32_t>(Files[i].size())});
    }
  }
  void Add(const std::string &name, Bytes bytes) {
    // Counted before the move below empties bytes.
    Total += static_cast<int64_t>(bytes.size());
    Names.push_back(name);
    Files.push_back(std::move(bytes));
  }
};

Skin &TheSkin() {
  static Skin skin;
  return skin;
}

struct Container {
  std::string Path;
  Container() {
    const char *base = getenv("TMPDIR");
    // The process id keeps runs at the same time from sharing a file; an unset or empty TMPDIR
    // falls back to /tmp.
    Path = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/orvo-ffs-bench-" + std::to_string(getpid());
    Bytes bytes;
    FFSPack_Build(TheSkin().List.data(), static_cast<int>(TheSkin().List.size()), 0, &bytes);
    // The temporary stream closes at the end of this statement, so the file is flushed before
    // anything opens it.
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  }
  ~Container() { unlink(Path.c_str()); }
};

Container &TheContainer() {
  static Container container;
  return container;
}

void DecodeOurs(benchmark::State &state) {
  Skin &skin = TheSkin();
  std::vector<Bytes> out(skin.Files.size());
  // Sized before the timed loop, so allocating the output is not measured.
  for (size_t i = 0; i < out.size(); i++) out[i].resize(skin.Files[i].size());
  for (auto _ : state) {
    FFSStruct *ffs = nullptr;
    FFS_Create(&ffs);
    if (!FFS_Open(ffs, TheContainer().Path.c_str(), 0, 0, 1)) {
      state.SkipWithError("open failed");
      // The break skips the destroy at the loop's end, so the handle is released here.
      FFS_Destroy(&ffs);
      break;
    }
    FFS_AddCodec(ffs, "Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decompress, Comp2_GetSize, Comp2_Detect);
    for (size_t i = 0; i < out.size(); i++) {
      uint32_t size = 0;
      if (!FFS_GetFileSize(ffs, skin.Names[i].c_str(), &size) ||
          !FFS_LoadFile(ffs, skin.Names[i].c_str(), out[i].data(), size)) {
        state.SkipWithError("load failed");
      }
    }
    FFS_Destroy(&ffs);
  }
  // Compared after the loop, so the check costs no measured time; it covers the first file.
  if (out[0] != skin.Files[0]) state.SkipWithError("decoded bytes differ");
  state.SetBytesProcessed(state.iterations() * skin.Total);
}
BENCHMARK(DecodeOurs)->Name("ffs-decode/ours")->Unit(benchmark::kMillisecond)->UseRealTime();

void PackOurs(benchmark::State &state) {
  Skin &skin = TheSkin();
  Bytes container;
  for (auto _ : state) {
    FFSPack_Build(skin.List.data(), static_cast<int>(skin.List.size()), 0, &container);
    benchmark::DoNotOptimize(container.data());
  }
  state.SetBytesProcessed(state.iterations() * skin.Total);
  state.counters["stored%"] = 100.0 * static_cast<double>(container.size()) / static_cast<double>(skin.Total);
}
BENCHMARK(PackOurs)->Name("ffs-pack/ours")->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<Bytes> Deflated() {
  std::vector<Bytes> packed;
  for (const Bytes &file : TheSkin().Files) {
    // The worst-case size goes in as capacity; compress2 replaces it with the real length, to
    // which the buffer is then cut.
    uLongf size = compressBound(file.size());
    Bytes out(size);
    compress2(out.data(), &size, file.data(), file.size(), 9);
    out.resize(size);
    packed.push_back(out);
  }
  return packed;
}

void DecodeZlib(benchmark::State &state) {
  Skin &skin = TheSkin();
  // Deflated once up front, so only inflating is timed.
  std::vector<Bytes> packed = Deflated();
  Bytes out;
  for (auto _ : state) {
    for (size_t i = 0; i < packed.size(); i++) {
      out.resize(skin.Files[i].size());
      // Set anew for each file, since uncompress reads it as capacity and overwrites it with the
      // length written.
      uLongf size = out.size();
      uncompress(out.data(), &size, packed[i].data(), packed[i].size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * skin.Total);
}
BENCHMARK(DecodeZlib)->Name("ffs-decode/zlib-inflate")->Unit(benchmark::kMillisecond)->UseRealTime();

void PackZlib(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(Deflated());
  state.SetBytesProcessed(state.iterations() * TheSkin().Total);
}
BENCHMARK(PackZlib)->Name("ffs-pack/zlib-deflate9")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  Core_CreateLock();
  Memory_Init(kMemoryNoLimit);
  benchmark::Initialize(&argc, argv);
  // Builds the skin and writes the container now, after the lock and memory setup, so the first
  // timed pass does not pay for it.
  TheContainer();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // UseRealTime appends "/real_time" to the registered names, so these keys must change along with
  // the Name calls above.
  PrintRatio(reporter, "ffs decode of a 2 MB skin, ours vs zlib inflate", "ffs-decode/ours/real_time",
             "ffs-decode/zlib-inflate/real_time");
  PrintRatio(reporter, "ffs pack of a 2 MB skin, ours vs zlib deflate -9", "ffs-pack/ours/real_time",
             "ffs-pack/zlib-deflate9/real_time");
  benchmark::Shutdown();
  return 0;
}
