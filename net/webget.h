// The HTTP/1.x client. One record runs one request at a time over a TCP socket of the socket
// layer and can be reused for the next: a fixed sequence of phases (lookup, connect, send,
// header, body, evaluate, cleanup) with retries, timeouts, an optional persistent connection and
// a proxy. WebGet_Process either runs the whole request (blocking mode) or does one step per
// call from a polling loop (non-blocking mode, the engine thread). Callbacks may veto each
// attempt, take the body bytes, veto redirects and veto a response before its body.
// Only plain "http://" URLs are served. A record belongs to one thread at a time.
#pragma once
#include <cstdint>

#include "net/sockets.h"

struct PoolStruct;
struct WebGetStruct;

enum WebGetPhase : uint32_t {
  kWebGetQueued = 1,
  kWebGetStartup = 2,
  kWebGetReset = 3,
  kWebGetLookup = 4,
  kWebGetConnect = 5,
  kWebGetRequest = 6,
  kWebGetHeader = 7,
  kWebGetBody = 8,
  kWebGetRetry = 9,
  kWebGetEvaluate = 10,
  kWebGetCleanup = 11,
  kWebGetDone = 12,
  kWebGetIdle = 13,
};

// The client's own status codes beside the HTTP ones.
enum WebGetStatus : int32_t {
  kWebGetStatusUnableToConnect = 950,
  kWebGetStatusNoDNSEntry = 951,
  kWebGetStatusNoTransport = 952,
  kWebGetStatusSocketError = 953,
  kWebGetStatusByteRangeFailure = 954,
  kWebGetStatusChunkedError = 955,
  kWebGetStatusUserAbort = 956,
  kWebGetStatusBlockedRedirection = 957,
  kWebGetStatusReset = 958,
  kWebGetStatusSizeLimit = 959,
  kWebGetStatusDecompressError = 960,
  kWebGetStatusIOTimeout = 961,
  kWebGetStatusPartialContent = 962,
};

constexpr uint32_t kWebGetGet = 1;
constexpr uint32_t kWebGetPost = 2;
constexpr uint32_t kWebGetHead = 3;

constexpr int kWebGetBufferSize = 10240;
// Body bytes are read from the connection in runs of up to this many bytes (fewer system calls
// on fast links) and still handed to the content callback in pieces of kWebGetBufferSize at most.
// A response header must end within the first kWebGetBufferSize bytes.
constexpr int kWebGetReceiveSize = 262144;
constexpr int kWebGetURLSize = 2048;
constexpr int kWebGetNameSize = 512;
// An in-memory body never grows past this; the request then ends with 959.
constexpr int64_t kWebGetMaxBody = 64 * 1024 * 1024;
// Redirects followed in one request; the next one ends it with 957.
constexpr int kWebGetMaxRedirects = 10;

typedef int (*WebGetStartFunction)(WebGetStruct *webget, echandle context);
typedef int (*WebGetContentFunction)(WebGetStruct *webget, echandle context, const uint8_t *data, uint32_t length,
                                     uint32_t *complete);
typedef int (*WebGetRedirectFunction)(WebGetStruct *webget, echandle context, const char *url);
typedef int (*WebGetAcceptFunction)(WebGetStruct *webget, echandle context);

struct WebGetCallbacks {
  echandle StartContext;
  WebGetStartFunction Start;  // null: none
  echandle ContentContext;
  WebGetContentFunction Content;
  echandle RedirectContext;
  WebGetRedirectFunction Redirect;
  echandle AcceptContext;
  WebGetAcceptFunction Accept;
};

// The seam of the connection: installed with the socket operations at each attempt.
struct WebGetTransport {
  echandle Context;
  int (*Connect)(WebGetStruct *webget, echandle context, const IPv4Address *address, uint32_t port);
  int (*Ready)(WebGetStruct *webget, echandle context);
  int (*Read)(WebGetStruct *webget, echandle context, uint8_t *buffer, uint32_t size, uint32_t *count);
  int (*Write)(WebGetStruct *webget, echandle context, const uint8_t *data, uint32_t length, uint32_t *count);
};

struct WebGetHeader {
  char Name[kWebGetNameSize];
  char Value[kWebGetNameSize];
  uint32_t Used;
  WebGetHeader *Next;
};

struct WebGetCookie {
  char Name[kWebGetNameSize];
  char Value[1024];
  char Path[kWebGetNameSize];
  char Domain[kWebGetNameSize];
  uint32_t Secure;
  WebGetCookie *Next;
};

struct WebGetStruct {
  const char *ClassCheck;
  uint32_t Debug;
  uint32_t Blocking;
  uint32_t Persistent;
  uint32_t Cookies;
  double Version;
  uint32_t RetryIncomplete;
  int32_t MaxAttempts;
  int32_t RetryDelay;  // seconds
  int32_t IOTimeout;   // seconds
  int32_t Attempts;
  uint32_t Phase;
  uint32_t PhaseChanged;
  double PhaseTimes[kWebGetIdle + 1];
  IPv4Address LocalAddress;
  char Host[kWebGetNameSize];
  char PreviousHost[kWebGetNameSize];
  uint32_t Method;
  char URL[kWebGetURLSize];
  char BaseURL[kWebGetURLSize];
  char WorkingURL[kWebGetURLSize];
  char PreviousURL[kWebGetURLSize];
  char FileName[kWebGetNameSize];
  char Credentials[kWebGetNameSize];
  char ProxyCredentials[kWebGetNameSize];
  char *HeaderBuffer;
  uint32_t HeaderCursor;
  uint32_t HeaderCapacity;
  uint32_t HeaderLength;
  uint8_t *BodyBuffer;
  int64_t BodyCapacity;
  uint64_t BodyLength;
  uint64_t Delivered;
  const uint8_t *PostData;
  uint32_t PostCursor;
  uint32_t PostSize;
  uint8_t *ReceiveBuffer;
  uint32_t ReceiveCapacity;
  uint32_t ReceiveCount;
  uint64_t RawReceived;
  uint32_t Complete;
  uint32_t Success;
  WebGetCallbacks Callbacks;
  WebGetTransport Transport;
  uint64_t ContentLength;
  uint32_t ContentLengthKnown;
  int32_t Status;
  int32_t HttpStatus;
  double ResponseVersion;
  int32_t LastSocketError;
  uint32_t AcceptRanges;
  uint32_t Chunked;
  int32_t ChunkLeft;
  int32_t ChunksRead;
  double ConnectedTime;
  double AttemptStart;
  double EndTime;
  double LastIO;
  uint64_t RangeFirst;
  uint64_t RangeLast;
  char ConnectedHost[kWebGetNameSize];
  HostEntryStruct Server;
  SocketStruct *Socket;
  SocketSetStruct *ReadSet;
  SocketSetStruct *WriteSet;
  char ProxyURL[kWebGetURLSize];
  uint32_t ProxyOn;
  int32_t CookieCount;
  WebGetCookie *FirstCookie;
  int32_t HeaderCount;
  WebGetHeader *FirstHeader;
  PoolStruct *CookiePool;
  PoolStruct *HeaderPool;
  // Bookkeeping of this client beyond the request facts.
  int32_t Redirects;       // followed in this request
  uint32_t SizeExceeded;   // the in-memory body reached kWebGetMaxBody
  uint32_t DataEnded;      // the peer closed or the last chunk came
  uint32_t HeaderSent;     // the request text and POST data went out
  uint32_t LastRead;       // bytes of the latest read; a full read needs no wait before the next
};

// ---- life -----------------------------------------------------------------------------------

int WebGet_Create(WebGetStruct **webget);
int WebGet_Destroy(WebGetStruct **webget);

// ---- setting up a request -------------------------------------------------------------------

// Stores the URL ("http://" added when it names no scheme; every byte below 0x21, 0x7F and above
// 0x7F written as %XX) and queues the request.
int WebGet_SetURL(WebGetStruct *webget, const char *url);
int WebGet_SetMethod(WebGetStruct *webget, uint32_t method);
// Not copied: the data must live until the request is evaluated.
int WebGet_SetPostData(WebGetStruct *webget, const uint8_t *data, uint32_t size);
// last 0 means to the end.
int WebGet_SetRange(WebGetStruct *webget, uint64_t first, uint64_t last);
// Adds or replaces a custom header; an empty value suppresses the default header of that name.
// 0 (nothing stored) for a name or value holding CR or LF.
int WebGet_SetHeader(WebGetStruct *webget, const char *name, const char *value);
int WebGet_ClearHeaders(WebGetStruct *webget);
int WebGet_SetCredentials(WebGetStruct *webget, const char *user, const char *password);
// An empty text switches the proxy off.
int WebGet_SetProxy(WebGetStruct *webget, const char *proxyURL);
int WebGet_SetMaxAttempts(WebGetStruct *webget, int32_t attempts);
int WebGet_SetRetryDelay(WebGetStruct *webget, int32_t seconds);
int WebGet_SetIOTimeout(WebGetStruct *webget, int32_t seconds);
// On also sets HTTP 1.1.
int WebGet_SetPersistent(WebGetStruct *webget, uint32_t on);
// A version below 1.1 switches persistence off.
int WebGet_SetVersion(WebGetStruct *webget, double version);
int WebGet_SetBlocking(WebGetStruct *webget, uint32_t on);
int WebGet_SetDebug(WebGetStruct *webget, uint32_t on);
int WebGet_SetCookies(WebGetStruct *webget, uint32_t on);
int WebGet_SetRetryIncomplete(WebGetStruct *webget, uint32_t on);
// A null function is fatal.
int WebGet_SetStartCallback(WebGetStruct *webget, echandle context, WebGetStartFunction function);
int WebGet_SetContentCallback(WebGetStruct *webget, echandle context, WebGetContentFunction function);
int WebGet_SetRedirectCallback(WebGetStruct *webget, echandle context, WebGetRedirectFunction function);
int WebGet_SetAcceptCallback(WebGetStruct *webget, echandle context, WebGetAcceptFunction function);

// The always-accepting callbacks.
int WebGet_ReturnTrue(WebGetStruct *webget, echandle context);
int WebGet_ReturnTrue(WebGetStruct *webget, echandle context, const char *url);
// The default content callback: appends to the in-memory body (at most kWebGetMaxBody bytes).
int WebGet_AppendToMemory(WebGetStruct *webget, echandle context, const uint8_t *data, uint32_t length,
                          uint32_t *complete);

// ---- running --------------------------------------------------------------------------------

// 1 while the request is under way (ok = the success so far); 0 when it has ended (ok = 1 for a
// complete transfer with a 2xx status) or was already finished (ok = 0).
int WebGet_Process(WebGetStruct *webget, uint32_t *ok);

// ---- results and facts ----------------------------------------------------------------------

int WebGet_GetStatus(WebGetStruct *webget, int32_t *code);
int WebGet_GetStatusText(WebGetStruct *webget, char *text, int size);
// The text of a status code by the client's table.
int WebGet_StatusText(int32_t code, char *text, int size);
int WebGet_GetPhase(WebGetStruct *webget, uint32_t *phase);
const char *WebGet_PhaseName(uint32_t phase);
int WebGet_GetSocket(WebGetStruct *webget, SocketStruct **socket);
int WebGet_GetServerAddress(WebGetStruct *webget, IPv4Address *address);
int WebGet_GetLocalAddress(WebGetStruct *webget, IPv4Address *address);
// The in-memory body, owned by the record and followed by a zero byte.
int WebGet_GetContent(WebGetStruct *webget, const uint8_t **data, uint64_t *length);
// 1 with the value when the response carried "Content-Length:", else 0 with 0.
int WebGet_GetContentLength(WebGetStruct *webget, uint64_t *length);
int WebGet_GetFileName(WebGetStruct *webget, char *text, int size);
// 1 when the response has the header with a non-empty value; value is emptied first.
int WebGet_GetResponseHeader(WebGetStruct *webget, const char *name, char *value, int size);
int WebGet_CloseConnection(WebGetStruct *webget, uint32_t force);
int WebGet_GetTransferTime(WebGetStruct *webget, double *seconds);
int WebGet_GetTotalTime(WebGetStruct *webget, double *seconds);
int WebGet_GetPhaseTime(WebGetStruct *webget, uint32_t phase, double *seconds);
// Parses a response header: the record's own header buffer, or a block (a received datagram)
// whose header is first copied in. The last argument is not used.
int WebGet_ParseHeader(WebGetStruct *webget, const char *block, int64_t length, uint32_t reserved);

// ---- URLs, forms and cookies ----------------------------------------------------------------

// 1 when the cookie-style text ("a=1; b=2") holds a pair with that name, with its value.
int WebGet_GetCookieValue(WebGetStruct *webget, const char *text, const char *name, char *value, int size);
// Resolves a URL against the record's current URL, in place.
int WebGet_MakeAbsoluteURL(WebGetStruct *webget, char *url, int size);
// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ as "%XX"; always terminated.
int WebGet_FormEncode(const uint8_t *data, int length, char *text, int size);
// '\' becomes '/' and every byte outside A-Z a-z 0-9 - _ . ~ / is written "%XX". 1 when the text
// fits with a byte to spare, else 0 (cut to fit).
int WebGet_EscapePath(WebGetStruct *webget, const char *source, char *text, int size);

// ---- inside the client ----------------------------------------------------------------------
// What the client's own files (webget.cpp, webget_request.cpp, webget_cookies.cpp,
// webget_response.cpp, webget_phases.cpp) share; no caller outside the client uses it.

// The type tag of the client's records, compared by address.
inline constexpr char kWebGetClassCheck[] = "webget.c";
// The HTTP version from which connections persist unless the server says otherwise.
constexpr double kWebGetPersistentVersion = 1.1;

inline double WebGet_Now() { return Time_GetPreciseSeconds(); }

// Request side (webget_request.cpp).
void WebGetRequest_NormalizeURL(char *url);
void WebGetRequest_StoreURL(WebGetStruct *w, const char *url);
void WebGetRequest_EncodeCredentials(const char *user, const char *password, char *out, int size);
void WebGetRequest_Build(WebGetStruct *w);

// Cookie store (webget_cookies.cpp).
void WebGetCookie_StoreAll(WebGetStruct *w);
bool WebGetCookie_Applies(WebGetStruct *w, const WebGetCookie *cookie);

// Response side (webget_response.cpp).
int WebGetResponse_FindHeader(WebGetStruct *w, const char *name, char *value, int size);
int WebGetResponse_PhaseHeader(WebGetStruct *w, int *keepGoing);
int WebGetResponse_PhaseBody(WebGetStruct *w);

// Phase machine and transport (webget_phases.cpp).
void WebGetPhase_Set(WebGetStruct *w, uint32_t phase);
int WebGetPhase_ReadMore(WebGetStruct *w, uint32_t *got);
void WebGetPhase_Consume(WebGetStruct *w, uint32_t n);
