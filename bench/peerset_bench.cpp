// One service pass of a download's peer set over 64, 512 and 4096 connections in state Good
// whose reads and writes are not due, so the pass is the member walk and its bookkeeping; and
// the purge of as many members that left the set at once, behind as many that stay. Prints the
// cost per member of each size and the ratio of the largest to the smallest: work that grows
// linearly with the members stays near 1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/trnsport.h"
#include "bench/bench_engine.h"
#include "bench/real_time_reporter.h"
#include "runtime/core.h"

namespace {

constexpr int kPieces = 64;
constexpr int kPieceLength = 16384;
constexpr double kNeverDue = 1e15;  // seconds: the member's reads and writes wait past the run

BenchDownload *TheDownload = nullptr;

void Pass(benchmark::State &state) {
  BitBaseStruct *set = nullptr;
  BitBase_Open(&set);
  BitBase_SetParent(set, TheDownload->Base);
  BitBase_SetActive(set, 1);
  for (int64_t at = 0; at < state.range(0); at++) {
    BitPeerStruct *peer = nullptr;
    BitPeer_Open(&peer);
    BitPeer_SetParent(peer, TheDownload->Base);
    BitPeer_SetState(peer, kBitPeerGood);
    BitBase_AddPeer(set, peer, nullptr, 0);
  }
  for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) {
    node->NextReceive = node->NextSend = kNeverDue;
  }
  BitBase_Process(set);  // the first pass also runs the choke evaluation and the keep-alive sweep
  for (auto _ : state) BitBase_Process(set);
  int32_t count = 0;
  BitBase_GetMemberCount(set, &count);
  if (count != state.range(0)) state.SkipWithError("a member left the set");
  BitBase_Close(&set);
}
BENCHMARK(Pass)->Name("pass")->Arg(64)->Arg(512)->Arg(4096);

// As many members staying as leaving; the older ones left (they are the list's tail).
void Purge(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    BitBaseStruct *set = nullptr;
    BitBase_Open(&set);
    BitBase_SetParent(set, TheDownload->Base);
    for (int staying = 0; staying < 2; staying++) {
      for (int64_t at = 0; at < state.range(0); at++) {
        BitPeerStruct *peer = nullptr;
        BitPeer_Open(&peer);
        BitBase_AddPeer(set, peer, nullptr, 0);
      }
      if (staying) break;
      for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) BitBase_RemoveMember(set, node);
    }
    state.ResumeTiming();
    BitBase_PurgeMembers(set, 0);
    state.PauseTiming();
    int32_t count = 0;
    BitBase_GetMemberCount(set, &count);
    if (count != state.range(0)) state.SkipWithError("a staying member left the set");
    BitBase_Close(&set);
    state.ResumeTiming();
  }
}
BENCHMARK(Purge)->Name("purge")->Arg(64)->Arg(512)->Arg(4096);

}  // namespace

int main(int argc, char **argv) {
  BenchStartQuietRuntime();
  Transport_Init();
  benchmark::Initialize(&argc, argv);
  TheDownload = new BenchDownload(kPieces, kPieceLength);
  RealTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char *what : {"pass", "purge"}) {
    double smallest = 0, largest = 0;
    for (int members : {64, 512, 4096}) {
      auto found = reporter.Seconds.find(std::string(what) + "/" + std::to_string(members));
      if (found == reporter.Seconds.end()) continue;
      double perMember = found->second / members;
      std::printf("peer set %s, %4d members: %8.3f us per member\n", what, members, perMember * 1e6);
      if (smallest == 0) smallest = perMember;
      largest = perMember;
    }
    if (smallest > 0) {
      std::printf("%s per-member cost, 4096 against 64 members: %.2f (linear: about 1)\n", what, largest / smallest);
    }
  }
  delete TheDownload;
  Transport_Exit();
  benchmark::Shutdown();
  return 0;
}
