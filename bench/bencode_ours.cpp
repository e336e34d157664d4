// Our bencode parse over the same inputs as the reference program: MetaFile_Parse alone, and
// parse plus a walk of every member (which makes every member of the tree). Built and run by
// bencode_vs_libtorrent.sh; prints one "name MB/s" line per measure.
#include <chrono>
#include <cstdio>

#include "BASE/alert.h"
#include "BASE/metafile.h"
#include "bench/bencode_inputs.h"

static int64_t Walk(MetaFileStruct *document, MetaFileMemberStruct *member) {
  int64_t sum = 0;
  for (; member != nullptr; member = member->Next) {
    sum += member->Length;
    MetaFileMemberStruct *child = nullptr;
    if (MetaFile_GetChild(document, member, &child)) sum += Walk(document, child);
  }
  return sum;
}

static double BestSeconds(MetaFileStruct *document, const std::string &input, int rounds, bool walk) {
  double best = 1e9;
  for (int round = 0; round < rounds; round++) {
    auto start = std::chrono::steady_clock::now();
    if (!MetaFile_Parse(document, input.data(), static_cast<int64_t>(input.size()))) {
      fprintf(stderr, "parse failed\n");
      return 0;
    }
    if (walk) {
      MetaFileMemberStruct *root = nullptr;
      MetaFile_GetRoot(document, &root);
      static volatile int64_t sink;
      sink = Walk(document, root);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best) best = seconds;
  }
  return best;
}

int main() {
  Memory_EnableTracking(1);
  Memory_Init(kMemoryNoLimit);
  Alert_Init();
  MetaFileStruct *document = nullptr;
  MetaFile_Create(&document);
  std::string torrent = bencode_inputs::ManyFilesTorrent(100000);
  std::string large = bencode_inputs::LargeDocument(50u << 20);
  printf("torrent-100k-files %.1f\n", torrent.size() / BestSeconds(document, torrent, 15, false) / 1e6);
  printf("document-50MB %.1f\n", large.size() / BestSeconds(document, large, 7, false) / 1e6);
  printf("torrent-100k-files+walk %.1f\n", torrent.size() / BestSeconds(document, torrent, 7, true) / 1e6);
  printf("document-50MB+walk %.1f\n", large.size() / BestSeconds(document, large, 3, true) / 1e6);
  MetaFile_Destroy(&document);
  Alert_Free();
  return 0;
}
