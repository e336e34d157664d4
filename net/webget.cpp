// The HTTP client: the record, its settings, and its results and facts. A request runs as a
// fixed sequence of phases (webget_phases.cpp) over the request text and URL forms
// (webget_request.cpp), the response reader (webget_response.cpp) and the cookie store
// (webget_cookies.cpp). Every buffer has a fixed capacity checked before each copy: a hostile
// server can make a request fail, never read or write past a buffer, never grow the body past
// kWebGetMaxBody.
#include "net/webget.h"

#include <cstring>

#include "net/url.h"
#include "platform/clock.h"
#include "runtime/pool.h"

namespace {

// Both pools use this figure. The text arrays of one cookie alone take 512 + 1024 + 512 + 512 =
// 2560 bytes, so raising it makes chunks costly.
constexpr int kPoolChunkMembers = 10;

// Indexed directly by WebGetPhase, so the order must follow the enum: kWebGetLookup is 4 and entry
// 4 is "Lookup". Entry 0 is no phase and answers for values out of range.
const char *const kPhaseNames[] = {"Unknown", "Queued", "Startup", "Reset",    "Lookup",  "Connect", "Request",
                                   "Header",  "Body",   "Retry",   "Evaluate", "Cleanup", "Done",    "Idle"};

struct StatusRow {
  int32_t Code;
  const char *Text;
};

// Searched from the top by code, so rows need no order, but the first of two equal codes would
// win. The rows from 950 on match the client's own codes in WebGetStatus and must be kept in step
// with them.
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

// A CR or an LF alone is enough. A match at position 0 counts too, hence the test against 0
// instead of a plain truth test.
bool HasLineBreak(const char *text) { return Url_FindChar(text, '\r') >= 0 || Url_FindChar(text, '\n') >= 0; }

}  // namespace

// ---- life -----------------------------------------------------------------------------------

int WebGet_Create(WebGetStruct **webget) {
  CORE_CHECK_POINTER(webget);
  // FirstHeader, FirstCookie and the counters are not assigned below, yet other methods read them
  // as an empty state, so the record depends on MEMORY_NEW handing out zeroed storage.
  WebGetStruct *w = MEMORY_NEW(WebGetStruct);
  w->ClassCheck = kWebGetClassCheck;
  w->Debug = 0;
  w->Blocking = 1;
  // Persistence off goes with version 1.0 below; WebGet_SetPersistent and WebGet_SetVersion keep
  // the two settings consistent afterwards.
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
  // Each capacity is stored beside its buffer because Memory_Free is given the same size again in
  // WebGet_Destroy.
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
  // These three callbacks always hold a function, and their setters reject null, so they can be
  // called without a test. Start stays unset here, where null means there is none. The type of
  // each member picks the matching WebGet_ReturnTrue overload.
  w->Callbacks.Content = WebGet_AppendToMemory;
  w->Callbacks.Redirect = WebGet_ReturnTrue;
  w->Callbacks.Accept = WebGet_ReturnTrue;
  *webget = w;
  return 1;
}

// Teardown order matters: the list entries go back to their pools first, then the pools are
// destroyed, and the record that holds all the pointers goes last.
int WebGet_Destroy(WebGetStruct **webget) {
  CORE_CHECK_POINTER(webget);
  WebGetStruct *w = *webget;
  CORE_CHECK_HANDLE(w, kWebGetClassCheck);
  WebGet_ClearHeaders(w);
  while (w->FirstCookie) {
    // Next is read before the entry is freed, since the entry's memory must not be touched
    // afterwards.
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
  // BodyCapacity is the current size, not the initial one: WebGet_AppendToMemory changes it
  // together with the buffer.
  Memory_Free(w->BodyBuffer, w->BodyCapacity, 1, CORE_SITE);
  Memory_Free(w->ReceiveBuffer, w->ReceiveCapacity, 1, CORE_SITE);
  w->ClassCheck = nullptr;
  MEMORY_DELETE(*webget);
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
  // A null pointer forces the size to 0, so a caller's stray size can never describe bytes that do
  // not exist.
  webget->PostSize = data ? size : 0;
  // Rewinds the send position, so new data starts from its first byte even when earlier data was
  // partly sent.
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
  // Names match without regard to case and the entry is replaced in place, keeping its position
  // and HeaderCount. The name is copied again because its spelling may differ: "user-agent"
  // followed by "User-Agent" leaves one entry, spelled the second way.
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
  // Appending at the tail keeps the headers in the order they were first set. Because tail points
  // to a link and not to an entry, an empty list needs no special case.
  WebGetHeader **tail = &webget->FirstHeader;
  while (*tail) tail = &(*tail)->Next;
  *tail = h;
  webget->HeaderCount++;
  return 1;
}

// Empties the list but keeps the pool, so headers can be set again for the next request.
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

int WebGet_SetCredentials(WebGetStruct *webget, const char *user, const char *password) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(user);
  CORE_CHECK_POINTER(password);
  // Only the encoded form is kept in the record; the caller's user and password texts are not
  // needed after this call.
  WebGetRequest_EncodeCredentials(user, password, webget->Credentials, sizeof(webget->Credentials));
  return 1;
}

int WebGet_SetProxy(WebGetStruct *webget, const char *proxyURL) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(proxyURL);
  String_CopyN(webget->ProxyURL, proxyURL, sizeof(webget->ProxyURL));
  // Credentials belong to the proxy set before, so they are dropped even when the new URL is the
  // same or empty.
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
  // Only exactly 1 switches persistence on; any other value, 2 included, switches it off.
  webget->Persistent = on == 1 ? 1 : 0;
  // Persistence needs HTTP 1.1, so switching it on sets that version. Switching it off leaves the
  // version as it was.
  if (webget->Persistent) webget->Version = kWebGetPersistentVersion;
  return 1;
}

int WebGet_SetVersion(WebGetStruct *webget, double version) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  webget->Version = version;
  // The small tolerance lets a value that rounding left just under 1.1 still count as 1.1. Version
  // 1.0 clears persistence, while 1.1 only permits it and does not switch it on.
  if (version < kWebGetPersistentVersion - 1e-9) webget->Persistent = 0;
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
  // The context is stored with its function and handed back to it, so a new callback never runs
  // with the context of the previous one.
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

// Grows the buffer when needed, appends the piece and ends it with a zero byte. BodyCapacity stays
// above BodyLength throughout, which leaves room for that byte.
int WebGet_AppendToMemory(WebGetStruct *webget, echandle, const uint8_t *data, uint32_t length, uint32_t *complete) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  *complete = 1;
  // The sum is made in 64 bits before anything is copied, so a large length cannot wrap around and
  // pass the limit test.
  int64_t total = static_cast<int64_t>(webget->BodyLength) + length;
  // The limit is inclusive: a body of exactly 67108864 bytes is accepted. One byte more sets
  // SizeExceeded and returns 0, with the bytes gathered so far left unchanged.
  if (total > kWebGetMaxBody) {
    webget->SizeExceeded = 1;
    Core_Print("Body exceeds the size limit (%I64d bytes) for '%s'\n", kWebGetMaxBody, webget->WorkingURL);
    return 0;
  }
  // Reallocates once no more than one buffer size would remain after this piece. With the initial
  // 10240 bytes, even the first piece passes this test.
  if (total + kWebGetBufferSize >= webget->BodyCapacity) {
    // k is the number of whole 10240-byte blocks that surely exceeds total, and a tenth is added
    // so that large bodies are copied less often. For total 1000000, k is 98 and the capacity (98
    // + 9) * 10240 = 1095680. Below 10 blocks the division adds nothing: total 10240 gives k = 2
    // and 20480 bytes.
    int64_t k = total / kWebGetBufferSize + 1;
    int64_t capacity = (k + k / 10) * kWebGetBufferSize;
    // The extra byte is for the closing zero, so a body at the full limit still fits.
    if (capacity > kWebGetMaxBody + 1) capacity = kWebGetMaxBody + 1;
    uint8_t *grown = static_cast<uint8_t *>(Memory_Alloc(capacity, 1, CORE_SITE));
    if (webget->BodyLength > 0) memcpy(grown, webget->BodyBuffer, webget->BodyLength);
    // The old buffer is freed with its old capacity, so this must come after the copy and before
    // BodyCapacity is overwritten.
    Memory_Free(webget->BodyBuffer, webget->BodyCapacity, 1, CORE_SITE);
    webget->BodyBuffer = grown;
    webget->BodyCapacity = capacity;
  }
  // The test lets a piece of length 0 come with a null pointer, which memcpy does not allow.
  if (length > 0) memcpy(webget->BodyBuffer + webget->BodyLength, data, length);
  webget->BodyLength += length;
  // The zero byte is not counted in BodyLength; it lets text bodies be read as C strings.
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
  // A code without a row still gives a text and returns 1: 418 becomes "Internal server error
  // 418".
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
  // Before a request has set a status, the code is 0 and the text is "Internal server error 0".
  return WebGet_StatusText(webget->Status, text, size);
}

const char *WebGet_PhaseName(uint32_t phase) {
  // Keeps the index inside the table: 0 and anything above 13 give "Unknown".
  if (phase < kWebGetQueued || phase > kWebGetIdle) return kPhaseNames[0];
  return kPhaseNames[phase];
}

int WebGet_GetPhase(WebGetStruct *webget, uint32_t *phase) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(phase);
  *phase = webget->Phase;
  return 1;
}

// The socket stays owned by the record and is destroyed with it, so the caller must not destroy
// it.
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

// Hands out the buffer itself, not a copy. A later append may replace the buffer, so fetch the
// pointer again after more body data has come in.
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
  // The result tells a declared length of 0 from an undeclared one, as the stored value is 0 in
  // both cases.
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
  // Without force a persistent connection is left open for the next request, and this still counts
  // as success.
  if (force == 0 && webget->Persistent) return 1;
  // A socket that is already closed is skipped, so calling this twice does no harm.
  if (Socket_IsOpen(webget->Socket)) {
    Socket_Shutdown(webget->Socket);
    Socket_Close(webget->Socket);
  }
  return 1;
}

// Measures from AttemptStart to EndTime, for example 100.0 to 102.5 gives 2.5. Both are stored
// times and the clock is not read here; an AttemptStart of 0 means no attempt was timed.
int WebGet_GetTransferTime(WebGetStruct *webget, double *seconds) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(seconds);
  *seconds = webget->AttemptStart > 0 ? webget->EndTime - webget->AttemptStart : 0.0;
  return 1;
}

// The span starts at ConnectedTime, not at AttemptStart as in WebGet_GetTransferTime, and is 0
// while no connection time is stored.
int WebGet_GetTotalTime(WebGetStruct *webget, double *seconds) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(seconds);
  *seconds = webget->ConnectedTime > 0 ? webget->EndTime - webget->ConnectedTime : 0.0;
  return 1;
}

// Idle is left out although PhaseTimes has a slot for it, so it gives 0.0, as do 0 and values
// beyond the enum, and the call still returns 1.
int WebGet_GetPhaseTime(WebGetStruct *webget, uint32_t phase, double *seconds) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(seconds);
  *seconds = phase >= kWebGetQueued && phase < kWebGetIdle ? webget->PhaseTimes[phase] : 0.0;
  return 1;
}
