// Fuzzes the HTTP client's response side: the input is what a server sends after the request,
// fed in pieces through the client's transport seam into the header and body phases (chunked
// decoding, redirects, cookies, ranges); then the same bytes as a datagram header and as links.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_start.h"
#include "net/url.h"
#include "net/webget.h"

namespace {

struct Feed {
  const uint8_t *Data;
  size_t Size;
  size_t At;
};

int FeedRead(WebGetStruct *, echandle context, uint8_t *buffer, uint32_t size, uint32_t *count) {
  Feed *feed = reinterpret_cast<Feed *>(context);
  *count = 0;
  if (feed->At >= feed->Size) return 0;  // the server closed
  size_t n = feed->Size - feed->At;
  // Uneven pieces, so terminators and size lines split across reads.
  size_t piece = 1 + (feed->At * 7 + feed->Data[feed->At]) % 97;
  if (n > piece) n = piece;
  if (n > size) n = size;
  memcpy(buffer, feed->Data + feed->At, n);
  feed->At += n;
  *count = static_cast<uint32_t>(n);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    Fuzz_StartQuietRuntime();
    return true;
  }();
  (void)started;
  WebGetStruct *w = nullptr;
  WebGet_Create(&w);
  WebGet_SetBlocking(w, 0);
  WebGet_SetURL(w, "http://127.0.0.1:1/dir/file.bin?x=1");
  WebGet_SetRange(w, 10, 0);
  uint32_t ok = 0;
  // Queued, Startup with Reset: the attempt is set up without connecting.
  WebGet_Process(w, &ok);
  WebGet_Process(w, &ok);
  Feed feed = {data, size, 0};
  w->Transport.Context = reinterpret_cast<echandle>(&feed);
  w->Transport.Read = FeedRead;
  w->MaxAttempts = 1;
  w->Phase = kWebGetHeader;
  w->PhaseChanged = 0;
  w->LastIO = Time_GetPreciseSeconds();
  // Once the input is used up the client would only wait for its I/O timeout.
  int idle = 0;
  for (int steps = 0; steps < 100000 && idle < 4 && WebGet_Process(w, &ok) == 1; steps++) {
    if (feed.At >= feed.Size) idle++;
    uint32_t phase = 0;
    WebGet_GetPhase(w, &phase);
    // A redirect or retry would connect; the input is used up by then.
    if (phase == kWebGetRetry || phase == kWebGetLookup || phase == kWebGetConnect) break;
  }
  char value[256];
  WebGet_GetResponseHeader(w, "Location", value, sizeof(value));
  WebGet_ParseHeader(w, reinterpret_cast<const char *>(data), static_cast<int64_t>(size), 0);

  char link[1024];
  size_t n = size < sizeof(link) - 1 ? size : sizeof(link) - 1;
  memcpy(link, data, n);
  link[n] = 0;
  WebGet_MakeAbsoluteURL(w, link, sizeof(link));
  UrlStruct *resolver = nullptr;
  Url_Create(&resolver);
  Url_SetBase(resolver, "http://10.0.0.1:5000/desc/root.xml");
  char out[512];
  memcpy(link, data, n);
  link[n] = 0;
  Url_ResolveChecked(resolver, link, out, sizeof(out));
  Url_Destroy(&resolver);
  WebGet_Destroy(&w);
  return 0;
}
