// Fuzzes the embedded HTTP server's request side: the input arrives in uneven pieces into a
// connection's buffer as the read phase fills it and is parsed after each piece; a parsed request
// then gets its path's MIME type, header lookups, its own values echoed as response headers and
// the default response headers.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_start.h"
#include "net/websrv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static WebServerStruct *server = [] {
    Fuzz_StartQuietRuntime();
    WebServerStruct *s = nullptr;
    WebServer_Create(&s);
    WebServer_SetDebug(s, 1);
    return s;
  }();
  static std::unique_ptr<WebServerConnectionStruct> connection(new WebServerConnectionStruct());
  WebServerConnectionStruct *c = connection.get();
  memset(c, 0, sizeof(*c));
  c->Capacity = kWebServerBufferSize;
  size_t at = 0;
  int parsed = 0;
  while (at < size && !parsed) {
    size_t room = kWebServerBufferSize - 1 - static_cast<size_t>(c->Pending);
    if (room == 0) break;
    size_t piece = 1 + (at * 13 + data[at]) % 211;
    if (piece > room) piece = room;
    if (piece > size - at) piece = size - at;
    memcpy(c->Buffer + c->Pending, data + at, piece);
    c->Pending += static_cast<int32_t>(piece);
    c->Buffer[c->Pending] = 0;
    at += piece;
    parsed = WebServer_ParseRequest(server, c);
  }
  if (parsed) {
    if (c->BodyStart < c->Buffer || c->BodyStart > c->Buffer + c->Pending) __builtin_trap();
    if (strlen(c->Path) >= sizeof(c->Path) || c->Path[0] != '/') __builtin_trap();
    const char *type = nullptr;
    const char *subtype = nullptr;
    WebServer_GetMimeType(server, c->Path, &type, &subtype);
    char value[kWebServerTextSize];
    WebServer_GetHeader(server, c, "Host", value, sizeof(value));
    const char *query = nullptr;
    WebServer_GetQuery(server, c, &query);
    WebServer_SetHeader(server, c, "X-Query", query);
    WebServer_SetResponse(server, c, 200, at);
    WebServer_SetHeader(server, c, "X-Path", c->Path);
    for (WebServerHeaderEntry *e = c->Headers; e != nullptr; e = e->Next) {
      if (strchr(e->Value, '\r') != nullptr || strchr(e->Value, '\n') != nullptr) __builtin_trap();
    }
  }
  WebServer_ClearHeaders(server, c);
  return 0;
}
