// JPEG decoding of a 1920x1080 and a 4096x4096 picture (4:2:0, quality 90, made by cjpeg) with our
// reader beside libjpeg-turbo's djpeg -dct float -nosmooth, both from the file on disk (djpeg
// writes its PPM to /dev/null, we fill a bitmap). After the runs one line per size gives our time
// over djpeg's (target <= 1.5), also without djpeg's process start, measured on an 8x8 file:
// ours and djpeg in turn over many rounds, the best round of each, so that a busy machine or a
// cold page cache does not decide the ratio (the table before it warms up and repeats each one
// alone). Ours reuses one decoder and bitmap, as a skin that reloads its pictures does; the
// "ours-cold" line makes them afresh each time.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// One decode as a skin's masked image does it: the file read whole in one call (as djpeg reads
// it in large blocks), decoded and copied into the bitmap.
bool DecodeOnce(const char *name, JPEGStruct *decoder, BitmapStruct *bitmap) {
  std::ifstream file(Files().Paths[name], std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(file.tellg()));
  file.seekg(0);
  file.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!JPEG_Decode(decoder, bytes.data(), static_cast<int>(bytes.size())) || !JPEG_ToBitmap(decoder, bitmap)) {
    return false;
  }
  benchmark::DoNotOptimize(bitmap->Pixels);
  return true;
}

// One djpeg run over the file; false when it did not start or refused the file.
bool DjpegOnce(const char *name) {
  const std::string path = Files().Paths[name];
  const char *argv[] = {"djpeg", "-dct", "float", "-nosmooth", "-outfile", "/dev/null", path.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/usr/bin/djpeg", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HaveDjpeg() { return Files().Ready && access("/usr/bin/djpeg", X_OK) == 0; }

std::map<std::string, Reused> &ReusedPictures() {
  static std::map<std::string, Reused> reused;
  return reused;
}

void DecodeOurs(benchmark::State &state, const char *name, bool cold) {
  if (!Files().Ready) {
    state.SkipWithError("cjpeg is not installed (libjpeg-turbo-progs)");
    return;
  }
  for (auto _ : state) {
    JPEGStruct *decoder = ReusedPictures()[name].Decoder;
    BitmapStruct *bitmap = ReusedPictures()[name].Bitmap;
    JPEGStruct *fresh = nullptr;
    BitmapStruct *freshBitmap = nullptr;
    if (cold) {
      JPEG_Create(&fresh);
      Bitmap_Create(&freshBitmap);
      decoder = fresh;
      bitmap = freshBitmap;
    }
    const bool decoded = DecodeOnce(name, decoder, bitmap);
    if (cold) {
      Bitmap_Destroy(&freshBitmap);
      JPEG_Destroy(&fresh);
    }
    if (!decoded) {
      state.SkipWithError("decode failed");
      break;
    }
  }
}

void DecodeDjpeg(benchmark::State &state, const char *name) {
  if (!HaveDjpeg()) {
    state.SkipWithError("djpeg is not installed (libjpeg-turbo-progs)");
    return;
  }
  for (auto _ : state) {
    if (!DjpegOnce(name)) {
      state.SkipWithError("djpeg did not start or refused the file");
      break;
    }
  }
}

// The ratio itself: ours, djpeg and djpeg on the 8x8 file (its process start) in turn over many
// rounds, the best round of each, so that other work on a shared machine slows all of them alike
// instead of whichever ran alone at the time.
struct InTurn {
  double Ours = 0, Theirs = 0, Start = 0;  // best seconds
};

InTurn MeasureInTurn(const char *name, int rounds) {
  InTurn best;
  const auto time = [](const auto &run, double *fastest) {
    const auto begin = std::chrono::steady_clock::now();
    const bool ok = run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (ok && (*fastest == 0 || seconds < *fastest)) *fastest = seconds;
  };
  Reused &reused = ReusedPictures()[name];
  for (int round = 0; round < rounds; round++) {
    time([&] { return DecodeOnce(name, reused.Decoder, reused.Bitmap); }, &best.Ours);
    time([&] { return DjpegOnce(name); }, &best.Theirs);
    time([] { return DjpegOnce("8x8"); }, &best.Start);
  }
  return best;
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
  const struct {
    const char *Name;
    int Rounds;
  } sizes[] = {{"1920x1080", 40}, {"4096x4096", 15}};
  for (const auto &size : sizes) {
    const InTurn best = HaveDjpeg() ? MeasureInTurn(size.Name, size.Rounds) : InTurn{};
    if (best.Ours <= 0 || best.Theirs <= 0) {
      printf("jpeg decode ratio vs djpeg, %s: not measured\n", size.Name);
      continue;
    }
    printf("jpeg decode ratio vs djpeg -dct float -nosmooth, %s (our time / theirs, best of %d rounds in turn, "
           "target <= 1.5): %.3f (%.1f ms vs %.1f ms)\n",
           size.Name, size.Rounds, best.Ours / best.Theirs, best.Ours * 1e3, best.Theirs * 1e3);
    if (best.Start > 0 && best.Theirs > best.Start) {
      printf("jpeg decode ratio without djpeg's process start (%.1f ms), %s: %.3f\n", best.Start * 1e3, size.Name,
             best.Ours / (best.Theirs - best.Start));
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
