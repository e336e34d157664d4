// The peer wire's costs: a 768-bit modular power with a 160-bit exponent (one key exchange's
// shared secret) beside OpenSSL's BN_mod_exp, and the message stream moving 16 KiB piece messages
// between two of our ends on loopback TCP, plain and RC4-encrypted, beside raw socket writes of
// the same bytes. One ratio line per pair follows the table. With --wire-mode=plain|rc4 and
// --wire-bytes=N it only moves N bytes once and prints one line (bench/wire_vs_libtorrent.sh).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BASE/bigint.h"
#include "BASE/bufferio.h"
#include "BASE/mse.h"
#include "BASE/stream.h"
#include "BASE/trnsport.h"
#include "bench/ratio_reporter.h"
#include "runtime/core.h"

namespace {

// 40 hex digits with the top bit set, so a full 160-bit exponent; both implementations get the
// same operands.
constexpr char kExponentHex[] = "C3A5F00D1234567890ABCDEF0FEDCBA987654321";
constexpr char kBaseHex[] =
    "2B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF324E7738926CFBE5F4BF8D8D8C31D76"
    "3DA06C80ABB1185EB4F7C7B5757F5958490CFD47D7C19BB42158D9554F7B46BCED55C4D79FD5F24D6613C31C3839A2DD";

// The operands are converted once before the loop, so only the modular power is timed.
void ModExpOurs(benchmark::State &state) {
  BigIntStruct *base = nullptr, *exponent = nullptr, *prime = nullptr, *result = nullptr;
  BigInt_Open(&base);
  BigInt_Open(&exponent);
  BigInt_Open(&prime);
  BigInt_Open(&result);
  BigInt_FromHex(base, kBaseHex);
  BigInt_FromHex(exponent, kExponentHex);
  BigInt_FromHex(prime, kKeyExchangePrimeHex);
  for (auto _ : state) {
    BigInt_ModExp(result, base, exponent, prime);
    // Reads a part of the result, so the computation counts as used.
    benchmark::DoNotOptimize(result->Limbs[0]);
  }
  // The value is really powers per second. It takes the name bytes_per_second because that is the
  // counter RatioReporter keeps, and main turns it back into microseconds.
  state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  BigInt_Close(&base);
  BigInt_Close(&exponent);
  BigInt_Close(&prime);
  BigInt_Close(&result);
}
BENCHMARK(ModExpOurs)->Unit(benchmark::kMicrosecond);

void ModExpOpenSSL(benchmark::State &state) {
  // BN_hex2bn allocates a number when its pointer is null, so only result needs BN_new.
  BIGNUM *base = nullptr, *exponent = nullptr, *prime = nullptr, *result = BN_new();
  BN_hex2bn(&base, kBaseHex);
  BN_hex2bn(&exponent, kExponentHex);
  BN_hex2bn(&prime, kKeyExchangePrimeHex);
  // Scratch space shared by all iterations, which keeps its allocation out of the timed loop.
  BN_CTX *context = BN_CTX_new();
  for (auto _ : state) {
    BN_mod_exp(result, base, exponent, prime, context);
    benchmark::DoNotOptimize(result);
  }
  state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  BN_CTX_free(context);
  BN_free(base);
  BN_free(exponent);
  BN_free(prime);
  BN_free(result);
}
BENCHMARK(ModExpOpenSSL)->Unit(benchmark::kMicrosecond);

// Makes a connected pair within one thread. That works because the system completes a TCP
// connection to a listening socket before accept is called. The caller owns both ends, also after
// a failure, when the client may already exist.
bool Pair(TransportStruct **client, TransportStruct **server) {
  static const IPv4Address loopback = {{127, 0, 0, 1}};
  TransportStruct *listener = nullptr;
  Transport_Create(&listener);
  Transport_Create(client);
  Transport_SetType(listener, kTransportNormal);
  Transport_SetType(*client, kTransportNormal);
  IPv4Address local;
  uint32_t port = 0;
  // The order matters: binding to port 0 picks a free port, which must be read back before the
  // client can connect to it. The first failing step ends the chain.
  bool ok = Transport_OpenSocket(listener, kSocketTCP) && Transport_Bind(listener, &loopback, 0) &&
            Transport_Listen(listener) && Transport_GetLocalAddress(listener, &local, &port) &&
            Transport_OpenSocket(*client, kSocketTCP) && Transport_Connect(*client, &loopback, port) &&
            Transport_Accept(listener, server) && *server != nullptr;
  if (ok) {
    // Switched only after connect and accept, which are simpler while blocking. From here one
    // thread drives both ends, and a blocking read or write could wait for itself.
    Transport_SetBlocking(*client, 0);
    Transport_SetBlocking(*server, 0);
  }
  // Done on success and failure alike; an accepted connection doesn't depend on its listener.
  Transport_Close(listener);
  Transport_Destroy(&listener);
  return ok;
}

// Two of our stream ends joined by loopback TCP, the RC4 keys set on both when asked.
struct StreamPair {
  // All four pointers stay null until Open fills them, which lets the destructor clean up after an
  // Open that stopped halfway.
  TransportStruct *Client = nullptr, *Server = nullptr;
  StreamStruct *Writer = nullptr, *Reader = nullptr;

  bool Open(bool rc4) {
    if (!Pair(&Client, &Server)) return false;
    Stream_Open(&Writer);
    Stream_Open(&Reader);
    Stream_SetTransport(Writer, Client);
    Stream_SetTransport(Reader, Server);
    if (rc4) {
      // The text has exactly 20 characters; the length passed below leaves out the terminator.
      const char key[] = "benchmark key 20 byt";
      BufferIOStruct *out = nullptr, *in = nullptr;
      // Pieces travel only from Writer to Reader, so just this direction gets a key. Both buffers
      // need the same one, and every byte must pass through both in order, or the keystreams drift
      // apart.
      Stream_GetOutputBuffer(Writer, &out);
      Stream_GetInputBuffer(Reader, &in);
      BufferIO_SetKey(out, key, 20);
      BufferIO_SetKey(in, key, 20);
      BufferIO_SetCrypt(out, 1);
      BufferIO_SetCrypt(in, 1);
    }
    return true;
  }

  // One piece message written and read whole at the other end.
  bool MovePiece(const std::vector<uint8_t> &block) {
    // Before a new piece is written, the loop below flushes whatever the writer still holds and
    // lets the reader take bytes in, so the socket's buffers can empty.
    uint32_t sent = 0;
    while (Stream_HasOutput(Writer) && Stream_Flush(Writer)) Stream_Receive(Reader);
    Stream_WritePiece(Writer, 1, 0, block.data(), static_cast<uint32_t>(block.size()), &sent);
    int complete = 0;
    // A non-blocking socket may take only part of a message, so flushing and receiving alternate
    // until it is whole. The limit of 1000 passes turns a dead connection into a false result
    // instead of an endless loop.
    for (int pass = 0; pass < 1000 && !complete; pass++) {
      Stream_Flush(Writer);
      Stream_Receive(Reader);
      Stream_HasMessage(Reader, &complete);
    }
    // Removes the message from the reader, so that the next call waits for its own piece and
    // doesn't find this one again.
    if (complete) Stream_ConsumeMessage(Reader);
    return complete != 0;
  }

  // The streams were given the transports, so the connections are closed first, then the streams,
  // and the transports are destroyed last.
  ~StreamPair() {
    if (Client) Transport_Close(Client);
    if (Server) Transport_Close(Server);
    if (Writer) Stream_Close(&Writer);
    if (Reader) Stream_Close(&Reader);
    if (Client) Transport_Destroy(&Client);
    if (Server) Transport_Destroy(&Server);
  }
};

// range(0): 0 raw socket writes of the same frames, 1 stream plain, 2 stream RC4.
void StreamPieces(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  StreamPair pair;
  if (!pair.Open(mode == 2)) {
    state.SkipWithError("no loopback connection");
    return;
  }
  // A frame is 13 header bytes and a 16384-byte block, 16397 in all; sink takes up to 64 KiB per
  // read.
  std::vector<uint8_t> block(16384, 0x6B), frame(13 + 16384, 0x6B), sink(1 << 16);
  // The length is given explicitly because the header contains zero bytes, at which a string copy
  // would stop.
  memcpy(frame.data(), "\x00\x00\x40\x09\x07\x00\x00\x00\x01\x00\x00\x00\x00", 13);
  int64_t moved = 0;
  for (auto _ : state) {
    if (mode == 0) {
      uint32_t done = 0;
      // A write may take only part of the frame, so done marks where the next one starts. Reading
      // after each write empties the receiving side; otherwise its buffer could fill and no write
      // would progress.
      while (done < frame.size()) {
        uint32_t written = 0;
        Transport_Write(pair.Client, frame.data() + done, static_cast<uint32_t>(frame.size()) - done, &written);
        done += written;
        uint32_t read = 0;
        do Transport_Read(pair.Server, sink.data(), static_cast<uint32_t>(sink.size()), &read);
        while (read > 0);
      }
    } else {
      pair.MovePiece(block);
    }
    // Every mode counts header and block, 16397 bytes per iteration, so the ratios compare equal
    // amounts.
    moved += static_cast<int64_t>(frame.size());
  }
  state.SetBytesProcessed(moved);
}
BENCHMARK(StreamPieces)->Arg(0)->Arg(1)->Arg(2);

// The one-line mode for the script beside libtorrent: BYTES of payload moved as 16 KiB piece
// messages from one of our stream ends to the other, timed from the first write to the last
// message read. Prints "ours MODE BYTES SECONDS MB/s"; 0 on success.
int MoveBytes(const std::string &mode, int64_t bytes) {
  if ((mode != "plain" && mode != "rc4") || bytes <= 0) {
    fprintf(stderr, "--wire-mode=plain|rc4 and --wire-bytes=N (N > 0) are needed\n");
    return 2;
  }
  StreamPair pair;
  if (!pair.Open(mode == "rc4")) {
    fprintf(stderr, "no loopback connection\n");
    return 1;
  }
  std::vector<uint8_t> block(16384, 0x6B);
  // Rounds up to whole pieces: 16384 bytes make 1 piece, 16385 make 2.
  const int64_t pieces = (bytes + static_cast<int64_t>(block.size()) - 1) / static_cast<int64_t>(block.size());
  // Starts after the connection and keys are set up, so only the transfer is timed.
  const auto start = std::chrono::steady_clock::now();
  for (int64_t piece = 0; piece < pieces; piece++) {
    if (!pair.MovePiece(block)) {
      fprintf(stderr, "piece %lld never arrived\n", static_cast<long long>(piece));
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Reports the bytes really moved, after rounding and without headers: a request for 16385 prints
  // 32768.
  const double moved = static_cast<double>(pieces * static_cast<int64_t>(block.size()));
  printf("ours %s %.0f %.6f %.1f\n", mode.c_str(), moved, seconds, moved / seconds / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Core_CreateLock();
  Memory_Init(kMemoryNoLimit);
  Core_SetLogOptions(nullptr, 0);
  Transport_Init();
  std::string wireMode;
  int64_t wireBytes = 0;
  for (int index = 1; index < argc; index++) {
    std::string argument = argv[index];
    // rfind with position 0 matches only at the start of the argument; 12 and 13 are the lengths
    // of the two prefixes.
    if (argument.rfind("--wire-mode=", 0) == 0) wireMode = argument.substr(12);
    if (argument.rfind("--wire-bytes=", 0) == 0) wireBytes = std::strtoll(argument.c_str() + 13, nullptr, 10);
  }
  // Either option alone selects the one-line mode, so a missing or zero partner reaches the usage
  // message and status 2 instead of starting the benchmarks.
  if (!wireMode.empty() || wireBytes != 0) {
    int status = MoveBytes(wireMode, wireBytes);
    Transport_Exit();
    return status;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Not done by PrintRatio, whose line would show these rates as MB/s.
  auto ours = reporter.BytesPerSecond.find("ModExpOurs"), openssl = reporter.BytesPerSecond.find("ModExpOpenSSL");
  if (ours != reporter.BytesPerSecond.end() && openssl != reporter.BytesPerSecond.end() && ours->second > 0) {
    // The ratio is of rates, so above 1 means ours is faster. With 2000 powers per second against
    // 4000 it prints 0.500 (500 us vs 250 us).
    printf("modular power 768-bit (160-bit exponent): ours/OpenSSL %.3f (%.0f us vs %.0f us)\n",
           ours->second / openssl->second, 1e6 / ours->second, 1e6 / openssl->second);
  }
  // The number after the slash is the mode passed to StreamPieces; mode 0, the raw socket, is the
  // reference for both lines.
  PrintRatio(reporter, "piece stream plain, ours/raw socket", "StreamPieces/1", "StreamPieces/0");
  PrintRatio(reporter, "piece stream RC4, ours/raw socket", "StreamPieces/2", "StreamPieces/0");
  Transport_Exit();
  benchmark::Shutdown();
  return 0;
}
