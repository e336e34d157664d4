// JPEG decoding of a 1920x1080 and a 4096x4096 picture (4:2:0, quality 90, made by cjpeg) with our
// reader beside libjpeg-turbo's djpeg -dct float -nosmooth, both from the file on disk (djpeg
// writes its PPM to /dev/null, we fill a bitmap). After the runs one line per size gives our time
// over djpeg's (target <= 1.5), also without djpeg's process start, measured on an 8x8 file.
// Both sides warm up first and the best of several repetitions counts, so that a busy machine
// or a cold page cache does not decide the ratio. Ours reuses one decoder and bitmap, as a
// skin that reloads its pictures does; the "ours-cold" line makes them afresh each time.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/real_time_reporter.h"
#include "runtime/core.h"
#include "skin/bitmap.h"
#include "skin/jpeg.h"

extern char **environ;

namespace {

struct Picture {
  const char *Name;
  int Width, Height;
};

constexpr Picture kPictures[] = {{"1920x1080", 1920, 1080}, {"4096x4096", 4096, 4096}, {"8x8", 8, 8}};

// Photo-like content: smooth gradients, texture and edges, so the coefficients are those of a
// real picture rather than of flat colour.
std::string MakePpm(int width, int height) {
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  ppm.reserve(ppm.size() + static_cast<size_t>(width) * height * 3);
  uint32_t state = 1;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      state = state * 1664525u + 1013904223u;
      const int noise = static_cast<int>(state >> 29) - 4;  // sensor noise of a few levels
      const int wave = ((x * 3 + y * 2) / 17) % 64;
      const int edge = ((x / 97 + y / 61) & 1) ? 60 : 0;
      auto clamp = [](int v) { return static_cast<char>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
      ppm += clamp(x * 200 / width + wave + noise);
      ppm += clamp(y * 200 / height + edge + noise);
      ppm += clamp(128 + wave - edge + noise);
    }
  }
  return ppm;
}

struct Fixture {
  std::map<std::string, std::string> Paths;
  bool Ready = true;
  Fixture() {
    const char *base = getenv("TMPDIR");
    const std::string folder = std::string(base != nullptr && *base != 0 ? base : "/tmp");
    for (const Picture &picture : kPictures) {
      const std::string stem = folder + "/orvo-jpeg-bench-" + std::to_string(getpid()) + "-" + picture.Name;
      std::ofstream(stem + ".ppm", std::ios::binary) << MakePpm(picture.Width, picture.Height);
      const std::string command =
          "cjpeg -quality 90 -sample 2x2 -outfile '" + stem + ".jpg' '" + stem + ".ppm'";
      if (system(command.c_str()) != 0) Ready = false;
      unlink((stem + ".ppm").c_str());
      Paths[picture.Name] = stem + ".jpg";
    }
  }
  ~Fixture() {
    for (auto &entry : Paths) unlink(entry.second.c_str());
  }
};

Fixture &Files() {
  static Fixture fixture;
  return fixture;
}

constexpr int kRepetitions = 7;
constexpr double kWarmUpSeconds = 0.5;

double Fastest(const std::vector<double> &times) { return *std::min_element(times.begin(), times.end()); }

// One decoder and bitmap per picture for the whole run, kept across warm-up and repetitions.
struct Reused {
  JPEGStruct *Decoder = nullptr;
  BitmapStruct *Bitmap = nullptr;
  Reused() {
    JPEG_Create(&Decoder);
    Bitmap_Create(&Bitmap);
  }
  ~Reused() {
    Bitmap_Destroy(&Bitmap);
    JPEG_Destroy(&Decoder);
  }
};

void DecodeOurs(benchmark::State &state, const char *name, bool cold) {
  if (!Files().Ready) {
    state.SkipWithError("cjpeg is not installed (libjpeg-turbo-progs)");
    return;
  }
  static std::map<std::string, Reused> reused;
  JPEGStruct *fresh = nullptr;
  BitmapStruct *freshBitmap = nullptr;
  for (auto _ : state) {
    JPEGStruct *decoder = reused[name].Decoder;
    BitmapStruct *bitmap = reused[name].Bitmap;
    if (cold) {
      JPEG_Create(&fresh);
      Bitmap_Create(&freshBitmap);
      decoder = fresh;
      bitmap = freshBitmap;
    }
    // The file is read whole in one call, as djpeg reads it in large blocks.
    std::ifstream file(Files().Paths[name], std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(static_cast<size_t>(file.tellg()));
    file.seekg(0);
    file.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!JPEG_Decode(decoder, bytes.data(), static_cast<int>(bytes.size())) || !JPEG_ToBitmap(decoder, bitmap)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(bitmap->Pixels);
    if (cold) {
      Bitmap_Destroy(&freshBitmap);
      JPEG_Destroy(&fresh);
    }
  }
  if (freshBitmap != nullptr) Bitmap_Destroy(&freshBitmap);
  if (fresh != nullptr) JPEG_Destroy(&fresh);
}

void DecodeDjpeg(benchmark::State &state, const char *name) {
  if (!Files().Ready || access("/usr/bin/djpeg", X_OK) != 0) {
    state.SkipWithError("djpeg is not installed (libjpeg-turbo-progs)");
    return;
  }
  const std::string path = Files().Paths[name];
  const char *argv[] = {"djpeg", "-dct", "float", "-nosmooth", "-outfile", "/dev/null", path.c_str(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/usr/bin/djpeg", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
      state.SkipWithError("djpeg did not start");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("djpeg refused the file");
      break;
    }
  }
}

void Steady(benchmark::internal::Benchmark *b) {
  b->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinWarmUpTime(kWarmUpSeconds)
      ->Repetitions(kRepetitions)
      ->ComputeStatistics("best", Fastest)
      ->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(DecodeOurs, 1920x1080, "1920x1080", false)->Name("jpeg-1920x1080/ours")->Apply(Steady);
BENCHMARK_CAPTURE(DecodeDjpeg, 1920x1080, "1920x1080")->Name("jpeg-1920x1080/djpeg")->Apply(Steady);
BENCHMARK_CAPTURE(DecodeOurs, 4096x4096, "4096x4096", false)->Name("jpeg-4096x4096/ours")->Apply(Steady);
BENCHMARK_CAPTURE(DecodeDjpeg, 4096x4096, "4096x4096")->Name("jpeg-4096x4096/djpeg")->Apply(Steady);
BENCHMARK_CAPTURE(DecodeOurs, 4096x4096cold, "4096x4096", true)->Name("jpeg-4096x4096/ours-cold")->Apply(Steady);
BENCHMARK_CAPTURE(DecodeDjpeg, 8x8, "8x8")->Name("jpeg-start/djpeg")->Apply(Steady);

}  // namespace

int main(int argc, char **argv) {
  Memory_Init(kMemoryNoLimit);
  benchmark::Initialize(&argc, argv);
  Files();
  RealTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto found = [&](const std::string &name) {
    // The run name carries the warm-up and repetition settings between the two.
    for (const auto &[key, seconds] : reporter.Seconds) {
      if (key.starts_with(name + "/") && key.ends_with("/real_time_best")) return seconds;
    }
    return 0.0;
  };
  const double start = found("jpeg-start/djpeg");
  for (const char *size : {"1920x1080", "4096x4096"}) {
    const double ours = found(std::string("jpeg-") + size + "/ours");
    const double theirs = found(std::string("jpeg-") + size + "/djpeg");
    if (ours <= 0 || theirs <= 0) {
      printf("jpeg decode ratio vs djpeg, %s: not measured\n", size);
      continue;
    }
    printf("jpeg decode ratio vs djpeg -dct float -nosmooth, %s (our time / theirs, target <= 1.5): %.3f (%.1f ms vs %.1f ms)\n",
           size, ours / theirs, ours * 1e3, theirs * 1e3);
    if (start > 0 && theirs > start) {
      printf("jpeg decode ratio without djpeg's process start (%.1f ms), %s: %.3f\n", start * 1e3, size,
             ours / (theirs - start));
    }
  }
  const double cold = found("jpeg-4096x4096/ours-cold");
  const double theirs = found("jpeg-4096x4096/djpeg");
  if (cold > 0 && theirs > 0) {
    printf("jpeg decode ratio with a fresh decoder and bitmap each time, 4096x4096: %.3f (%.1f ms)\n", cold / theirs,
           cold * 1e3);
  }
  benchmark::Shutdown();
  return 0;
}
