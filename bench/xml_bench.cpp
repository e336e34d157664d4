// Reading a 10 MB XML document with our reader beside libxml2's xmllint --noout (both from the
// file on disk), and writing it back. The line after the runs gives our time over xmllint's
// (below 1 is faster); xmllint's process start is measured on a tiny file and shown apart.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/real_time_reporter.h"
#include "runtime/core.h"
#include "runtime/xml.h"

// Generates one synthetic document, saves it with a four-byte one, and times loads in this process
// against a spawned xmllint reading the same path. Both files belong to a single lazily built
// fixture that the benchmarks share and that deletes them at exit. Each benchmark registers under
// a name, and main later looks the three load results up by those names in the reporter, so a
// renamed benchmark must be renamed there too. Writing is timed but takes no part in the ratios.
extern char **environ;

namespace {

// 10,485,760 bytes is a lower bound: generation stops after the element that crosses it, then adds
// the closing tag. The load rates count this constant, not the file's exact size.
constexpr size_t kDocumentBytes = 10u << 20;

// A mix of what the program reads: device descriptions, skin elements with attributes and
// scripts, resume-file entries, texts with entities, and some depth.
std::string MakeDocument() {
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Application>\n";
  // A fixed seed makes every run produce the same document, so timings from different runs stay
  // comparable.
  uint32_t x = 12345;
  int n = 0;
  while (text.size() < kDocumentBytes) {
    x = x * 1103515245 + 12345;
    std::string id = std::to_string(n++);
    // Unsigned arithmetic wraps modulo 2^32. The low bits of such a generator repeat after a few
    // steps, so the choice comes from bit 16 up. The first x is 3554416254; shifted it is 54236,
    // and modulo 4 that gives 0, a device.
    switch ((x >> 16) % 4) {
      case 0:
        text += "  <device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
                "<friendlyName>Router " + id + " &amp; Gateway</friendlyName><serviceList><service>"
                "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                "<controlURL>/upnp/control/" + id + "</controlURL><eventSubURL/></service></serviceList></device>\n";
        break;
      case 1:
        text += "  <Dialog Name=\"D" + id + "\" Width=\"400\" Height=\"300\" Visible=\"TRUE\">"
                "<Text Name=\"Status\" X=\"10\" Y=\"10\" Color=\"0xFF202020\">Ready &lt;" + id + "&gt;</Text>"
                "<Button Name=\"Close\" X=\"300\" Y=\"260\" Image=\"close.bmp\"/></Dialog>\n";
        break;
      case 2:
        text += "  <Script Name=\"Event" + id + "\"><!-- handler --><If Condition=\"{State} == &quot;Done&quot;\">"
                "<ShellExecute File=\"{OutputPath}{OutputFilename}\"/></If><Set Name=\"x\">" + id + "</Set></Script>\n";
        break;
      default:
        text += "  <Files Count=\"2\"><File Size=\"1048576\" Time=\"" + id + "\">part " + id +
                ".bin</File><File Size=\"10\" Time=\"1\">read&#32;me.txt</File></Files>\n";
        break;
    }
  }
  text += "</Application>\n";
  return text;
}

struct Fixture {
  std::string Path;
  std::string TinyPath;
  Fixture() {
    const char *base = getenv("TMPDIR");
    std::string folder = std::string(base != nullptr && *base != 0 ? base : "/tmp");
    // The process id keeps two runs at the same time from overwriting or deleting each other's
    // files.
    Path = folder + "/orvo-xml-bench-" + std::to_string(getpid()) + ".xml";
    TinyPath = folder + "/orvo-xml-bench-tiny-" + std::to_string(getpid()) + ".xml";
    // The temporary stream closes at the end of the statement, so the data is flushed before a
    // reader opens the path.
    std::ofstream(Path, std::ios::binary) << MakeDocument();
    std::ofstream(TinyPath, std::ios::binary) << "<a/>";
  }
  ~Fixture() {
    unlink(Path.c_str());
    unlink(TinyPath.c_str());
  }
};

Fixture &Files() {
  static Fixture fixture;
  return fixture;
}

bool HaveXmllint() { return access("/usr/bin/xmllint", X_OK) == 0; }

void RunXmllint(const std::string &path, benchmark::State &state) {
  const char *argv[] = {"xmllint", "--noout", path.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/usr/bin/xmllint", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
    state.SkipWithError("xmllint did not start");
    return;
  }
  // Waiting inside the timed loop makes one pass cover process start, parsing and exit. The exit
  // code means something only after a normal exit, hence WIFEXITED first.
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("xmllint refused the document");
}

void LoadOurs(benchmark::State &state) {
  // One document object serves all passes; creating and destroying it stays outside the timing.
  XMLStruct *document = nullptr;
  Xml_Create(&document);
  for (auto _ : state) {
    if (!Xml_LoadFile(document, Files().Path.c_str())) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(document->First);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDocumentBytes));
  state.counters["nodes"] = document->NodeCount;
  Xml_Destroy(&document);
}
// UseRealTime appends "/real_time" to the name, which main's lookup includes. Wall time is needed
// for xmllint, whose work happens in a child process, and here it keeps both sides on the same
// clock.
BENCHMARK(LoadOurs)->Name("xml-load/ours")->Unit(benchmark::kMillisecond)->UseRealTime();

void LoadXmllint(benchmark::State &state) {
  if (!HaveXmllint()) {
    state.SkipWithError("xmllint is not installed (libxml2-utils)");
    return;
  }
  for (auto _ : state) RunXmllint(Files().Path, state);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDocumentBytes));
}
BENCHMARK(LoadXmllint)->Name("xml-load/xmllint")->Unit(benchmark::kMillisecond)->UseRealTime();

void StartXmllint(benchmark::State &state) {
  if (!HaveXmllint()) {
    state.SkipWithError("xmllint is not installed (libxml2-utils)");
    return;
  }
  for (auto _ : state) RunXmllint(Files().TinyPath, state);
}
BENCHMARK(StartXmllint)->Name("xml-load/xmllint-start")->Unit(benchmark::kMillisecond)->UseRealTime();

// Loading, estimating and allocating happen once before the loop, so only serialisation is timed.
// The rate uses the length the last write reported, not the input size.
void WriteOurs(benchmark::State &state) {
  XMLStruct *document = nullptr;
  Xml_Create(&document);
  Xml_LoadFile(document, Files().Path.c_str());
  int64_t estimate = 0;
  Xml_EstimateSize(document, &estimate);
  std::vector<char> buffer(static_cast<size_t>(estimate));
  int length = 0;
  for (auto _ : state) {
    if (!Xml_WriteToBuffer(document, buffer.data(), static_cast<int>(buffer.size()), &length)) {
      state.SkipWithError("write failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * length);
  Xml_Destroy(&document);
}
BENCHMARK(WriteOurs)->Name("xml-write/ours")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  Memory_Init(kMemoryNoLimit);
  benchmark::Initialize(&argc, argv);
  // Builds the files now, so that generating them does not fall into the first benchmark's timing.
  Files();
  RealTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.Seconds.find("xml-load/ours/real_time");
  auto theirs = reporter.Seconds.find("xml-load/xmllint/real_time");
  auto start = reporter.Seconds.find("xml-load/xmllint-start/real_time");
  // A command-line filter can leave a result out, and a zero time would break the division.
  if (ours == reporter.Seconds.end() || theirs == reporter.Seconds.end() || theirs->second <= 0) {
    printf("xml load ratio vs xmllint: not measured\n");
  } else {
    printf("xml load ratio vs xmllint --noout (10 MB, our time / theirs, target <= 1.0): %.3f (%.1f ms vs %.1f ms)\n",
           ours->second / theirs->second, ours->second * 1e3, theirs->second * 1e3);
    // Only xmllint pays for a process start, so only its time is reduced; the comparison keeps the
    // divisor positive. With 60 ms ours, 80 ms theirs and a 5 ms start, the ratios are 0.750 and
    // 60 / 75 = 0.800.
    if (start != reporter.Seconds.end() && theirs->second > start->second) {
      printf("xml load ratio without xmllint's process start (%.1f ms): %.3f\n", start->second * 1e3,
             ours->second / (theirs->second - start->second));
    }
  }
  benchmark::Shutdown();
  return 0;
}
