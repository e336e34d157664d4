// Piece choice over a large swarm: 10,000 pieces and 50 connected peers, each holding a random
// half of the pieces, with a third of the torrent verified. One iteration is one refill of a
// connection's empty request list, as the engine makes it, in each order mode. Prints the
// choices per second of each mode.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/picker.h"
#include "BASE/slice.h"
#include "bench/bench_engine.h"
#include "bench/real_time_reporter.h"
#include "runtime/bitfield.h"
#include "runtime/core.h"
#include "runtime/random.h"

namespace {

constexpr int kPieces = 10000;
constexpr int kPeers = 50;
constexpr int kPieceLength = 16384;

struct Swarm {
  BenchDownload Download{kPieces, kPieceLength};
  BaseStruct *Base = Download.Base;
  ContentStruct *Content = Download.Content;
  PieceStruct *Picker = nullptr;
  BitBaseStruct *Set = nullptr;
  std::vector<BitPeerStruct *> Peers;

  Swarm() {
    RandomStruct *random = nullptr;
    Random_Create(&random);
    Random_Seed(random, 12345);
    BitFieldStruct *have = nullptr;
    Content_GetBitfield(Content, &have);
    for (int piece = 0; piece < kPieces; piece++) {
      if (Random_Next(random) % 3 == 0) BitField_Set(have, piece);
    }
    // The download's own peer set: the scarcity order counts it through the download.
    Piece_Open(&Picker);
    Piece_SetParent(Picker, Base);
    Base_GetBitBase(Base, &Set);
    BitBase_SetPicker(Set, Picker);
    for (int index = 0; index < kPeers; index++) {
      BitPeerStruct *peer = nullptr;
      BitPeer_Open(&peer);
      BitPeer_SetParent(peer, Base);
      for (int piece = 0; piece < kPieces; piece++) {
        if (Random_Next(random) % 2 == 0) BitField_Set(peer->PeerMap, piece);
      }
      peer->State = kBitPeerGood;
      BitBase_AddPeer(Set, peer, nullptr, 0);
      Peers.push_back(peer);
    }
    Random_Destroy(&random);
  }
  ~Swarm() {
    BitBase_SetPicker(Set, nullptr);
    Piece_Close(&Picker);
  }
};

Swarm *TheSwarm = nullptr;

void ChooseNext(benchmark::State &state) {
  Swarm &swarm = *TheSwarm;
  uint32_t mode = static_cast<uint32_t>(state.range(0));
  size_t next = 0;
  int64_t chosen = 0;
  for (auto _ : state) {
    BitPeerStruct *peer = swarm.Peers[next++ % swarm.Peers.size()];
    Piece_SetOrderMode(swarm.Picker, mode);
    int32_t piece = -1;
    uint32_t fromList = 0;
    chosen += Piece_ChooseNext(swarm.Picker, peer, peer->PeerMap, 1, 1, 0, peer->RequestQueue, 1, &piece, &fromList);
    // Each choice starts from an empty list, as a refill does.
    Slice_Clear(peer->RequestQueue);
  }
  if (chosen != static_cast<int64_t>(state.iterations())) state.SkipWithError("a refill found nothing");
}
BENCHMARK(ChooseNext)->Name("choose/sequential")->Arg(kPieceSequential);
BENCHMARK(ChooseNext)->Name("choose/random")->Arg(kPieceRandom);
BENCHMARK(ChooseNext)->Name("choose/scarcity")->Arg(kPieceScarcity);
BENCHMARK(ChooseNext)->Name("choose/backward")->Arg(kPieceBackward);

}  // namespace

int main(int argc, char **argv) {
  BenchStartQuietRuntime();
  benchmark::Initialize(&argc, argv);
  TheSwarm = new Swarm();
  RealTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("piece choice, %d pieces and %d peers:\n", kPieces, kPeers);
  for (const char *name : {"choose/sequential/0", "choose/random/1", "choose/scarcity/2", "choose/backward/3"}) {
    auto found = reporter.Seconds.find(name);
    if (found != reporter.Seconds.end()) {
      std::printf("  %-22s %8.1f us per choice (%.0f choices/s)\n", name, found->second * 1e6, 1.0 / found->second);
    }
  }
  delete TheSwarm;
  benchmark::Shutdown();
  return 0;
}
