// Reference timing: libtorrent's bdecode over the same inputs as our parse benchmark, alone and
// with a walk of every node. Built
// and run by bencode_vs_libtorrent.sh; prints one "name MB/s" line per input.
#include <chrono>
#include <cstdio>

#include <libtorrent/bdecode.hpp>

#include "bench/bencode_inputs.h"

// Measures how fast lt::bdecode handles the two generated inputs, first decoding alone and then
// with a full traversal. main builds each input once and passes it to BestSeconds, which decodes
// it afresh every round and keeps the shortest time. With walk set, the root goes to Walk inside
// the timed span, and its recursion adds up key lengths, string lengths and nonzero integers, so
// each node is visited. Decoded nodes point into the input buffer, which must outlive them.
static int64_t Walk(const lt::bdecode_node &node) {
  switch (node.type()) {
    case lt::bdecode_node::dict_t: {
      int64_t sum = 0;
      for (int i = 0; i < node.dict_size(); i++) {
        auto entry = node.dict_at(i);
        sum += static_cast<int64_t>(entry.first.size()) + Walk(entry.second);
      }
      return sum;
    }
    case lt::bdecode_node::list_t: {
      int64_t sum = 0;
      for (int i = 0; i < node.list_size(); i++) sum += Walk(node.list_at(i));
      return sum;
    }
    case lt::bdecode_node::string_t: return static_cast<int64_t>(node.string_length());
    default: return node.int_value() != 0;
  }
}

static double BestSeconds(const std::string &input, int rounds, bool walk) {
  double best = 1e9;
  for (int round = 0; round < rounds; round++) {
    auto start = std::chrono::steady_clock::now();
    lt::error_code error;
    // The last two arguments cap nesting depth and token count; the token cap is set high enough
    // for the 100,000-file list.
    lt::bdecode_node node = lt::bdecode(lt::span<char const>(input.data(), input.size()), error, nullptr, 100,
                                        100000000);
    if (walk && !error) {
      // The volatile store makes the sum observable, so the optimizer cannot drop the walk.
      static volatile int64_t sink;
      sink = Walk(node);
    }
    // The clock stops before the result check and before the node is freed.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (error || node.type() != lt::bdecode_node::dict_t) {
      fprintf(stderr, "bdecode failed: %s\n", error.message().c_str());
      return 0;
    }
    if (seconds < best) best = seconds;
  }
  return best;
}

int main() {
  std::string torrent = bencode_inputs::ManyFilesTorrent(100000);
  std::string document = bencode_inputs::LargeDocument(50u << 20);
  printf("torrent-100k-files %.1f\n", torrent.size() / BestSeconds(torrent, 15, false) / 1e6);
  printf("document-50MB %.1f\n", document.size() / BestSeconds(document, 7, false) / 1e6);
  printf("torrent-100k-files+walk %.1f\n", torrent.size() / BestSeconds(torrent, 7, true) / 1e6);
  printf("document-50MB+walk %.1f\n", document.size() / BestSeconds(document, 3, true) / 1e6);
  return 0;
}
