// The HTTP client: the record, the phase machine with its retries and timeouts, the response
// reader (header, redirects, chunked and plain bodies) and the request side (URL forms, the
// request text in its fixed header order, credentials, cookies, form encoding).
// Every buffer has a fixed capacity checked before each copy: a hostile server can make a
// request fail, never read or write past a buffer, never grow the body past kWebGetMaxBody.
#include "net/webget.h"

#include <cstring>

#include "net/cgi.h"
#include "net/url.h"
#include "platform/clock.h"
#include "runtime/base64.h"
#include "runtime/fastsrch.h"
#include "runtime/pool.h"

static const char kWebGetClassCheck[] = "webget.c";

namespace {

constexpr int kPoolChunkMembers = 10;
constexpr int kHeaderNameLimit = 69;
constexpr int kLocationSize = 512;
constexpr uint32_t kBlockingWaitMs = 100;
constexpr int kMaxChunkLine = 12;
constexpr double kPersistentVersion = 1.1;

const char *const kPhaseNames[] = {"Unknown", "Queued", "Startup", "Reset",    "Lookup",  "Connect", "Request",
                                   "Header",  "Body",   "Retry",   "Evaluate", "Cleanup", "Done",    "Idle"};

struct StatusRow {
  int32_t Code;
  const char *Text;
};

constexpr StatusRow kStatusTexts[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No content"},
    {206, "Partial content"},
    {301, "Moved permanently"},
    {302, "Moved temporarily"},
    {304, "Not modified"},
    {400, "Bad request"},
    {401, "Authorization required"},
    {403, "Forbidden"},
    {404, "Object not found"},
    {500, "Internal server error"},
    {501, "Not implemented"},
    {502, "Bad gateway"},
    {503, "Service unavailable"},
    {950, "Unable to connect"},
    {951, "No DNS entry found for host"},
    {952, "Unable to establish transport"},
    {953, "Socket error"},
    {954, "Byte range failure"},
    {955, "Chunked error"},
    {956, "User abort"},
    {957, "Blocked redirection"},
    {958, "Reset"},
    {959, "Exceeded size limit"},
    {960, "Error decompressing content"},
    {961, "Timeout on I/O"},
    {962, "Partial content"},
};

double Now() { return Time_GetPreciseSeconds(); }

bool IsUnreserved(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

const char kHexDigits[] = "0123456789ABCDEF";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool HasLineBreak(const char *text) { return Url_FindChar(text, '\r') >= 0 || Url_FindChar(text, '\n') >= 0; }

// Start of the host in a URL: after "://", else the start.
int HostStart(const char *url) {
  int scheme = Url_FindText(url, "://");
  return scheme >= 0 ? scheme + 3 : 0;
}

// Normalises a URL in place from the first '/' after its host.
void NormalizeURL(char *url) {
  int host = HostStart(url);
  int slash = Url_FindChar(url + host, '/');
  if (slash >= 0) Url_NormalizePath(url + host + slash);
}

// Appends a formatted text at *length, cut to the buffer.
void Put(char *buffer, uint32_t capacity, uint32_t *length, const char *text) {
  while (*text != 0 && *length + 1 < capacity) buffer[(*length)++] = *text++;
  buffer[*length] = 0;
}

// ---- phases ---------------------------------------------------------------------------------

void SetPhase(WebGetStruct *w, uint32_t phase) {
  double now = Now();
  if (w->Phase <= kWebGetIdle) w->PhaseTimes[w->Phase] = now - w->PhaseTimes[w->Phase];
  if (w->Debug) Core_Print("Phase changed from [%s] to [%s]\n", WebGet_PhaseName(w->Phase), WebGet_PhaseName(phase));
  w->Phase = phase;
  if (phase <= kWebGetIdle) w->PhaseTimes[phase] = now;
  w->PhaseChanged = 1;
}

// ---- the socket transport -------------------------------------------------------------------

int TransportConnect(WebGetStruct *w, echandle, const IPv4Address *address, uint32_t port) {
  if (!Socket_Connect(w->Socket, address, port)) {
    const uint8_t *b = address->Bytes;
    Core_Print("Unable to connect [%s] to machine %d.%d.%d.%d:%d\n", Socket_GetLastErrorText(w->Socket), b[0], b[1],
               b[2], b[3], port);
    Socket_Close(w->Socket);
    return 0;
  }
  w->LastIO = Now();
  return 1;
}

int TransportReady(WebGetStruct *, echandle) { return 1; }

int TransportRead(WebGetStruct *w, echandle, uint8_t *buffer, uint32_t size, uint32_t *count) {
  int result = Socket_Read(w->Socket, buffer, size, count);
  if (*count > 0) w->LastIO = Now();
  return result;
}

int TransportWrite(WebGetStruct *w, echandle, const uint8_t *data, uint32_t length, uint32_t *count) {
  int result = Socket_Write(w->Socket, data, length, count);
  if (*count > 0) w->LastIO = Now();
  return result;
}

// Reads what the connection has into the free part of the receive buffer. 0 when the read
// failed (the peer closed or an error; the error stays in the socket).
int ReadMore(WebGetStruct *w, uint32_t *got) {
  *got = 0;
  uint32_t limit = w->Phase == kWebGetBody ? w->ReceiveCapacity : kWebGetBufferSize;
  uint32_t space = w->ReceiveCount < limit ? limit - w->ReceiveCount : 0;
  w->LastRead = 0;
  if (space == 0) return 1;
  int result = w->Transport.Read(w, w->Transport.Context, w->ReceiveBuffer + w->ReceiveCount, space, got);
  w->ReceiveCount += *got;
  w->RawReceived += *got;
  w->LastRead = *got;
  return result;
}

// Drops the first n bytes of the receive buffer.
void Consume(WebGetStruct *w, uint32_t n) {
  if (n >= w->ReceiveCount) {
    w->ReceiveCount = 0;
    return;
  }
  for (uint32_t i = n; i < w->ReceiveCount; i++) w->ReceiveBuffer[i - n] = w->ReceiveBuffer[i];
  w->ReceiveCount -= n;
}

}  // namespace

// ---- life -----------------------------------------------------------------------------------

int WebGet_Create(WebGetStruct **webget) {
  CORE_CHECK_POINTER(webget);
  WebGetStruct *w = MEMORY_NEW(WebGetStruct);
  w->ClassCheck = kWebGetClassCheck;
  w->Debug = 0;
  w->Blocking = 1;
  w->Persistent = 0;
  w->Cookies = 1;
  w->Version = 1.0;
  w->RetryIncomplete = 1;
  w->MaxAttempts = 5;
  w->RetryDelay = 5;
  w->IOTimeout = 15;
  w->Phase = kWebGetIdle;
  w->Method = kWebGetGet;
  w->ResponseVersion = 1.0;
  w->Status = 0;
  Socket_Create(&w->Socket);
  SocketSet_Create(&w->ReadSet);
  SocketSet_Create(&w->WriteSet);
  w->HeaderCapacity = kWebGetBufferSize;
  w->HeaderBuffer = static_cast<char *>(Memory_Alloc(w->HeaderCapacity, 1, CORE_SITE));
  w->BodyCapacity = kWebGetBufferSize;
  w->BodyBuffer = static_cast<uint8_t *>(Memory_Alloc(w->BodyCapacity, 1, CORE_SITE));
  w->ReceiveCapacity = kWebGetReceiveSize;
  w->ReceiveBuffer = static_cast<uint8_t *>(Memory_Alloc(w->ReceiveCapacity, 1, CORE_SITE));
  Pool_Create(&w->CookiePool, CORE_SITE);
  Pool_SetMemberSize(w->CookiePool, sizeof(WebGetCookie));
  Pool_SetChunkMembers(w->CookiePool, kPoolChunkMembers);
  Pool_Create(&w->HeaderPool, CORE_SITE);
  Pool_SetMemberSize(w->HeaderPool, sizeof(WebGetHeader));
  Pool_SetChunkMembers(w->HeaderPool, kPoolChunkMembers);
  w->Callbacks.Content = WebGet_AppendToMemory;
  w->Callbacks.Redirect = WebGet_ReturnTrue;
  w->Callbacks.Accept = WebGet_ReturnTrue;
  *webget = w;
  return 1;
}

int WebGet_Destroy(WebGetStruct **webget) {
  CORE_CHECK_POINTER(webget);
  WebGetStruct *w = *webget;
  CORE_CHECK_HANDLE(w, kWebGetClassCheck);
  WebGet_ClearHeaders(w);
  while (w->FirstCookie) {
    WebGetCookie *next = w->FirstCookie->Next;
    Pool_Free(w->CookiePool, &w->FirstCookie, sizeof(WebGetCookie), CORE_SITE);
    w->FirstCookie = next;
  }
  Pool_Destroy(&w->CookiePool);
  Pool_Destroy(&w->HeaderPool);
  Socket_Destroy(&w->Socket);
  SocketSet_Destroy(&w->ReadSet);
  SocketSet_Destroy(&w->WriteSet);
  Memory_Free(w->HeaderBuffer, w->HeaderCapacity, 1, CORE_SITE);
  Memory_Free(w->BodyBuffer, w->BodyCapacity, 1, CORE_SITE);
  Memory_Free(w->ReceiveBuffer, w->ReceiveCapacity, 1, CORE_SITE);
  w->ClassCheck = nullptr;
  MEMORY_DELETE(*webget);
  return 1;
}

// ---- URL storing ----------------------------------------------------------------------------

namespace {

// Stores a URL in its forms: the URL as set (bytes that could change the request text escaped),
// the host, the base URL and the file name.
void StoreURL(WebGetStruct *w, const char *url) {
  char copy[kWebGetURLSize];
  String_CopyN(copy, url, sizeof(copy));
  NormalizeURL(copy);
  int query = Url_FindChar(copy, '?');
  if (query >= 0) copy[query] = 0;
  for (int i = 0; copy[i] != 0; i++) {
    if (copy[i] == '\\') copy[i] = '/';
  }
  bool hasScheme = Url_FindText(url, "://") >= 0;
  char set[kWebGetURLSize];
  uint32_t length = 0;
  set[0] = 0;
  if (!hasScheme) {
    Put(set, sizeof(set), &length, "http://");
    char prefixed[kWebGetURLSize];
    String_FormatUnchecked(prefixed, sizeof(prefixed), "http://%s", copy);
    String_CopyN(copy, prefixed, sizeof(copy));
  }
  for (const uint8_t *p = reinterpret_cast<const uint8_t *>(url); *p != 0 && length + 4 < sizeof(set); p++) {
    if (*p < 0x21 || *p >= 0x7F) {
      set[length++] = '%';
      set[length++] = kHexDigits[*p >> 4];
      set[length++] = kHexDigits[*p & 15];
    } else {
      set[length++] = static_cast<char>(*p);
    }
  }
  set[length] = 0;
  for (int i = 0; set[i] != 0 && set[i] != '?'; i++) {
    if (set[i] == '\\') set[i] = '/';
  }
  String_CopyN(w->URL, set, sizeof(w->URL));

  int host = HostStart(copy);
  int slash = Url_FindChar(copy + host, '/');
  int hostLength = slash >= 0 ? slash : String_Length(copy + host);
  if (hostLength > kWebGetNameSize - 1) hostLength = kWebGetNameSize - 1;
  for (int i = 0; i < hostLength; i++) w->Host[i] = Lower(copy[host + i]);
  w->Host[hostLength] = 0;
  if (slash >= 0) {
    const char *last = nullptr;
    String_FindLastChar(copy + host, '/', &last);
    String_CopyN(w->FileName, last + 1, sizeof(w->FileName));
    int baseLength = static_cast<int>(last - copy) + 1;
    String_CopyN(w->BaseURL, copy, baseLength + 1 < kWebGetURLSize ? baseLength + 1 : kWebGetURLSize);
  } else {
    w->FileName[0] = 0;
    String_FormatUnchecked(w->BaseURL, sizeof(w->BaseURL), "%s/", copy);
  }
}

}  // namespace

int WebGet_SetURL(WebGetStruct *webget, const char *url) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(url);
  StoreURL(webget, url);
  SetPhase(webget, kWebGetQueued);
  return 1;
}

// ---- settings -------------------------------------------------------------------------------

int WebGet_SetMethod(WebGetStruct *webget, uint32_t method) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  webget->Method = method;
  return 1;
}

int WebGet_SetPostData(WebGetStruct *webget, const uint8_t *data, uint32_t size) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  webget->PostData = data;
  webget->PostSize = data ? size : 0;
  webget->PostCursor = 0;
  return 1;
}

int WebGet_SetRange(WebGetStruct *webget, uint64_t first, uint64_t last) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  webget->RangeFirst = first;
  webget->RangeLast = last;
  return 1;
}

int WebGet_SetHeader(WebGetStruct *webget, const char *name, const char *value) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(value);
  // A line break would let the caller's text add headers of its own.
  if (HasLineBreak(name) || HasLineBreak(value)) {
    Core_Print("Header refused: line break in [%s]\n", name);
    return 0;
  }
  for (WebGetHeader *h = webget->FirstHeader; h; h = h->Next) {
    if (!String_EqualNoCase(h->Name, name)) continue;
    String_CopyN(h->Name, name, sizeof(h->Name));
    String_CopyN(h->Value, value, sizeof(h->Value));
    return 1;
  }
  WebGetHeader *h = static_cast<WebGetHeader *>(Pool_Alloc(webget->HeaderPool, sizeof(WebGetHeader), CORE_SITE));
  String_CopyN(h->Name, name, sizeof(h->Name));
  String_CopyN(h->Value, value, sizeof(h->Value));
  h->Used = 0;
  h->Next = nullptr;
  WebGetHeader **tail = &webget->FirstHeader;
  while (*tail) tail = &(*tail)->Next;
  *tail = h;
  webget->HeaderCount++;
  return 1;
}

int WebGet_ClearHeaders(WebGetStruct *webget) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  while (webget->FirstHeader) {
    WebGetHeader *next = webget->FirstHeader->Next;
    Pool_Free(webget->HeaderPool, &webget->FirstHeader, sizeof(WebGetHeader), CORE_SITE);
    webget->FirstHeader = next;
  }
  webget->HeaderCount = 0;
  return 1;
}

namespace {

void EncodeCredentials(const char *user, const char *password, char *out, int size) {
  char joined[320];
  String_FormatUnchecked(joined, sizeof(joined), "%s:%s", user, password);
  int written = 0;
  Base64_Encode(joined, String_Length(joined), out, size, &written);
}

}  // namespace

int WebGet_SetCredentials(WebGetStruct *webget, const char *user, const char *password) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(user);
  CORE_CHECK_POINTER(password);
  EncodeCredentials(user, password, webget->Credentials, sizeof(webget->Credentials));
  return 1;
}

int WebGet_SetProxy(WebGetStruct *webget, const char *proxyURL) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(proxyURL);
  String_CopyN(webget->ProxyURL, proxyURL, sizeof(webget->ProxyURL));
  webget->ProxyCredentials[0] = 0;
  webget->ProxyOn = proxyURL[0] != 0 ? 1 : 0;
  if (webget->Debug) {
    Core_Print("Proxy is currently -> %s:[%s]\n", webget->ProxyOn ? "Enabled" : "Disabled", webget->ProxyURL);
  }
  return 1;
}

int WebGet_SetMaxAttempts(WebGetStruct *webget, int32_t attempts) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  webget->MaxAttempts = attempts;
  return 1;
}

int WebGet_SetRetryDelay(WebGetStruct *webget, int32_t seconds) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  webget->RetryDelay = seconds;
  return 1;
}

int WebGet_SetIOTimeout(WebGetStruct *webget, int32_t seconds) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  webget->IOTimeout = seconds;
  return 1;
}

int WebGet_SetPersistent(WebGetStruct *webget, uint32_t on) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  webget->Persistent = on == 1 ? 1 : 0;
  if (webget->Persistent) webget->Version = kPersistentVersion;
  return 1;
}

int WebGet_SetVersion(WebGetStruct *webget, double version) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  webget->Version = version;
  if (version < kPersistentVersion - 1e-9) webget->Persistent = 0;
  return 1;
}

int WebGet_SetBlocking(WebGetStruct *webget, uint32_t on) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  webget->Blocking = on == 1 ? 1 : 0;
  return 1;
}

int WebGet_SetDebug(WebGetStruct *webget, uint32_t on) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  webget->Debug = on;
  return 1;
}

int WebGet_SetCookies(WebGetStruct *webget, uint32_t on) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  webget->Cookies = on;
  return 1;
}

int WebGet_SetRetryIncomplete(WebGetStruct *webget, uint32_t on) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  webget->RetryIncomplete = on;
  return 1;
}

int WebGet_SetStartCallback(WebGetStruct *webget, echandle context, WebGetStartFunction function) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(function);
  webget->Callbacks.StartContext = context;
  webget->Callbacks.Start = function;
  return 1;
}

int WebGet_SetContentCallback(WebGetStruct *webget, echandle context, WebGetContentFunction function) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(function);
  webget->Callbacks.ContentContext = context;
  webget->Callbacks.Content = function;
  return 1;
}

int WebGet_SetRedirectCallback(WebGetStruct *webget, echandle context, WebGetRedirectFunction function) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(function);
  webget->Callbacks.RedirectContext = context;
  webget->Callbacks.Redirect = function;
  return 1;
}

int WebGet_SetAcceptCallback(WebGetStruct *webget, echandle context, WebGetAcceptFunction function) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(function);
  webget->Callbacks.AcceptContext = context;
  webget->Callbacks.Accept = function;
  return 1;
}

int WebGet_ReturnTrue(WebGetStruct *, echandle) { return 1; }
int WebGet_ReturnTrue(WebGetStruct *, echandle, const char *) { return 1; }

int WebGet_AppendToMemory(WebGetStruct *webget, echandle, const uint8_t *data, uint32_t length, uint32_t *complete) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  *complete = 1;
  int64_t total = static_cast<int64_t>(webget->BodyLength) + length;
  if (total > kWebGetMaxBody) {
    webget->SizeExceeded = 1;
    Core_Print("Body exceeds the size limit (%I64d bytes) for '%s'\n", kWebGetMaxBody, webget->WorkingURL);
    return 0;
  }
  if (total + kWebGetBufferSize >= webget->BodyCapacity) {
    int64_t k = total / kWebGetBufferSize + 1;
    int64_t capacity = (k + k / 10) * kWebGetBufferSize;
    if (capacity > kWebGetMaxBody + 1) capacity = kWebGetMaxBody + 1;
    uint8_t *grown = static_cast<uint8_t *>(Memory_Alloc(capacity, 1, CORE_SITE));
    for (uint64_t i = 0; i < webget->BodyLength; i++) grown[i] = webget->BodyBuffer[i];
    Memory_Free(webget->BodyBuffer, webget->BodyCapacity, 1, CORE_SITE);
    webget->BodyBuffer = grown;
    webget->BodyCapacity = capacity;
  }
  for (uint32_t i = 0; i < length; i++) webget->BodyBuffer[webget->BodyLength + i] = data[i];
  webget->BodyLength += length;
  webget->BodyBuffer[webget->BodyLength] = 0;
  return 1;
}

// ---- results and facts ----------------------------------------------------------------------

int WebGet_StatusText(int32_t code, char *text, int size) {
  CORE_CHECK_POINTER(text);
  for (const StatusRow &row : kStatusTexts) {
    if (row.Code == code) {
      String_CopyN(text, row.Text, size);
      return 1;
    }
  }
  String_Format(text, size, "Internal server error %d", code);
  return 1;
}

int WebGet_GetStatus(WebGetStruct *webget, int32_t *code) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(code);
  *code = webget->Status;
  return 1;
}

int WebGet_GetStatusText(WebGetStruct *webget, char *text, int size) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  return WebGet_StatusText(webget->Status, text, size);
}

const char *WebGet_PhaseName(uint32_t phase) {
  if (phase < kWebGetQueued || phase > kWebGetIdle) return kPhaseNames[0];
  return kPhaseNames[phase];
}

int WebGet_GetPhase(WebGetStruct *webget, uint32_t *phase) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(phase);
  *phase = webget->Phase;
  return 1;
}

int WebGet_GetSocket(WebGetStruct *webget, SocketStruct **socket) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(socket);
  *socket = webget->Socket;
  return 1;
}

int WebGet_GetServerAddress(WebGetStruct *webget, IPv4Address *address) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(address);
  *address = webget->Server.Address;
  return 1;
}

int WebGet_GetLocalAddress(WebGetStruct *webget, IPv4Address *address) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(address);
  *address = webget->LocalAddress;
  return 1;
}

int WebGet_GetContent(WebGetStruct *webget, const uint8_t **data, uint64_t *length) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(data);
  CORE_CHECK_POINTER(length);
  *data = webget->BodyBuffer;
  *length = webget->BodyLength;
  return 1;
}

int WebGet_GetContentLength(WebGetStruct *webget, uint64_t *length) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(length);
  *length = webget->ContentLengthKnown ? webget->ContentLength : 0;
  return webget->ContentLengthKnown ? 1 : 0;
}

int WebGet_GetFileName(WebGetStruct *webget, char *text, int size) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(text);
  String_CopyN(text, webget->FileName, size);
  return 1;
}

int WebGet_CloseConnection(WebGetStruct *webget, uint32_t force) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  if (force == 0 && webget->Persistent) return 1;
  if (Socket_IsOpen(webget->Socket)) {
    Socket_Shutdown(webget->Socket);
    Socket_Close(webget->Socket);
  }
  return 1;
}

int WebGet_GetTransferTime(WebGetStruct *webget, double *seconds) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(seconds);
  *seconds = webget->AttemptStart > 0 ? webget->EndTime - webget->AttemptStart : 0.0;
  return 1;
}

int WebGet_GetTotalTime(WebGetStruct *webget, double *seconds) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(seconds);
  *seconds = webget->ConnectedTime > 0 ? webget->EndTime - webget->ConnectedTime : 0.0;
  return 1;
}

int WebGet_GetPhaseTime(WebGetStruct *webget, uint32_t phase, double *seconds) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(seconds);
  *seconds = phase >= kWebGetQueued && phase < kWebGetIdle ? webget->PhaseTimes[phase] : 0.0;
  return 1;
}

// ---- response header lookup -----------------------------------------------------------------

namespace {

// Finds "name" at the start of a header line. 1 with the value (possibly empty) cut to size - 1.
int LookupHeader(const char *header, uint32_t length, const char *name, char *value, int size, const char **line) {
  if (size > 0) value[0] = 0;
  if (line) *line = nullptr;
  FastSearchStruct search;
  if (!FastSearch_Init(&search, name, 0)) return 0;
  const uint8_t *start = reinterpret_cast<const uint8_t *>(header);
  const uint8_t *end = start + length;
  const uint8_t *from = start;
  const uint8_t *at = nullptr;
  while (from < end && FastSearch_Find(&search, from, end, &at)) {
    if (at == start || at[-1] < 32) {
      const uint8_t *p = at + search.Length;
      while (p < end && *p == ' ') p++;
      int n = 0;
      while (p + n < end && p[n] >= 32 && p[n] <= 127 && n < size - 1) {
        value[n] = static_cast<char>(p[n]);
        n++;
      }
      if (size > 0) value[n] = 0;
      if (line) *line = reinterpret_cast<const char *>(at);
      return 1;
    }
    from = at + 1;
  }
  return 0;
}

int FindHeader(WebGetStruct *w, const char *name, char *value, int size) {
  return LookupHeader(w->HeaderBuffer, w->HeaderLength, name, value, size, nullptr);
}

// The pair reader of cookie texts: blanks and ';' are skipped, the name runs to '=' or ';', the
// value to ';'. Returns the position after the pair, or null when nothing is left.
const char *ReadPair(const char *text, char *name, int nameSize, char *value, int valueSize) {
  name[0] = 0;
  value[0] = 0;
  while (*text != 0 && (String_IsBlank(static_cast<unsigned char>(*text)) || *text == ';')) text++;
  if (*text == 0) return nullptr;
  int n = 0;
  while (*text != 0 && *text != '=' && *text != ';' && static_cast<unsigned char>(*text) >= 32) {
    if (n < nameSize - 1) name[n++] = *text;
    text++;
  }
  name[n] = 0;
  if (*text == '=') {
    text++;
    int v = 0;
    while (*text != 0 && *text != ';' && static_cast<unsigned char>(*text) >= 32) {
      if (v < valueSize - 1) value[v++] = *text;
      text++;
    }
    value[v] = 0;
  }
  // A control byte ends the text: the caller stops there.
  if (*text != 0 && *text != ';') return text + String_Length(text);
  return text;
}

// A host matches a cookie domain when it equals it or ends with '.' and the domain.
bool DomainMatches(const char *host, const char *domain) {
  if (domain[0] == 0) return false;
  if (String_EqualNoCase(host, domain)) return true;
  int hostLength = String_Length(host);
  int domainLength = String_Length(domain);
  if (domainLength + 1 > hostLength) return false;
  const char *tail = host + hostLength - domainLength;
  return tail[-1] == '.' && String_EqualNoCase(tail, domain);
}

void StoreCookie(WebGetStruct *w, const char *text) {
  WebGetCookie *cookie = static_cast<WebGetCookie *>(Pool_Alloc(w->CookiePool, sizeof(WebGetCookie), CORE_SITE));
  cookie->Name[0] = cookie->Value[0] = cookie->Path[0] = cookie->Domain[0] = 0;
  cookie->Secure = 0;
  cookie->Next = nullptr;
  const char *at = ReadPair(text, cookie->Name, sizeof(cookie->Name), cookie->Value, sizeof(cookie->Value));
  if (!at) {
    Pool_Free(w->CookiePool, &cookie, sizeof(WebGetCookie), CORE_SITE);
    return;
  }
  char name[kWebGetNameSize];
  char value[kWebGetNameSize];
  while ((at = ReadPair(at, name, sizeof(name), value, sizeof(value))) != nullptr) {
    if (String_StartsWithNoCase(name, "secure")) {
      cookie->Secure = 1;
    } else if (String_StartsWithNoCase(name, "domain")) {
      String_CopyN(cookie->Domain, value[0] == '.' ? value + 1 : value, sizeof(cookie->Domain));
    } else if (String_StartsWithNoCase(name, "path")) {
      String_CopyN(cookie->Path, value, sizeof(cookie->Path));
    }
  }
  // A domain the host does not belong to would hand the cookie to other hosts.
  if (!DomainMatches(w->Host, cookie->Domain)) String_CopyN(cookie->Domain, w->Host, sizeof(cookie->Domain));
  WebGetCookie **link = &w->FirstCookie;
  for (; *link; link = &(*link)->Next) {
    WebGetCookie *old = *link;
    if (!String_EqualNoCase(old->Name, cookie->Name) || !String_EqualNoCase(old->Domain, cookie->Domain)) continue;
    cookie->Next = old->Next;
    *link = cookie;
    if (w->Debug) {
      Core_Print("Cookie reset [%s][%s](%s)(%s)[%d]\n", cookie->Name, cookie->Value, cookie->Path, cookie->Domain,
                 cookie->Secure);
    }
    Pool_Free(w->CookiePool, &old, sizeof(WebGetCookie), CORE_SITE);
    return;
  }
  *link = cookie;
  w->CookieCount++;
  if (w->Debug) {
    Core_Print("Cookie set [%s][%s](%s)(%s)[%d]\n", cookie->Name, cookie->Value, cookie->Path, cookie->Domain,
               cookie->Secure);
  }
}

void StoreCookies(WebGetStruct *w) {
  FastSearchStruct search;
  FastSearch_Init(&search, "Set-Cookie:", 0);
  const uint8_t *start = reinterpret_cast<const uint8_t *>(w->HeaderBuffer);
  const uint8_t *end = start + w->HeaderLength;
  const uint8_t *from = start;
  const uint8_t *at = nullptr;
  while (from < end && FastSearch_Find(&search, from, end, &at)) {
    from = at + search.Length;
    if (at != start && at[-1] >= 32) continue;
    // The text from the second character after the colon, up to the end of the line.
    const uint8_t *p = at + search.Length;
    if (p < end) p++;
    char line[2048];
    int n = 0;
    while (p + n < end && p[n] >= 32 && n < static_cast<int>(sizeof(line)) - 1) {
      line[n] = static_cast<char>(p[n]);
      n++;
    }
    line[n] = 0;
    StoreCookie(w, line);
  }
}

// Reads a decimal Content-Length; 0 for anything but a run of digits that fits 63 bits.
int ParseLength(const char *text, uint64_t *value) {
  *value = 0;
  int n = 0;
  while (text[n] >= '0' && text[n] <= '9') {
    if (n >= 18) return 0;
    *value = *value * 10 + static_cast<uint64_t>(text[n] - '0');
    n++;
  }
  while (text[n] == ' ') n++;
  return n > 0 && text[n] == 0;
}

}  // namespace

int WebGet_GetResponseHeader(WebGetStruct *webget, const char *name, char *value, int size) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(value);
  char key[kHeaderNameLimit + 2];
  String_CopyN(key, name, kHeaderNameLimit + 1);
  String_AppendN(key, ":", sizeof(key));
  if (!FindHeader(webget, key, value, size)) return 0;
  return value[0] != 0 ? 1 : 0;
}

int WebGet_GetCookieValue(WebGetStruct *webget, const char *text, const char *name, char *value, int size) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(value);
  char pairName[kWebGetNameSize];
  char pairValue[1024];
  const char *at = text;
  while ((at = ReadPair(at, pairName, sizeof(pairName), pairValue, sizeof(pairValue))) != nullptr) {
    if (String_EqualNoCase(pairName, name)) {
      String_CopyN(value, pairValue, size);
      return 1;
    }
  }
  if (size > 0) value[0] = 0;
  return 0;
}

int WebGet_ParseHeader(WebGetStruct *webget, const char *block, int64_t length, uint32_t) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(block);
  WebGetStruct *w = webget;
  if (block != w->HeaderBuffer) {
    int64_t end = -1;
    int64_t terminator = 0;
    for (int64_t i = 0; i + 1 < length; i++) {
      if (block[i] == '\n' && block[i + 1] == '\n') {
        end = i;
        terminator = 2;
        break;
      }
      if (i + 3 < length && block[i] == '\r' && block[i + 1] == '\n' && block[i + 2] == '\r' && block[i + 3] == '\n') {
        end = i;
        terminator = 4;
        break;
      }
    }
    if (end < 0) {
      Core_Print("Unable to find termination to header (%I64d)\n", length);
      return 0;
    }
    int64_t copy = end + terminator;
    if (copy + 1 > w->HeaderCapacity) {
      uint32_t capacity = static_cast<uint32_t>((copy + 10) / kWebGetBufferSize + 1) * kWebGetBufferSize;
      Memory_Free(w->HeaderBuffer, w->HeaderCapacity, 1, CORE_SITE);
      w->HeaderBuffer = static_cast<char *>(Memory_Alloc(capacity, 1, CORE_SITE));
      w->HeaderCapacity = capacity;
    }
    for (int64_t i = 0; i < copy; i++) w->HeaderBuffer[i] = block[i];
    w->HeaderBuffer[copy] = 0;
    w->HeaderLength = static_cast<uint32_t>(copy);
  }
  if (w->HeaderLength == 0) {
    Core_Print("Buffer header is not filled for '%s'\n", w->WorkingURL);
    return 0;
  }
  if (w->Cookies) StoreCookies(w);

  char value[kWebGetNameSize];
  w->ContentLengthKnown = 0;
  w->ContentLength = 0;
  if (FindHeader(w, "Content-Length:", value, sizeof(value))) {
    if (!ParseLength(value, &w->ContentLength)) {
      Core_Print("Invalid content length [%s] for '%s'\n", value, w->WorkingURL);
      return 0;
    }
    w->ContentLengthKnown = 1;
  }
  w->Chunked = FindHeader(w, "Transfer-Encoding:", value, sizeof(value)) && String_EqualNoCase(value, "chunked");

  // The file name: the URL's last path element, or the one the server names.
  char name[kWebGetNameSize];
  name[0] = 0;
  {
    char path[kWebGetURLSize];
    String_CopyN(path, w->URL, sizeof(path));
    int query = Url_FindChar(path, '?');
    if (query >= 0) path[query] = 0;
    const char *last = nullptr;
    const char *tail = String_FindLastChar(path, '/', &last) ? last + 1 : path;
    char raw[kWebGetNameSize];
    String_CopyN(raw, w->URL + (tail - path), sizeof(raw));
    Cgi_URLDecode(raw, name, sizeof(name), 0);
    int cut = Url_FindChar(name, '?');
    if (cut >= 0) name[cut] = 0;
    cut = Url_FindChar(name, '/');
    if (cut >= 0) name[cut] = 0;
  }
  char disposition[kWebGetNameSize];
  if (FindHeader(w, "Content-Disposition:", disposition, sizeof(disposition))) {
    const char *at = nullptr;
    if (String_FindNoCase(disposition, "filename=", &at)) {
      at += 9;
      int quoted = 0;
      int n = 0;
      for (; *at != 0; at++) {
        if (*at == '"') {
          quoted = !quoted;
          continue;
        }
        if (!quoted && (*at == ';' || *at == ' ')) break;
        if (n < kWebGetNameSize - 1) name[n++] = *at;
      }
      name[n] = 0;
    }
  }
  // The name comes from the server and may become a local file name: no folders in it.
  const char *base = name;
  for (const char *p = name; *p != 0; p++) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  if (String_Equal(base, ".") || String_Equal(base, "..")) base = "";
  String_CopyN(w->FileName, base, sizeof(w->FileName));

  w->AcceptRanges = 0;
  if (FindHeader(w, "Accept-Ranges:", value, sizeof(value))) {
    const char *at = nullptr;
    w->AcceptRanges = String_FindNoCase(value, "bytes", &at) ? 1 : 0;
  }

  const char *status = nullptr;
  if (String_FindNoCase(w->HeaderBuffer, "HTTP/", &status)) {
    w->ResponseVersion = String_ToDouble(status + 5);
    int offset = static_cast<int>(status - w->HeaderBuffer);
    // The code starts nine characters after the "H"; a shorter header has none.
    int code = offset + 9 < static_cast<int>(w->HeaderLength) ? static_cast<int>(String_ToInt(status + 9)) : 0;
    w->Status = code;
    w->HttpStatus = code;
    if (w->Debug) Core_Print("HTTP Return value [%d][v%.1f]\n", code, w->ResponseVersion);
  }

  if (w->RangeFirst != 0 || w->RangeLast != 0) {
    bool redirect = w->Status >= 300 && w->Status <= 399;
    bool ranged = w->Status == 206 && FindHeader(w, "Content-Range:", value, sizeof(value));
    if (!redirect && !ranged) {
      if (w->Debug) {
        Core_Print("Byterange mismatch %d:[%I64d-%I64d] - starting from 0\n", w->Status,
                   static_cast<int64_t>(w->RangeFirst), static_cast<int64_t>(w->RangeLast));
      }
      w->RangeFirst = 0;
      w->RangeLast = 0;
    }
  }
  return 1;
}

// ---- URLs and encodings ---------------------------------------------------------------------

int WebGet_MakeAbsoluteURL(WebGetStruct *webget, char *url, int size) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(url);
  char work[kWebGetURLSize];
  int n = 0;
  for (; url[n] != 0 && static_cast<unsigned char>(url[n]) >= 32 && n < kWebGetURLSize - 1; n++) {
    work[n] = url[n] == ' ' ? '+' : url[n];
  }
  work[n] = 0;
  char result[kWebGetURLSize];
  int colon = Url_FindChar(work, ':');
  int slash = Url_FindChar(work, '/');
  if (Url_FindText(work, "://") >= 0 || (colon >= 0 && (slash < 0 || colon < slash))) {
    String_CopyN(result, work, sizeof(result));
  } else if (work[0] == '/') {
    String_FormatUnchecked(result, sizeof(result), "%s://%s%s", "http", webget->Host, work);
  } else {
    String_FormatUnchecked(result, sizeof(result), "%s%s", webget->BaseURL, work);
  }
  NormalizeURL(result);
  String_CopyN(url, result, size);
  return 1;
}

int WebGet_FormEncode(const uint8_t *data, int length, char *text, int size) {
  CORE_CHECK_POINTER(text);
  if (size <= 0) return 1;
  text[0] = 0;
  if (length <= 0) return 1;
  CORE_CHECK_POINTER(data);
  int out = 0;
  for (int i = 0; i < length; i++) {
    uint8_t c = data[i];
    if (IsUnreserved(c)) {
      if (out + 1 >= size) break;
      text[out++] = static_cast<char>(c);
    } else {
      if (out + 3 >= size) break;
      text[out++] = '%';
      text[out++] = kHexDigits[c >> 4];
      text[out++] = kHexDigits[c & 15];
    }
  }
  text[out] = 0;
  return 1;
}

int WebGet_EscapePath(WebGetStruct *webget, const char *source, char *text, int size) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(source);
  CORE_CHECK_POINTER(text);
  if (size <= 0) return 0;
  int out = 0;
  int fits = 1;
  for (const uint8_t *p = reinterpret_cast<const uint8_t *>(source); *p != 0; p++) {
    uint8_t c = *p == '\\' ? '/' : *p;
    int need = IsUnreserved(c) || c == '/' ? 1 : 3;
    if (out + need >= size) {
      fits = 0;
      break;
    }
    if (need == 1) {
      text[out++] = static_cast<char>(c);
    } else {
      text[out++] = '%';
      text[out++] = kHexDigits[c >> 4];
      text[out++] = kHexDigits[c & 15];
    }
  }
  text[out] = 0;
  // The text and its terminator must leave one byte to spare.
  if (out + 2 > size) fits = 0;
  return fits;
}

// ---- the request text -----------------------------------------------------------------------

namespace {

struct RequestWriter {
  char *Buffer;
  uint32_t Capacity;
  uint32_t Length;
};

void WriteLine(RequestWriter *r, const char *name, const char *value) {
  Put(r->Buffer, r->Capacity, &r->Length, name);
  Put(r->Buffer, r->Capacity, &r->Length, ": ");
  Put(r->Buffer, r->Capacity, &r->Length, value);
  Put(r->Buffer, r->Capacity, &r->Length, "\r\n");
}

WebGetHeader *TakeCustom(WebGetStruct *w, const char *name) {
  for (WebGetHeader *h = w->FirstHeader; h; h = h->Next) {
    if (!h->Used && String_EqualNoCase(h->Name, name)) {
      h->Used = 1;
      return h;
    }
  }
  return nullptr;
}

// A default header, unless a custom one of that name takes its place; empty values are not sent.
void WriteDefault(WebGetStruct *w, RequestWriter *r, const char *name, const char *value) {
  WebGetHeader *custom = TakeCustom(w, name);
  if (custom) {
    if (custom->Value[0] != 0) WriteLine(r, custom->Name, custom->Value);
    return;
  }
  if (value[0] != 0) WriteLine(r, name, value);
}

bool CookieApplies(WebGetStruct *w, const WebGetCookie *cookie) {
  return !cookie->Secure && DomainMatches(w->Host, cookie->Domain);
}

// Builds the request text into the header buffer; the query body (POST without data) follows it.
void BuildRequest(WebGetStruct *w) {
  RequestWriter r = {w->HeaderBuffer, w->HeaderCapacity, 0};
  w->HeaderBuffer[0] = 0;
  for (WebGetHeader *h = w->FirstHeader; h; h = h->Next) h->Used = 0;
  const char *method = w->Method == kWebGetPost ? "POST" : w->Method == kWebGetHead ? "HEAD" : "GET";

  char target[kWebGetURLSize];
  if (w->ProxyOn) {
    String_CopyN(target, w->WorkingURL, sizeof(target));
  } else {
    int host = HostStart(w->WorkingURL);
    int slash = Url_FindChar(w->WorkingURL + host, '/');
    String_CopyN(target, slash >= 0 ? w->WorkingURL + host + slash : "/", sizeof(target));
  }
  const char *queryBody = nullptr;
  char body[kWebGetURLSize];
  if (w->Method == kWebGetPost && w->PostData == nullptr) {
    int query = Url_FindChar(target, '?');
    if (query >= 0) {
      String_CopyN(body, target + query + 1, sizeof(body));
      target[query] = 0;
      queryBody = body;
    } else {
      Core_Print("Post specified without an '?' [%s]...\n", w->WorkingURL);
    }
  }
  if (w->Method == kWebGetHead) TakeCustom(w, "Accept-Encoding");

  char line[kWebGetURLSize + 64];
  String_FormatUnchecked(line, sizeof(line), "%s %s HTTP/%.1f\r\n", method, target, w->Version);
  Put(r.Buffer, r.Capacity, &r.Length, line);
  WriteDefault(w, &r, "Accept", "*/*");
  WriteDefault(w, &r, "Accept-Language", "en-us");
  if (w->RangeFirst != 0 || w->RangeLast != 0) {
    char range[64];
    if (w->RangeLast != 0) {
      String_Format(range, sizeof(range), "bytes=%I64d-%I64d", static_cast<int64_t>(w->RangeFirst),
                    static_cast<int64_t>(w->RangeLast));
    } else {
      String_Format(range, sizeof(range), "bytes=%I64d-", static_cast<int64_t>(w->RangeFirst));
    }
    WriteDefault(w, &r, "Range", range);
  }
  if (w->Method == kWebGetPost) WriteDefault(w, &r, "Content-Type", "application/x-www-form-urlencoded");
  WriteDefault(w, &r, "User-Agent", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
  WriteDefault(w, &r, "Host", w->Host);
  if (w->Method == kWebGetPost && (w->PostData != nullptr || queryBody != nullptr)) {
    char length[24];
    String_Format(length, sizeof(length), "%d", w->PostData ? w->PostSize : String_Length(queryBody));
    WriteDefault(w, &r, "Content-Length", length);
  }
  WriteDefault(w, &r, "Connection", w->Persistent ? "Keep-Alive" : "close");
  if (w->Cookies) {
    bool any = false;
    for (WebGetCookie *c = w->FirstCookie; c; c = c->Next) {
      if (!CookieApplies(w, c)) continue;
      Put(r.Buffer, r.Capacity, &r.Length, any ? "; " : "Cookie: ");
      Put(r.Buffer, r.Capacity, &r.Length, c->Name);
      Put(r.Buffer, r.Capacity, &r.Length, "=");
      Put(r.Buffer, r.Capacity, &r.Length, c->Value);
      any = true;
    }
    if (any) Put(r.Buffer, r.Capacity, &r.Length, "\r\n");
  }
  WriteDefault(w, &r, "Pragma", "no-cache");
  char basic[kWebGetNameSize + 8];
  if (w->Credentials[0] != 0) {
    String_Format(basic, sizeof(basic), "Basic %s", w->Credentials);
    WriteDefault(w, &r, "Authorization", basic);
  } else {
    WriteDefault(w, &r, "Authorization", "");
  }
  if (w->ProxyCredentials[0] != 0) {
    String_Format(basic, sizeof(basic), "Basic %s", w->ProxyCredentials);
    WriteDefault(w, &r, "Proxy-Authorization", basic);
  } else {
    WriteDefault(w, &r, "Proxy-Authorization", "");
  }
  for (WebGetHeader *h = w->FirstHeader; h; h = h->Next) {
    if (h->Used) continue;
    h->Used = 1;
    WriteLine(&r, h->Name, h->Value);
  }
  Put(r.Buffer, r.Capacity, &r.Length, "\r\n");
  if (queryBody) Put(r.Buffer, r.Capacity, &r.Length, queryBody);
  w->HeaderLength = r.Length;
  w->HeaderCursor = 0;
  w->PostCursor = 0;
  // POST data that fits behind the text goes with it.
  if (w->PostData && w->PostSize > 0 && r.Length + w->PostSize < w->HeaderCapacity) {
    memcpy(w->HeaderBuffer + r.Length, w->PostData, w->PostSize);
    w->HeaderLength += w->PostSize;
    w->PostCursor = w->PostSize;
  }
}

}  // namespace

// ---- the phases -----------------------------------------------------------------------------

namespace {

bool TimedOut(WebGetStruct *w, double since) { return Now() - since > w->IOTimeout; }

// Hands body bytes to the content callback. 0 when it refused them (status set).
int Deliver(WebGetStruct *w, const uint8_t *data, uint32_t length) {
  while (length > 0) {
    uint32_t piece = length < static_cast<uint32_t>(kWebGetBufferSize) ? length : kWebGetBufferSize;
    w->Delivered += piece;
    if (!w->Callbacks.Content(w, w->Callbacks.ContentContext, data, piece, &w->Complete)) {
      w->Status = w->SizeExceeded ? kWebGetStatusSizeLimit : kWebGetStatusUserAbort;
      return 0;
    }
    data += piece;
    length -= piece;
  }
  return 1;
}

void PhaseQueued(WebGetStruct *w) {
  String_CopyN(w->WorkingURL, w->URL, sizeof(w->WorkingURL));
  w->Attempts = 0;
  w->Redirects = 0;
  // The last request's success must not stand for one that ends before its first attempt.
  w->Success = 0;
  SetPhase(w, kWebGetStartup);
}

void PhaseReset(WebGetStruct *w) {
  SetPhase(w, kWebGetReset);
  NormalizeURL(w->WorkingURL);
  String_CopyN(w->PreviousURL, w->WorkingURL, sizeof(w->PreviousURL));
  StoreURL(w, w->WorkingURL);
  // The request line is written from the stored form, in which nothing can break the line.
  String_CopyN(w->WorkingURL, w->URL, sizeof(w->WorkingURL));
  for (int i = 0; i < 4; i++) w->LocalAddress.Bytes[i] = 0;
  w->ResponseVersion = 1.0;
  w->Attempts++;
  w->AttemptStart = 0;
  w->EndTime = 0;
  w->LastIO = 0;
  w->Success = 0;
  w->Complete = 1;
  w->Transport.Context = 0;
  w->Transport.Connect = TransportConnect;
  w->Transport.Ready = TransportReady;
  w->Transport.Read = TransportRead;
  w->Transport.Write = TransportWrite;
  w->AcceptRanges = 0;
  w->ContentLength = 0;
  w->ContentLengthKnown = 0;
  w->Chunked = 0;
  w->ChunkLeft = 0;
  w->ChunksRead = 0;
  w->HeaderLength = 0;
  w->HeaderSent = 0;
  w->BodyLength = 0;
  w->BodyBuffer[0] = 0;
  w->Delivered = 0;
  w->ReceiveCount = 0;
  w->RawReceived = 0;
  w->SizeExceeded = 0;
  w->DataEnded = 0;
  w->LastSocketError = 0;
  w->Status = kWebGetStatusReset;
  SetPhase(w, kWebGetLookup);
}

// A kept connection can be used again only while the server has neither closed it nor sent
// anything unasked; either shows as readable while idle.
bool IdleConnectionAlive(WebGetStruct *w) {
  if (!Socket_IsOpen(w->Socket)) return false;
  SocketSet_Clear(w->ReadSet);
  SocketSet_Add(w->ReadSet, w->Socket);
  uint32_t ready = 0;
  if (!Socket_Wait(w->ReadSet, nullptr, nullptr, nullptr, 0, &ready)) return false;
  return ready == 0;
}

// Phases 2 and 9.
void PhaseStartupOrRetry(WebGetStruct *w, int *keepGoing) {
  bool fromStartup = w->Phase == kWebGetStartup;
  if (w->Callbacks.Start && !w->Callbacks.Start(w, w->Callbacks.StartContext)) {
    WebGet_CloseConnection(w, 1);
    w->Status = kWebGetStatusUserAbort;
    *keepGoing = 0;
    return;
  }
  if (w->Attempts > 0 && Now() - w->AttemptStart < w->RetryDelay) return;
  if (w->Attempts < w->MaxAttempts) {
    if (w->Debug) Core_Print("Attempt %d (of %d) : %d [%d]\n", w->Attempts + 1, w->MaxAttempts, *keepGoing, w->RetryDelay);
    PhaseReset(w);
    if (fromStartup && w->Persistent && String_EqualNoCase(w->Host, w->PreviousHost) && IdleConnectionAlive(w)) {
      if (w->Debug) Core_Print("Persistent connection in use - skipping connection phase\n");
      w->LastIO = Now();
      SetPhase(w, kWebGetRequest);
    } else {
      if (w->Debug) Core_Print("Close connection\n");
      WebGet_CloseConnection(w, 1);
    }
    return;
  }
  WebGet_CloseConnection(w, 1);
  if (w->Status == kWebGetStatusReset) w->Status = kWebGetStatusUnableToConnect;
  *keepGoing = 0;
}

int PhaseLookup(WebGetStruct *w) {
  if (!w->ProxyOn) {
    if (!Socket_ResolveURL(&w->Server, w->WorkingURL)) {
      w->Status = kWebGetStatusNoDNSEntry;
      Core_Print("Unable to get machine for URL '%s'\n", w->WorkingURL);
      return 0;
    }
  } else {
    char scheme[16], host[256], path[512], file[512], user[256], password[256];
    uint32_t port = 0;
    Socket_SplitURL(w->ProxyURL, scheme, sizeof(scheme), host, sizeof(host), &port, path, sizeof(path), file,
                    sizeof(file), user, sizeof(user), password, sizeof(password));
    if (user[0] != 0 || password[0] != 0) {
      EncodeCredentials(user, password, w->ProxyCredentials, sizeof(w->ProxyCredentials));
    }
    if (!Socket_ResolveURL(&w->Server, w->ProxyURL)) {
      w->Status = kWebGetStatusNoDNSEntry;
      Core_Print("Unable to get machine for Proxy URL '%s'\n", w->ProxyURL);
      return 0;
    }
  }
  String_CopyN(w->ConnectedHost, w->Server.Name, sizeof(w->ConnectedHost));
  String_CopyN(w->PreviousHost, w->Host, sizeof(w->PreviousHost));
  if (!String_StartsWithNoCase(w->WorkingURL, "http://") || String_StartsWithNoCase(w->WorkingURL, "http://mailto:")) {
    w->Status = kWebGetStatusNoTransport;
    Core_Print("Unsupported transport type '%s'\n", w->WorkingURL);
    return 0;
  }
  SetPhase(w, kWebGetConnect);
  return 1;
}

int PhaseConnect(WebGetStruct *w) {
  if (w->PhaseChanged) {
    w->PhaseChanged = 0;
    if (w->Debug) {
      const uint8_t *b = w->Server.Address.Bytes;
      Core_Print("Connecting %s (Attempt %d) to URL '%s' [%s] (C:%d) (%d.%d.%d.%d:%d)\n", "Normal", w->Attempts,
                 w->WorkingURL, w->ConnectedHost, w->CookieCount, b[0], b[1], b[2], b[3], w->Server.Port);
    }
    w->AttemptStart = Now();
    Socket_Close(w->Socket);
    int started = Socket_Open(w->Socket, kSocketTCP) && Socket_SetBlocking(w->Socket, 0) &&
                  w->Transport.Connect(w, w->Transport.Context, &w->Server.Address, w->Server.Port);
    if (!started) {
      Core_Print("Failed on connect callback for URL '%s' (%ipv4:%d)\n", w->WorkingURL, &w->Server.Address,
                 w->Server.Port);
      return 0;
    }
    Socket_SetRateLimits(w->Socket, 0, 0);
  }
  SocketSet_Clear(w->WriteSet);
  SocketSet_Add(w->WriteSet, w->Socket);
  uint32_t ready = 0;
  Socket_Wait(nullptr, w->WriteSet, nullptr, nullptr, 0, &ready);
  if (ready > 0 && SocketSet_IsSet(w->WriteSet, w->Socket)) {
    int32_t ms = w->IOTimeout * 1000;
    Socket_SetTimeouts(w->Socket, ms, ms, ms);
    w->ConnectedTime = Now();
    w->LastIO = w->ConnectedTime;
    uint32_t port = 0;
    Socket_GetLocalAddress(w->Socket, &w->LocalAddress, &port);
    SetPhase(w, kWebGetRequest);
    return 1;
  }
  if (TimedOut(w, w->AttemptStart)) {
    Core_Print("Failed on connect timeout for URL '%s'\n", w->WorkingURL);
    return 0;
  }
  return 1;
}

int PhaseRequest(WebGetStruct *w) {
  if (w->PhaseChanged) {
    w->PhaseChanged = 0;
    w->AttemptStart = Now();
    BuildRequest(w);
  }
  uint32_t sent = 0;
  if (w->HeaderCursor < w->HeaderLength) {
    if (!w->Transport.Write(w, w->Transport.Context, reinterpret_cast<uint8_t *>(w->HeaderBuffer) + w->HeaderCursor,
                            w->HeaderLength - w->HeaderCursor, &sent)) {
      return 0;
    }
    w->HeaderCursor += sent;
    if (w->HeaderCursor < w->HeaderLength) return 1;
  }
  if (w->PostData && w->PostCursor < w->PostSize) {
    if (!w->Transport.Write(w, w->Transport.Context, w->PostData + w->PostCursor, w->PostSize - w->PostCursor, &sent)) {
      return 0;
    }
    w->PostCursor += sent;
    if (w->PostCursor < w->PostSize) return 1;
  }
  w->HeaderSent = 1;
  w->HeaderLength = 0;
  SetPhase(w, kWebGetHeader);
  return 1;
}

// Finds the end of the header in the receive buffer, searching only where a terminator can lie
// after `previous` bytes were already searched. Position of the terminator and its length.
bool FindTerminator(WebGetStruct *w, uint32_t previous, uint32_t *at, uint32_t *length) {
  uint32_t from = previous > 4 ? previous - 4 : 0;
  const uint8_t *b = w->ReceiveBuffer;
  for (uint32_t i = from; i + 1 < w->ReceiveCount; i++) {
    if (b[i] == '\n' && b[i + 1] == '\n') {
      *at = i;
      *length = 2;
      return true;
    }
    if (i + 3 < w->ReceiveCount && b[i] == '\r' && b[i + 1] == '\n' && b[i + 2] == '\r' && b[i + 3] == '\n') {
      *at = i;
      *length = 4;
      return true;
    }
  }
  return false;
}

int Redirect(WebGetStruct *w, int *keepGoing) {
  char location[kLocationSize];
  FindHeader(w, "Location:", location, sizeof(location));
  char requested[kWebGetURLSize];
  String_CopyN(requested, w->URL, sizeof(requested));
  // Resolved in a buffer of a whole URL: a relative Location can grow past its own size.
  String_CopyN(w->WorkingURL, location, sizeof(w->WorkingURL));
  WebGet_MakeAbsoluteURL(w, w->WorkingURL, sizeof(w->WorkingURL));
  if (w->Debug) Core_Print("HTTP Redirect detected [%s]\n", w->WorkingURL);
  w->Attempts = 0;
  if (String_Equal(w->WorkingURL, requested)) {
    Core_Print("HTTP Redirect loop detected [%s]\n", w->WorkingURL);
    *keepGoing = 0;
    return 1;
  }
  // URLs that redirect to each other would otherwise be followed without end.
  if (++w->Redirects > kWebGetMaxRedirects) {
    Core_Print("HTTP Redirect limit of %d reached [%s]\n", kWebGetMaxRedirects, w->WorkingURL);
    w->Status = kWebGetStatusBlockedRedirection;
    *keepGoing = 0;
    return 1;
  }
  if (!w->Callbacks.Redirect(w, w->Callbacks.RedirectContext, w->WorkingURL)) {
    StoreURL(w, w->WorkingURL);
    Core_Print("HTTP Redirect blocked due to callback response [%s]\n", w->WorkingURL);
    w->Status = kWebGetStatusUserAbort;
    *keepGoing = 0;
    return 1;
  }
  WebGet_CloseConnection(w, 1);
  SetPhase(w, kWebGetRetry);
  return 1;
}

int PhaseHeader(WebGetStruct *w, int *keepGoing) {
  uint32_t previous = w->ReceiveCount;
  uint32_t got = 0;
  int read = ReadMore(w, &got);
  // A peer that closed before the header ended is left to the I/O timeout; nothing more comes.
  if (!read) w->DataEnded = 1;
  int32_t error = Socket_GetLastError(w->Socket);
  if (!read && error != 0) {
    w->LastSocketError = error;
    w->Status = kWebGetStatusSocketError;
    Core_Print("Socket error in header occurred %d:[%s]\n", error, Socket_ErrorText(error));
    return 0;
  }
  uint32_t at = 0, length = 0;
  if (!FindTerminator(w, previous, &at, &length)) return 1;
  uint32_t headerLength = at + length / 2;
  if (headerLength + 10 > w->HeaderCapacity) {
    uint32_t capacity = ((headerLength + 10) / kWebGetBufferSize + 1) * kWebGetBufferSize;
    Memory_Free(w->HeaderBuffer, w->HeaderCapacity, 1, CORE_SITE);
    w->HeaderBuffer = static_cast<char *>(Memory_Alloc(capacity, 1, CORE_SITE));
    w->HeaderCapacity = capacity;
  }
  memcpy(w->HeaderBuffer, w->ReceiveBuffer, headerLength);
  w->HeaderBuffer[headerLength] = 0;
  w->HeaderLength = headerLength;
  Consume(w, at + length);
  if (!WebGet_ParseHeader(w, w->HeaderBuffer, headerLength, 0)) return 0;
  char location[kLocationSize];
  bool redirect = w->Status == 301 || w->Status == 302 || w->Status == 307;
  if (redirect && FindHeader(w, "Location:", location, sizeof(location))) return Redirect(w, keepGoing);
  if (!w->Callbacks.Accept(w, w->Callbacks.AcceptContext)) {
    Core_Print("HTTP content blocked due to callback response [%s]\n", w->WorkingURL);
    w->Status = kWebGetStatusUserAbort;
    *keepGoing = 0;
    return 1;
  }
  w->ChunkLeft = 0;
  w->ChunksRead = 0;
  SetPhase(w, kWebGetBody);
  return 1;
}

// Leading hexadecimal digits of a size line; -1 when they do not fit a 32-bit size.
int64_t ChunkSize(const char *line) {
  int64_t size = 0;
  for (int i = 0; line[i] != 0; i++) {
    int digit = line[i] >= '0' && line[i] <= '9'   ? line[i] - '0'
                : line[i] >= 'a' && line[i] <= 'f' ? line[i] - 'a' + 10
                : line[i] >= 'A' && line[i] <= 'F' ? line[i] - 'A' + 10
                                                   : -1;
    if (digit < 0) break;
    size = size * 16 + digit;
    if (size > 0x7FFFFFFF) return -1;
  }
  return size;
}

// Runs the chunk decoder over the receive buffer. 0 when the body must end: a refused delivery
// or a bad size line (status set); the last chunk sets DataEnded.
int DecodeChunks(WebGetStruct *w) {
  uint32_t position = 0;
  int result = 1;
  for (;;) {
    while (w->ChunkLeft > 0 && position < w->ReceiveCount) {
      uint32_t n = w->ReceiveCount - position;
      if (n > static_cast<uint32_t>(w->ChunkLeft)) n = static_cast<uint32_t>(w->ChunkLeft);
      if (!Deliver(w, w->ReceiveBuffer + position, n)) {
        w->ChunkLeft = -1;
        position += n;
        result = 0;
        break;
      }
      w->ChunkLeft -= static_cast<int32_t>(n);
      position += n;
    }
    if (result == 0 || w->ChunkLeft != 0 || position >= w->ReceiveCount) break;
    uint32_t start = position;
    uint32_t skipped = w->ChunksRead > 0 ? 2 : 0;
    uint32_t line = start + skipped;
    uint32_t end = line;
    bool found = false;
    for (; end + 1 < w->ReceiveCount; end++) {
      const uint8_t *b = w->ReceiveBuffer + end;
      if ((b[0] == '\r' && b[1] == '\n') || (b[0] == '\n' && b[1] == '\r')) {
        found = true;
        break;
      }
      if (end - start + 2 > kMaxChunkLine) break;
    }
    uint32_t taken = end - start + 2;
    char text[kMaxChunkLine + 4];
    uint32_t textLength = end > line ? end - line : 0;
    if (textLength > kMaxChunkLine) textLength = kMaxChunkLine;
    memcpy(text, w->ReceiveBuffer + line, textLength);
    text[textLength] = 0;
    if (taken > kMaxChunkLine) {
      Core_Print("Excessive chunked size [%d] %d = (%s)\n", taken, static_cast<int32_t>(ChunkSize(text)), text);
      w->Status = kWebGetStatusChunkedError;
      w->ChunkLeft = -1;
      result = 0;
      break;
    }
    // The line, its end and two more bytes must be there; else wait for more data.
    if (!found || end + 4 > w->ReceiveCount) break;
    int64_t size = ChunkSize(text);
    if (size < 0) {
      Core_Print("Excessive chunked size [%d] %d = (%s)\n", taken, -1, text);
      w->Status = kWebGetStatusChunkedError;
      w->ChunkLeft = -1;
      result = 0;
      break;
    }
    position = end + 2;
    w->ChunksRead++;
    if (size == 0) {
      w->DataEnded = 1;
      position = w->ReceiveCount;  // trailers are ignored
      break;
    }
    w->ChunkLeft = static_cast<int32_t>(size);
  }
  Consume(w, position);
  return result;
}

int PhaseBody(WebGetStruct *w) {
  uint32_t got = 0;
  if (!ReadMore(w, &got)) w->DataEnded = 1;
  // A refusal, the size limit or a broken chunk ends the data (the status says which); the
  // request is then evaluated as a failure and never retried.
  bool stopped = false;
  if (w->Chunked) {
    stopped = !DecodeChunks(w);
  } else {
    stopped = !Deliver(w, w->ReceiveBuffer, w->ReceiveCount);
    w->ReceiveCount = 0;
  }
  int32_t error = stopped ? 0 : Socket_GetLastError(w->Socket);
  if (error != 0) {
    w->LastSocketError = error;
    w->Status = kWebGetStatusSocketError;
    Core_Print("Socket error in body occurred %d:[%s]\n", error, Socket_ErrorText(error));
    return 0;
  }
  bool complete = (w->ContentLengthKnown && w->Delivered == w->ContentLength) ||
                  (!w->ContentLengthKnown && w->DataEnded);
  if (w->Method == kWebGetHead) {
    if (w->Debug) Core_Print("Head request expects no body\n");
    SetPhase(w, kWebGetEvaluate);
    return 1;
  }
  if (!complete && !w->DataEnded && !stopped) return 1;
  double seconds = Now() - w->AttemptStart;
  if (!complete && w->Status >= 200 && w->Status <= 299) {
    w->Status = kWebGetStatusPartialContent;
    Core_Print("Read was not completed [%d + %I64d/%I64d (%d)] (%d:%s) (%d:%I64d) (%.2fsec)\n", w->ReceiveCount,
               static_cast<int64_t>(w->Delivered), static_cast<int64_t>(w->ContentLength), w->Chunked, w->Attempts,
               w->WorkingURL, w->ChunksRead, static_cast<int64_t>(w->RawReceived), seconds);
    if (w->RetryIncomplete) return 0;
  } else if (w->Debug) {
    Core_Print("Total Read [%d + %I64d (%d)] (%d:%s) (%d:%I64d) (%.2fsec)\n", w->ReceiveCount,
               static_cast<int64_t>(w->Delivered), w->Chunked, w->Attempts, w->WorkingURL, w->ChunksRead,
               static_cast<int64_t>(w->RawReceived), seconds);
  }
  SetPhase(w, kWebGetEvaluate);
  return 1;
}

void PhaseEvaluate(WebGetStruct *w) {
  if (w->Method != kWebGetHead) WebGet_SetHeader(w, "Referer", w->WorkingURL);
  w->Success = 1;
  w->EndTime = Now();
  w->PostData = nullptr;
  w->PostSize = 0;
  w->RangeFirst = 0;
  w->RangeLast = 0;
  if (w->Complete == 0 || w->Status < 200 || w->Status > 299) w->Success = 0;
  if (w->Debug) {
    Core_Print("%s (%d) (C:%d) [%d:%d] [%s]\n", w->Success ? "Successful" : "Failure", w->Status, w->CookieCount,
               w->Chunked, w->ChunksRead, w->WorkingURL);
  }
  SetPhase(w, kWebGetCleanup);
}

void PhaseCleanup(WebGetStruct *w) {
  char connection[64];
  bool stays = false;
  const char *seen = "None";
  if (w->Success) {
    if (FindHeader(w, "Connection:", connection, sizeof(connection))) {
      stays = String_EqualNoCase(connection, "Keep-Alive") != 0;
      seen = connection;
    } else {
      stays = w->ResponseVersion >= kPersistentVersion - 1e-9;
      seen = "Not specified";
    }
  }
  // Bytes left after the body would be read as the next response.
  if (w->ReceiveCount > 0) stays = false;
  if (w->EndTime == 0) w->EndTime = Now();
  if (!(w->Persistent && stays)) {
    if (w->Debug) {
      Core_Print("Connection close forced [%.1f:%d:%s]\n", w->ResponseVersion, w->Success, seen);
    }
    WebGet_CloseConnection(w, 1);
  } else {
    WebGet_CloseConnection(w, 0);
  }
  SetPhase(w, kWebGetDone);
  if (w->Debug) {
    for (uint32_t phase = kWebGetConnect; phase <= kWebGetDone; phase++) {
      if (w->PhaseTimes[phase] > 0 && phase != kWebGetDone) Core_Print("%-10s : %.4fs\n", kPhaseNames[phase], w->PhaseTimes[phase]);
    }
    double transfer = 0, total = 0;
    WebGet_GetTransferTime(w, &transfer);
    WebGet_GetTotalTime(w, &total);
    Core_Print("%-10s : %.4fs\n", "Trans", transfer);
    Core_Print("%-10s : %.4fs\n", "Total", total);
  }
}

}  // namespace

int WebGet_Process(WebGetStruct *webget, uint32_t *ok) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(ok);
  WebGetStruct *w = webget;
  *ok = 0;
  if (w->Phase == kWebGetDone || w->Phase == kWebGetIdle) {
    if (w->Persistent && Socket_IsOpen(w->Socket) && TimedOut(w, w->EndTime)) {
      if (w->Debug) Core_Print("Closing peristent connection due to timeout (%.1f)\n", Now() - w->EndTime);
      WebGet_CloseConnection(w, 1);
    }
    return 0;
  }
  for (;;) {
    int keepGoing = 1;
    int result = 1;
    uint32_t ran = w->Phase;
    switch (w->Phase) {
      case kWebGetQueued: PhaseQueued(w); break;
      case kWebGetStartup:
      case kWebGetRetry: PhaseStartupOrRetry(w, &keepGoing); break;
      case kWebGetReset: PhaseReset(w); break;
      case kWebGetLookup: result = PhaseLookup(w); break;
      case kWebGetConnect: result = PhaseConnect(w); break;
      case kWebGetRequest: result = PhaseRequest(w); break;
      case kWebGetHeader: result = PhaseHeader(w, &keepGoing); break;
      case kWebGetBody: result = PhaseBody(w); break;
      case kWebGetEvaluate: PhaseEvaluate(w); break;
      case kWebGetCleanup:
        PhaseCleanup(w);
        *ok = w->Success;
        return 0;
      default:
        Core_Print("Unknown phase %d\n", w->Phase);
        SetPhase(w, kWebGetCleanup);
        break;
    }
    if (result == 0) SetPhase(w, kWebGetRetry);
    uint32_t now = w->Phase;
    if ((now == kWebGetRequest || now == kWebGetHeader || now == kWebGetBody) && keepGoing && TimedOut(w, w->LastIO)) {
      Core_Print("WebGet timeout on socket IO for request '%s' (%.1f:%d) -- requesting retry\n", w->WorkingURL,
                 Now() - w->LastIO, w->Attempts);
      w->Status = kWebGetStatusIOTimeout;
      SetPhase(w, kWebGetRetry);
    }
    if (!keepGoing) SetPhase(w, kWebGetCleanup);
    if (!w->Blocking) {
      *ok = w->Success;
      return 1;
    }
    // A step still waiting on the socket waits for it; any other pass yields for a millisecond.
    uint32_t limit = ran == kWebGetBody ? w->ReceiveCapacity : kWebGetBufferSize;
    // A closed peer stays readable: waiting on it would spin until the timeout.
    bool waitRead = (ran == kWebGetHeader || ran == kWebGetBody) && w->Phase == ran && w->ReceiveCount < limit &&
                    !w->DataEnded && Socket_IsOpen(w->Socket);
    // A long read suggests more is waiting: read again before waiting.
    if (waitRead && ran == kWebGetBody && w->LastRead >= static_cast<uint32_t>(kWebGetBufferSize)) continue;
    bool waitWrite = ran == kWebGetRequest && w->Phase == ran && Socket_IsOpen(w->Socket);
    if (waitRead || waitWrite) {
      SocketSet_Clear(w->ReadSet);
      SocketSet_Clear(w->WriteSet);
      SocketSet_Add(waitRead ? w->ReadSet : w->WriteSet, w->Socket);
      uint32_t ready = 0;
      Socket_Wait(w->ReadSet, w->WriteSet, nullptr, nullptr, kBlockingWaitMs, &ready);
    } else {
      Platform_Sleep(1);
    }
  }
}
