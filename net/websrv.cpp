// The embedded HTTP server: listening, accepting, the six phases of a connection (read header,
// read body, handle, send header, send body, finish), request parsing and responses. The engine's
// local streaming server drives it one pass at a time. Its connections are bounded and its
// response headers refuse CR and LF, so neither a flood of clients nor a value taken from a
// request can take the server over.
#include "net/websrv.h"

#include <cstring>
#include <ctime>

#include "runtime/pool.h"
#include "runtime/thread.h"

// WebServer_Create stores this in ClassCheck, and the public functions pass it to
// CORE_CHECK_HANDLE to recognise a server handle.
static const char kWebServerClassCheck[] = "webserv.c";

// These three are the numbers of members that each pool adds per chunk.
constexpr int kHeaderChunk = 25;
constexpr int kMimeChunk = 50;
constexpr int kConnectionChunk = 50;
constexpr uint32_t kListenBacklog = 1000;
constexpr int kMaxRequestHeaders = 100;
// Seconds without a new byte after which the finish phase stops waiting for the rest of a request
// body.
constexpr double kDrainTimeout = 5.0;
// Five minutes: how long a stop waits by default for the thread to end its pass.
constexpr uint32_t kThreadStopWaitMs = 300000;

int WebServer_AddBuiltInMimeTypes(WebServerStruct *server);

static void CheckConnection(WebServerStruct *server, WebServerConnectionStruct *connection) {
  CORE_CHECK_HANDLE(server, kWebServerClassCheck);
  CORE_CHECK_POINTER(connection);
}

// ---- headers --------------------------------------------------------------------------------

static void ClearHeaders(WebServerStruct *s, WebServerConnectionStruct *c) {
  while (c->Headers != nullptr) {
    // The link is read before the entry goes back to the pool. Afterwards neither the entry nor
    // the head pointer handed to Pool_Free may be relied on.
    WebServerHeaderEntry *next = c->Headers->Next;
    Pool_Free(s->HeaderPool, &c->Headers, sizeof(WebServerHeaderEntry), CORE_SITE);
    c->Headers = next;
  }
}

int WebServer_ClearHeaders(WebServerStruct *server, WebServerConnectionStruct *connection) {
  CheckConnection(server, connection);
  ClearHeaders(server, connection);
  return 1;
}

// Adds at the tail, so BuildHeader sends the lines in the order they were added and repeated names
// are kept. It does not look for line breaks; WebServer_SetHeader does that before it calls this.
static void AppendHeader(WebServerStruct *s, WebServerConnectionStruct *c, const char *name, const char *value) {
  WebServerHeaderEntry *entry =
      static_cast<WebServerHeaderEntry *>(Pool_Alloc(s->HeaderPool, sizeof(WebServerHeaderEntry), CORE_SITE));
  memset(entry, 0, sizeof(*entry));
  String_CopyN(entry->Name, name, sizeof(entry->Name));
  String_CopyN(entry->Value, value, sizeof(entry->Value));
  WebServerHeaderEntry **link = &c->Headers;
  while (*link != nullptr) link = &(*link)->Next;
  *link = entry;
}

// Compares names without regard to case and returns the first of several equal ones.
static WebServerHeaderEntry *FindHeader(WebServerConnectionStruct *c, const char *name) {
  for (WebServerHeaderEntry *e = c->Headers; e != nullptr; e = e->Next) {
    if (String_EqualNoCase(e->Name, name)) return e;
  }
  return nullptr;
}

// A CR or LF inside a name or value would end the line early and let the rest of the text pass as
// another response header.
static bool HasLineBreak(const char *text) {
  for (; *text; text++) {
    if (*text == '\r' || *text == '\n') return true;
  }
  return false;
}

// ---- server life ----------------------------------------------------------------------------

static void MakePool(PoolStruct **pool, int size, int chunk) {
  Pool_Create(pool, CORE_SITE);
  Pool_SetMemberSize(*pool, size);
  Pool_SetChunkMembers(*pool, chunk);
}

// Builds a stopped server with its defaults: own thread, port 80, 60 seconds idle time and
// "default.htm" as index file. Nothing listens until WebServer_Run has started it and the first
// pass has bound the socket.
int WebServer_Create(WebServerStruct **server) {
  CORE_CHECK_POINTER(server);
  WebServerStruct *s = MEMORY_NEW(WebServerStruct);
  s->ClassCheck = kWebServerClassCheck;
  s->Threaded = 1;
  MakePool(&s->HeaderPool, sizeof(WebServerHeaderEntry), kHeaderChunk);
  MakePool(&s->MimePool, sizeof(WebServerMimeEntry), kMimeChunk);
  MakePool(&s->ConnectionPool, sizeof(WebServerConnectionStruct), kConnectionChunk);
  Event_Create(&s->StopEvent);
  Event_Set(s->StopEvent, 0);
  String_Copy(s->IndexFile, "default.htm");
  s->TimerInterval = 60.0;
  // WantedListen is what the setters change; ActiveListen is what the last pass tried to listen
  // on. WebServer_Process compares the two and listens again when they differ.
  s->WantedListen.On = 1;
  s->WantedListen.Port = 80;
  s->IdleTimeout = 60;
  s->StopWaitMs = kThreadStopWaitMs;
  SocketSet_Create(&s->ReadSet);
  Socket_Create(&s->WantedListen.Socket);
  s->ActiveListen.Socket = s->WantedListen.Socket;
  WebServer_AddBuiltInMimeTypes(s);
  *server = s;
  return 1;
}

int WebServer_Destroy(WebServerStruct **server) {
  CORE_CHECK_POINTER(server);
  WebServerStruct *s = *server;
  CORE_CHECK_HANDLE(s, kWebServerClassCheck);
  // Stopping comes first, because it removes the connections and returns their headers to the
  // pools destroyed below. If the thread does not end, nothing may be freed under it: the
  // structure is left alone and only the caller's pointer is cleared. A server that is already
  // stopped passes at once.
  if (!WebServer_Run(s, 0)) {
    Core_Print("WebServer left to the process exit: its thread still runs\n");
    *server = nullptr;
    return 1;
  }
  SocketSet_Destroy(&s->ReadSet);
  // The MIME entries are the server's own for its whole life; handing them back before the pool
  // goes keeps its leak report for real leaks.
  while (s->MimeTypes != nullptr) {
    WebServerMimeEntry *entry = s->MimeTypes;
    s->MimeTypes = entry->Next;
    Pool_Free(s->MimePool, &entry, sizeof(WebServerMimeEntry), CORE_SITE);
  }
  s->MimeCount = 0;
  Pool_Destroy(&s->HeaderPool);
  Pool_Destroy(&s->MimePool);
  Pool_Destroy(&s->ConnectionPool);
  Socket_Destroy(&s->WantedListen.Socket);
  Event_Destroy(&s->StopEvent);
  MEMORY_DELETE(s);
  *server = nullptr;
  return 1;
}

int WebServer_SetAddress(WebServerStruct *server, const IPv4Address *address) {
  CORE_CHECK_HANDLE(server, kWebServerClassCheck);
  CORE_CHECK_POINTER(address);
  // Changes only the wanted settings. A running server notices the difference on its next pass and
  // listens again there.
  server->WantedListen.Address = *address;
  return 1;
}

// Port 0 lets the system choose a free port; WebServer_GetListenPort then tells which one it was.
int WebServer_SetPort(WebServerStruct *server, uint32_t port) {
  CORE_CHECK_HANDLE(server, kWebServerClassCheck);
  server->WantedListen.Port = port;
  return 1;
}

// The bound port is 0 until a pass has listened successfully, and again after a stop. With a
// threaded server a caller may have to ask more than once after WebServer_Run.
int WebServer_GetListenPort(WebServerStruct *server, uint32_t *port) {
  CORE_CHECK_HANDLE(server, kWebServerClassCheck);
  CORE_CHECK_POINTER(port);
  *port = server->BoundPort.load();
  return *port != 0;
}

int WebServer_SetIndexFile(WebServerStruct *server, const char *name) {
  CORE_CHECK_HANDLE(server, kWebServerClassCheck);
  CORE_CHECK_POINTER(name);
  String_CopyN(server->IndexFile, name, sizeof(server->IndexFile));
  return 1;
}

// Read when WebServer_Run starts the server. With 0 no thread is created, and the owner has to
// call WebServer_Process repeatedly.
int WebServer_SetThreaded(WebServerStruct *server, uint32_t on) {
  CORE_CHECK_HANDLE(server, kWebServerClassCheck);
  server->Threaded = on;
  return 1;
}

int WebServer_SetDebug(WebServerStruct *server, uint32_t on) {
  CORE_CHECK_HANDLE(server, kWebServerClassCheck);
  server->Debug = on;
  return 1;
}

// Defines one public setter per callback, which stores the function together with the context it
// is called with. The first use below produces WebServer_SetHeaderCallback, which fills
// Callbacks.Header and Callbacks.HeaderContext.
#define WEBSERVER_SETTER(Name, Slot, Type)                                           \
  int WebServer_Set##Name##Callback(WebServerStruct *server, echandle context, Type function) { \
    CORE_CHECK_HANDLE(server, kWebServerClassCheck);                                 \
    server->Callbacks.Slot##Context = context;                                       \
    server->Callbacks.Slot = function;                                               \
    return 1;                                                                        \
  }
WEBSERVER_SETTER(Header, Header, WebServerHeaderFunction)
WEBSERVER_SETTER(Request, Request, WebServerRequestFunction)
WEBSERVER_SETTER(Body, Body, WebServerBodyFunction)
WEBSERVER_SETTER(Close, Close, WebServerCloseFunction)
WEBSERVER_SETTER(Timer, Timer, WebServerTimerFunction)
#undef WEBSERVER_SETTER

// ---- per connection -------------------------------------------------------------------------

int WebServer_GetURL(WebServerStruct *server, WebServerConnectionStruct *connection, const char **text) {
  // WebServer_ParseRequest puts a terminator where the query begins, so this text ends before the
  // '?'. It points into the connection, and the next request on the same connection overwrites it.
  CheckConnection(server, connection);
  CORE_CHECK_POINTER(text);
  *text = connection->URL;
  return 1;
}

// The path as ResolvePath left it: no scheme or host, forward slashes, and the index file added
// when the target ends in a slash.
int WebServer_GetPath(WebServerStruct *server, WebServerConnectionStruct *connection, const char **text) {
  CheckConnection(server, connection);
  CORE_CHECK_POINTER(text);
  *text = connection->Path;
  return 1;
}

int WebServer_GetQuery(WebServerStruct *server, WebServerConnectionStruct *connection, const char **text) {
  // Query is null until a request has been parsed; the caller then gets an empty text instead.
  CheckConnection(server, connection);
  CORE_CHECK_POINTER(text);
  *text = connection->Query != nullptr ? connection->Query : "";
  return 1;
}

// The time the connection was accepted. On a kept connection it does not move with later requests,
// since ResetConnection leaves it alone.
int WebServer_GetCreated(WebServerStruct *server, WebServerConnectionStruct *connection, double *seconds) {
  CheckConnection(server, connection);
  CORE_CHECK_POINTER(seconds);
  *seconds = connection->Created;
  return 1;
}

// Request and response share one header list. Until WebServer_SetResponse is called this reads
// what the client sent; afterwards it reads what will be sent back, so a callback must fetch
// request headers first.
int WebServer_GetHeader(WebServerStruct *server, WebServerConnectionStruct *connection, const char *name,
                        char *buffer, int size) {
  CheckConnection(server, connection);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = 0;
  WebServerHeaderEntry *entry = FindHeader(connection, name);
  if (entry == nullptr) return 0;
  String_CopyN(buffer, entry->Value, size);
  return 1;
}

// Replaces a header of the same name or adds a new one. It has to come after
// WebServer_SetResponse, which empties the list and would drop a header set earlier.
int WebServer_SetHeader(WebServerStruct *server, WebServerConnectionStruct *connection, const char *name,
                        const char *value) {
  CheckConnection(server, connection);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(value);
  if (HasLineBreak(name) || HasLineBreak(value) || name[0] == 0) {
    Core_Print("Refused response header holding a line break [%s]\n", name);
    return 0;
  }
  WebServerHeaderEntry *entry = FindHeader(connection, name);
  if (entry != nullptr) {
    String_CopyN(entry->Value, value, sizeof(entry->Value));
  } else {
    AppendHeader(server, connection, name, value);
  }
  return 1;
}

int WebServer_SetResponse(WebServerStruct *server, WebServerConnectionStruct *connection, int32_t status,
                          uint64_t length) {
  CheckConnection(server, connection);
  WebServerConnectionStruct *c = connection;
  // Drops the request's headers, which would otherwise go out with the response.
  ClearHeaders(server, c);
  c->ContentLength = length;
  c->Status = status;
  Core_Print("Response code set [%d:%d]\n", status, static_cast<uint32_t>(length));
  c->Position = c->Buffer;
  char text[kWebServerTextSize];
  String_Format(text, sizeof(text), "%s %s (%s)", "Ixo-Web", "0.80", "Beta");
  AppendHeader(server, c, "Server", text);
  // DateText is refreshed once per pass by UpdateClock.
  AppendHeader(server, c, "Date", server->DateText);
  const char *type = nullptr;
  const char *subtype = nullptr;
  WebServer_GetMimeType(server, c->Path, &type, &subtype);
  String_Format(text, sizeof(text), "%s/%s", type, subtype);
  AppendHeader(server, c, "Content-Type", text);
  if (length > 0) {
    String_Format(text, sizeof(text), "%I64d", static_cast<int64_t>(length));
    AppendHeader(server, c, "Content-Length", text);
    AppendHeader(server, c, "Accept-Ranges", "bytes");
  } else {
    // Without a Content-Length the client can tell the end of the body only by the close of the
    // connection, so it cannot be kept alive.
    c->KeepAlive = 0;
  }
  AppendHeader(server, c, "Connection", c->KeepAlive ? "keep-alive" : "close");
  AppendHeader(server, c, "Pragma", "no-cache");
  return 1;
}

int WebServer_SetDelay(WebServerStruct *server, WebServerConnectionStruct *connection, uint32_t seconds) {
  CheckConnection(server, connection);
  // ProcessConnection leaves the connection alone until this time and keeps its activity time
  // current, so the delay does not count as idle time.
  connection->SendNotBefore = Time_GetSeconds() + seconds;
  return 1;
}

// ---- request parsing ------------------------------------------------------------------------

// Where the header ends: LF LF, LF CR LF CR or CR LF CR LF. 1 with the text's end and the body's start.
static int FindHeaderEnd(const uint8_t *b, int n, int *end, int *body) {
  for (int i = 0; i < n; i++) {
    if (b[i] != '\n') continue;
    if (i + 1 < n && b[i + 1] == '\n') {
      *end = i;
      *body = i + 2;
      return 1;
    }
    // Tested before LF CR LF CR, which matters when the body itself starts with a CR: the other
    // form would match too and start the body one byte late. For "GET / HTTP/1.1" with CR LF CR
    // LF, the first LF is at 15, so the text ends at 14 and the body starts at 18.
    if (i > 0 && b[i - 1] == '\r' && i + 2 < n && b[i + 1] == '\r' && b[i + 2] == '\n') {
      *end = i - 1;
      *body = i + 3;
      return 1;
    }
    if (i + 3 < n && b[i + 1] == '\r' && b[i + 2] == '\n' && b[i + 3] == '\r') {
      *end = i;
      *body = i + 4;
      return 1;
    }
  }
  return 0;
}

// Copies the run of characters above space into out (at most size - 1 of them); returns the end.
static const char *CopyToken(const char *p, char *out, int size, char stop) {
  int n = 0;
  while (static_cast<unsigned char>(*p) > ' ' && *p != stop) {
    // Characters that do not fit are dropped but still passed over, so the returned position is
    // the end of the token even when out holds a shortened one.
    if (n < size - 1) out[n++] = *p;
    p++;
  }
  out[n] = 0;
  return p;
}

// Stops at line breaks, so a header with an empty value does not take the next line as its value.
static const char *SkipSpaces(const char *p) {
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

static void ResolvePath(WebServerStruct *s, WebServerConnectionStruct *c) {
  char url[kWebServerPathSize];
  int n = 0;
  while (c->URL[n] != 0 && c->URL[n] != '?' && n < kWebServerPathSize - 1) {
    url[n] = c->URL[n];
    n++;
  }
  url[n] = 0;
  const char *path = url;
  const char *scheme = nullptr;
  if (String_Find(url, "://", &scheme)) {
    const char *p = scheme + 3;
    while (*p != 0 && *p != '/' && *p != '\\') p++;
    path = p;
  }
  char *out = c->Path;
  int at = 0;
  if (path[0] != '/' && path[0] != '\\') out[at++] = '/';
  for (; *path != 0 && at < kWebServerPathSize - 1; path++) out[at++] = *path == '\\' ? '/' : *path;
  out[at] = 0;
  if (at > 0 && out[at - 1] == '/') String_AppendN(out, s->IndexFile, kWebServerPathSize);
}

// Returns 0 and leaves the buffer unchanged while the blank line has not arrived, so the read
// phase can add more bytes and call again. Once it has arrived, the method, target, headers and
// lengths are copied into the connection.
int WebServer_ParseRequest(WebServerStruct *server, WebServerConnectionStruct *connection) {
  CheckConnection(server, connection);
  WebServerStruct *s = server;
  WebServerConnectionStruct *c = connection;
  int end = 0;
  int body = 0;
  if (!FindHeaderEnd(c->Buffer, c->Pending, &end, &body)) return 0;
  // Ends the header text at the blank line, so the scans below stop there and cannot run into body
  // bytes.
  c->Buffer[end] = 0;
  c->BodyStart = c->Buffer + body;
  ClearHeaders(s, c);
  // A status of 0 lets the handle phase see later that no callback has set a response.
  c->Status = 0;
  const char *p = reinterpret_cast<const char *>(c->Buffer);
  while (*p == ' ') p++;
  p = SkipSpaces(CopyToken(p, c->Method, sizeof(c->Method), 0));
  // The target: its path, a terminator, then the query after the first run of '?'.
  int n = 0;
  int queryAt = -1;
  while (static_cast<unsigned char>(*p) > ' ' && n < kWebServerTextSize - 1) {
    // Only the first run of '?' splits the target. "/a?x=1&y=2" is stored as "/a", a zero and
    // "x=1&y=2", with queryAt at 3; a later '?' stays part of the query.
    if (*p == '?' && queryAt < 0) {
      c->URL[n++] = 0;
      while (*p == '?') p++;
      while (*p == '&') p++;
      queryAt = n;
      continue;
    }
    c->URL[n++] = *p++;
  }
  c->URL[n] = 0;
  while (static_cast<unsigned char>(*p) > ' ') p++;
  // Without a '?' the query points at the closing zero of URL, so it is empty and not null.
  c->Query = queryAt >= 0 ? c->URL + queryAt : c->URL + n;
  p = SkipSpaces(p);
  p = CopyToken(p, c->Version, sizeof(c->Version), 0);
  while (*p != 0 && *p != '\n') p++;
  int count = 0;
  while (*p != 0) {
    while (*p != 0 && static_cast<unsigned char>(*p) < '!') p++;
    if (*p == 0) break;
    char name[kWebServerTextSize];
    int k = 0;
    while (*p != 0 && *p != ':' && static_cast<unsigned char>(*p) >= ' ') {
      if (k < kWebServerTextSize - 1) name[k++] = *p;
      p++;
    }
    name[k] = 0;
    // A line without a colon ends the header parsing; the headers read so far are kept.
    if (*p != ':') break;
    p = SkipSpaces(p + 1);
    char value[kWebServerTextSize];
    k = 0;
    while (*p != 0 && *p != '\r' && *p != '\n') {
      if (k < kWebServerTextSize - 1) value[k++] = *p;
      p++;
    }
    value[k] = 0;
    // The 101st header ends the parsing, which limits the pool entries one request can take.
    if (++count > kMaxRequestHeaders) {
      Core_Print("0x%p: Too many request headers, the rest is ignored\n", static_cast<void *>(c->Socket));
      break;
    }
    AppendHeader(s, c, name, value);
  }
  ResolvePath(s, c);
  // ContentLength has two uses: here it is the body length of a POST, and WebServer_SetResponse
  // later stores the length of the response in it. RequestBodyLength keeps the declared length for
  // each method, because the finish phase needs it after the response was set.
  c->ContentLength = 0;
  c->BodyReceived = 0;
  c->RequestBodyLength = 0;
  WebServerHeaderEntry *length = FindHeader(c, "Content-Length");
  // A length that cannot be read as a number counts as no body.
  if (length != nullptr && !String_ToUInt64(length->Value, &c->RequestBodyLength)) c->RequestBodyLength = 0;
  if (String_EqualNoCase(c->Method, "POST")) c->ContentLength = c->RequestBodyLength;
  c->HeadOnly = String_EqualNoCase(c->Method, "HEAD") ? 1 : 0;
  WebServerHeaderEntry *entry = FindHeader(c, "Referer");
  String_CopyN(c->Referer, entry ? entry->Value : "", sizeof(c->Referer));
  entry = FindHeader(c, "User-Agent");
  String_CopyN(c->UserAgent, entry ? entry->Value : "", sizeof(c->UserAgent));
  entry = FindHeader(c, "Connection");
  // Kept alive only when the server permits it and the client asks for it by name; otherwise the
  // connection closes after one response.
  c->KeepAlive = s->KeepAliveAllowed == 1 && entry != nullptr && String_EqualNoCase(entry->Value, "Keep-Alive");
  if (s->Debug) {
    Core_Print("Method [%s]\n", c->Method);
    Core_Print("URL [%s] [%s]\n", c->URL, c->Path);
    Core_Print("Query (%I64d) [%s]\n", static_cast<int64_t>(c->ContentLength), c->Query);
    Core_Print("User Agent [%s]\n", c->UserAgent);
    Core_Print("Version [%s]\n", c->Version);
    Core_Print("Persistent [%s]\n", c->KeepAlive ? "True" : "False");
    for (WebServerHeaderEntry *e = c->Headers; e != nullptr; e = e->Next) {
      Core_Print("Header [%s][%s]\n", e->Name, e->Value);
    }
  }
  return 1;
}

// A server on a loopback address serves only requests that name a loopback host, so a web page
// cannot reach it through a host name that it points at 127.0.0.1 (DNS rebinding).
static int HostAllowed(WebServerStruct *s, WebServerConnectionStruct *c) {
  // Only a server bound to 127.x.x.x is restricted; on other addresses each host name passes.
  if (s->ActiveListen.Address.Bytes[0] != 127) return 1;
  WebServerHeaderEntry *host = FindHeader(c, "Host");
  if (host == nullptr) return 1;
  char name[kWebServerTextSize];
  String_CopyN(name, host->Value, sizeof(name));
  // An IPv6 host is handled before the search for the port, because the address itself contains
  // colons.
  if (name[0] == '[') return String_StartsWith(name, "[::1]") ? 1 : 0;
  char *colon = nullptr;
  for (char *p = name; *p; p++) {
    if (*p == ':') colon = p;
  }
  if (colon != nullptr) *colon = 0;
  if (String_EqualNoCase(name, "localhost")) return 1;
  uint8_t address[4];
  // Apart from localhost, the name must be a numeric address in 127.x.x.x; a name such as
  // "example.com" does not parse as one and is refused.
  return String_ToIPv4(name, address) && address[0] == 127 ? 1 : 0;
}

// ---- connections ----------------------------------------------------------------------------

static void ResetConnection(WebServerStruct *s, WebServerConnectionStruct *c) {
  // Prepares for a first request or, on a kept connection, for the next one. Socket, Created and
  // the list links are left alone, so a new connection must be zeroed before this is called.
  c->Phase = kWebServerReadHeader;
  c->Capacity = kWebServerBufferSize;
  // Pending counts the received bytes while a header is read and the unsent bytes once BuildHeader
  // has run.
  c->Pending = 0;
  c->Position = c->Buffer;
  c->BodyStart = nullptr;
  c->Buffer[0] = 0;
  c->LastActivity = s->Now;
  c->UserData = 0;
  c->Status = 0;
  c->HeadOnly = 0;
  c->ServerAnswer = 0;
  c->Draining = 0;
  c->Drained = 0;
}

static void RemoveConnection(WebServerStruct *s, WebServerConnectionStruct *c) {
  if (c->Previous != nullptr) {
    c->Previous->Next = c->Next;
  } else {
    s->Connections = c->Next;
  }
  if (c->Next != nullptr) c->Next->Previous = c->Previous;
  s->ConnectionCount--;
  // Called after unlinking but before the socket and headers go, so the callback can still use
  // both. It gets the address of UserData and is the place to release what is stored there.
  if (s->Callbacks.Close != nullptr) s->Callbacks.Close(s, c, s->Callbacks.CloseContext, &c->UserData);
  Socket_Destroy(&c->Socket);
  ClearHeaders(s, c);
  Pool_Free(s->ConnectionPool, &c, sizeof(WebServerConnectionStruct), CORE_SITE);
}

static void AddConnection(WebServerStruct *s, SocketStruct *socket) {
  WebServerConnectionStruct *c = static_cast<WebServerConnectionStruct *>(
      Pool_Alloc(s->ConnectionPool, sizeof(WebServerConnectionStruct), CORE_SITE));
  memset(c, 0, sizeof(*c));
  ResetConnection(s, c);
  c->Socket = socket;
  c->Created = s->Now;
  // Inserted at the head. Accepting comes before the walk over the list, so a new connection is
  // served in the same pass.
  c->Next = s->Connections;
  if (c->Next != nullptr) c->Next->Previous = c;
  s->Connections = c;
  s->ConnectionCount++;
  if (s->ConnectionCount > s->ConnectionPeak) s->ConnectionPeak = s->ConnectionCount;
}

static void Accept(WebServerStruct *s) {
  SocketStruct *socket = nullptr;
  if (!Socket_Accept(s->WantedListen.Socket, &socket) || socket == nullptr) return;
  IPv4Address remote;
  uint32_t port = 0;
  Socket_GetRemoteAddress(socket, &remote, &port);
  Core_Print("0x%p: WebServer Accept [%d.%d.%d.%d:%d]\n", static_cast<void *>(socket), remote.Bytes[0],
             remote.Bytes[1], remote.Bytes[2], remote.Bytes[3], port);
  // Checked after the accept, so a client over the limit is closed at once and does not stay
  // waiting in the system's queue.
  if (s->ConnectionCount >= kWebServerMaxConnections) {
    Core_Print("0x%p: Connection refused, %d connections open\n", static_cast<void *>(socket), s->ConnectionCount.load());
    Socket_Destroy(&socket);
    return;
  }
  // One thread serves the connections in turn; a read that blocked on one client would hold up the
  // others.
  if (!Socket_SetBlocking(socket, 0)) {
    Core_Print("0x%p: Unable to set blocking\n", static_cast<void *>(socket));
    Socket_Destroy(&socket);
    return;
  }
  if (!Socket_SetNagle(socket, 0)) {
    Core_Print("0x%p: Unable to disable nagel\n", static_cast<void *>(socket));
    Socket_Destroy(&socket);
    return;
  }
  AddConnection(s, socket);
}

// Sends what is pending from position; 0 when the connection failed.
static int SendPending(WebServerStruct *s, WebServerConnectionStruct *c) {
  while (c->Pending > 0) {
    uint32_t written = 0;
    if (!Socket_Write(c->Socket, c->Position, static_cast<uint32_t>(c->Pending), &written)) return 0;
    // The system takes no more for now. The rest stays pending for a later pass, so a result of 1
    // does not mean that everything went out, and callers check Pending.
    if (written == 0) break;
    c->Position += written;
    c->Pending -= static_cast<int32_t>(written);
    // Progress counts as activity, so a slow download is not cut off by the idle timeout while
    // bytes still move.
    c->LastActivity = s->Now;
  }
  return 1;
}

static void DumpLines(const char *direction, const void *socket, const char *text) {
  Core_Print("-------------- [0x%p] Header %s Begin --\n", socket, direction);
  // As large as the connection buffer that the dumped text comes from, so a single long line fits.
  char line[kWebServerBufferSize];
  while (*text) {
    int n = 0;
    while (text[n] != 0 && text[n] != '\r' && text[n] != '\n') {
      line[n] = text[n];
      n++;
    }
    line[n] = 0;
    if (n > 0) Core_Print("%s\n", line);
    text += n;
    while (*text == '\r' || *text == '\n') text++;
  }
  Core_Print("-------------- [0x%p] Header %s End ----\n", socket, direction);
}

// Writes the response over the request in the same buffer. The parsed fields and headers live
// elsewhere and survive, but body bytes that came with the header must have been delivered before
// this.
static void BuildHeader(WebServerStruct *s, WebServerConnectionStruct *c) {
  char *out = reinterpret_cast<char *>(c->Buffer);
  int size = kWebServerBufferSize;
  if (c->Status == 0) {
    // No callback and no server answer gave a status, so the client is told 500.
    String_Format(out, size, "HTTP/1.1 %d Response code not set\r\n", 500);
  } else {
    String_Format(out, size, "HTTP/1.1 %d %s\r\n", c->Status, WebServer_ReasonPhrase(c->Status));
  }
  int used = String_Length(out);
  for (WebServerHeaderEntry *e = c->Headers; e != nullptr; e = e->Next) {
    // Only whole lines go out, with room kept for the blank line: a cut line, or a header
    // without its end, would make the client read the body as more header.
    int line = String_Length(e->Name) + String_Length(e->Value) + 4;
    // The 4 counted above is ": " plus CR LF, and the 2 here is the blank line; "Date: x" needs 4
    // + 1 + 4 = 9. Using >= also leaves a byte for the terminator. A header that does not fit is
    // passed over, and a shorter one after it can still go out.
    if (used + line + 2 >= size) {
      Core_Print("0x%p: Response header [%s] does not fit, left out\n", static_cast<void *>(c->Socket), e->Name);
      continue;
    }
    String_Format(out + used, size - used, "%s: %s\r\n", e->Name, e->Value);
    used += line;
  }
  String_AppendN(out, "\r\n", size);
  c->Position = c->Buffer;
  c->Pending = String_Length(out);
  if (s->HeaderDump) {
    DumpLines("Out", c->Socket, out);
  }
}

static int DeliverBody(WebServerStruct *s, WebServerConnectionStruct *c, const uint8_t *data, uint32_t count) {
  // Counts the bytes offered to the callback, while Drained counts those taken from the socket. A
  // result of 0, also when there is no callback, sends the request on to the handle phase, and the
  // finish phase then reads off the rest of the body.
  c->BodyReceived += count;
  if (s->Callbacks.RequestBody == nullptr) return 0;
  return s->Callbacks.RequestBody(s, c, s->Callbacks.RequestBodyContext, c->UserData, data, count);
}

// One phase of a connection; 0 when it failed, close set when it should be removed.
static int RunPhase(WebServerStruct *s, WebServerConnectionStruct *c, int *close) {
  // A phase either changes c->Phase, and ProcessConnection goes straight on with the next one, or
  // leaves it and waits for a later pass. The body phase is entered only for a POST whose body did
  // not arrive whole with the header.
  switch (c->Phase) {
    case kWebServerReadHeader: {
      // One byte is held back for the terminator written after the read.
      int room = static_cast<int>(c->Capacity) - c->Pending - 1;
      if (room <= 0) {
        Core_Print("0x%p: Request header does not fit in %d bytes\n", static_cast<void *>(c->Socket),
                   kWebServerBufferSize - 1);
        *close = 1;
        return 1;
      }
      uint32_t got = 0;
      if (!Socket_Read(c->Socket, c->Buffer + c->Pending, static_cast<uint32_t>(room), &got)) return 0;
      if (got == 0) return 1;
      c->LastActivity = s->Now;
      c->Pending += static_cast<int32_t>(got);
      c->Position = c->Buffer + c->Pending;
      c->Buffer[c->Pending] = 0;
      int received = c->Pending;
      // The header is not complete yet; the bytes stay in the buffer and the next read adds to
      // them.
      if (!WebServer_ParseRequest(s, c)) return 1;
      if (s->HeaderDump) {
        DumpLines("In", c->Socket, reinterpret_cast<const char *>(c->Buffer));
      }
      // Gets the address of UserData, so it can attach its own state; the later request and body
      // callbacks get the value.
      if (s->Callbacks.Header != nullptr) s->Callbacks.Header(s, c, s->Callbacks.HeaderContext, &c->UserData);
      // Body bytes that came with the header. With 500 bytes received, the body starting at 420
      // and a declared length of 200, this is 80, and the other 120 are still to be read. Bytes
      // past the declared length are not counted as body.
      uint64_t inBuffer = static_cast<uint64_t>(c->Buffer + received - c->BodyStart);
      if (inBuffer > c->RequestBodyLength) inBuffer = c->RequestBodyLength;
      c->Drained = inBuffer;
      c->Phase = kWebServerHandle;
      if (c->ContentLength > 0) {
        c->BodyReceived = 0;
        int more = 1;
        if (inBuffer > 0) more = DeliverBody(s, c, c->BodyStart, static_cast<uint32_t>(inBuffer));
        // Stays with the handle phase when the callback wants no more or the body is already
        // whole.
        if (more && c->BodyReceived < c->ContentLength) c->Phase = kWebServerReadBody;
      }
      return 1;
    }
    case kWebServerReadBody: {
      uint64_t left = c->ContentLength - c->BodyReceived;
      // Asks for no more than the body still lacks, so nothing that follows it on the connection
      // is read as body.
      uint32_t want = left < kWebServerBodyBufferSize ? static_cast<uint32_t>(left) : kWebServerBodyBufferSize;
      uint32_t got = 0;
      if (!Socket_Read(c->Socket, c->BodyBuffer, want, &got)) return 0;
      if (got == 0) return 1;
      c->LastActivity = s->Now;
      c->Drained += got;
      if (!DeliverBody(s, c, c->BodyBuffer, got) || c->BodyReceived >= c->ContentLength) c->Phase = kWebServerHandle;
      return 1;
    }
    case kWebServerHandle: {
      // The server's own answers carry no body: the body callback would send the content of the
      // path after all, and a refused host could read it.
      c->ServerAnswer = 1;
      // The host is checked before the request callback, which therefore does not run for a
      // refused host.
      if (!HostAllowed(s, c)) {
        Core_Print("0x%p: Refused request for another host\n", static_cast<void *>(c->Socket));
        WebServer_SetResponse(s, c, 403, 0);
      } else if (s->Callbacks.Request == nullptr ||
                 !s->Callbacks.Request(s, c, s->Callbacks.RequestContext, c->UserData)) {
        WebServer_SetResponse(s, c, 501, 0);
      } else {
        c->ServerAnswer = 0;
      }
      // The callback may have set a delay. The phase then stays as it is, so the request callback
      // runs again when the delay is over and has to cope with a second call.
      if (Time_GetSeconds() < c->SendNotBefore) return 1;
      if (c->Status == 0) {
        // No response was set: the list still holds the request's headers, which must not be
        // sent back (cookies, credentials, its length). The default headers go out instead.
        WebServer_SetResponse(s, c, 0, 0);
        c->ServerAnswer = 1;
      }
      BuildHeader(s, c);
      c->Phase = kWebServerSendHeader;
      return 1;
    }
    case kWebServerSendHeader:
      if (!SendPending(s, c)) return 0;
      // A HEAD request or an answer of the server's own ends after the header; the body callback
      // is not asked.
      if (c->Pending == 0) c->Phase = c->HeadOnly || c->ServerAnswer ? kWebServerFinish : kWebServerSendBody;
      return 1;
    case kWebServerSendBody: {
      // The buffer is refilled only when its last piece has gone out completely. As the phase
      // usually stays the same here, a connection sends at most one buffer per pass and a large
      // download does not hold up the others.
      if (c->Pending == 0) {
        c->Position = c->Buffer;
        uint32_t finished = 0;
        uint32_t produced = 0;
        if (s->Callbacks.Body == nullptr ||
            !s->Callbacks.Body(s, c, s->Callbacks.BodyContext, c->UserData, &finished, c->Buffer,
                               kWebServerBufferSize, &produced)) {
          *close = 1;
          return 1;
        }
        if (produced > kWebServerBufferSize) produced = kWebServerBufferSize;
        c->Pending = static_cast<int32_t>(produced);
        if (Time_GetSeconds() < c->SendNotBefore) return 1;
        // The last piece may still be pending; the finish phase sends what remains before it does
        // anything else.
        if (finished) c->Phase = kWebServerFinish;
      }
      return SendPending(s, c);
    }
    case kWebServerFinish: {
      if (!SendPending(s, c)) return 0;
      if (c->Pending > 0) return 1;
      // What the client declared but the server has not read. With 1000 declared and 80 drained,
      // 920 bytes are left.
      uint64_t unread = c->RequestBodyLength > c->Drained ? c->RequestBodyLength - c->Drained : 0;
      if (unread > 0 && c->Drained < kWebServerDrainLimit) {
        // Closing with unread bytes makes the system reset the connection, which can destroy the
        // response before the client has read it: the rest of the body is read and dropped first.
        c->Draining = 1;
        uint32_t got = 0;
        uint32_t want = unread < kWebServerBodyBufferSize ? static_cast<uint32_t>(unread) : kWebServerBodyBufferSize;
        if (!Socket_Read(c->Socket, c->BodyBuffer, want, &got)) {
          *close = 1;
          return 1;
        }
        if (got > 0) {
          // Counts towards kWebServerDrainLimit, so a client that announces a huge body is read
          // only up to about that amount and then closed.
          c->Drained += got;
          c->LastActivity = s->Now;
        } else if (s->Now - c->LastActivity > kDrainTimeout) {
          *close = 1;
        }
        return 1;
      }
      // With part of the body unread the connection cannot be reused: the leftover bytes would be
      // parsed as the next request.
      if (!c->KeepAlive || unread > 0) {
        *close = 1;
        return 1;
      }
      // Ends this request for the callback in the same way as a removal does, since
      // ResetConnection clears UserData next. On a kept connection the callback therefore runs
      // once per request and once more when the connection is removed.
      if (s->Callbacks.Close != nullptr) s->Callbacks.Close(s, c, s->Callbacks.CloseContext, &c->UserData);
      ResetConnection(s, c);
      return 1;
    }
    default:
      Core_Print("Unknown phase on connection (%d)\n", c->Phase);
      *close = 1;
      return 1;
  }
}

static int ProcessConnection(WebServerStruct *s, WebServerConnectionStruct *c, int *close) {
  *close = 0;
  if (s->Now < c->SendNotBefore) {
    // Waiting for a requested delay is not idleness; without this a long delay would run into the
    // timeout as soon as it ended.
    c->LastActivity = s->Now;
    return 1;
  }
  if (s->Now - c->LastActivity > s->IdleTimeout) {
    Core_Print("0x%p: Timeout on connection [%.1f]\n", static_cast<void *>(c->Socket), s->Now - c->LastActivity);
    *close = 1;
    return 1;
  }
  // Draining loops in phase 6 a bounded number of reads per pass.
  for (int steps = 0; steps < 64; steps++) {
    uint32_t before = c->Phase;
    uint64_t drained = c->Drained;
    if (!RunPhase(s, c, close)) return 0;
    if (*close) return 1;
    // Goes on while the phase changes or draining still brings in bytes. A short GET can thus pass
    // from reading its header to sending its body in a single pass.
    if (c->Phase == before && !(c->Draining && c->Drained != drained)) return 1;
  }
  return 1;
}

// ---- passes, listening and running ----------------------------------------------------------

static int Listen(WebServerStruct *s) {
  SocketStruct *socket = s->WantedListen.Socket;
  // Cleared first, so WebServer_GetListenPort does not report the old port while the server moves
  // or after a failure.
  s->BoundPort = 0;
  // The same socket object is closed and opened again, so the pointers in both listen settings
  // stay valid.
  if (Socket_IsOpen(socket)) Socket_Close(socket);
  if (!s->ActiveListen.On) {
    Core_Print("WebServer Listening (inbound) port disabled for connections\n");
    return 1;
  }
  IPv4Address address = s->ActiveListen.Address;
  if (address.Bytes[0] == 0) address = IPv4Address{{0, 0, 0, 2}};
  uint32_t port = s->ActiveListen.Port;
  if (!Socket_Open(socket, kSocketTCP)) return 0;
  Socket_SetBacklog(socket, kListenBacklog);
  if (!Socket_Bind(socket, &address, port)) {
    Core_Print("Unable to bind for listen (%d.%d.%d.%d:%d) [%s]\n", address.Bytes[0], address.Bytes[1],
               address.Bytes[2], address.Bytes[3], port, Socket_GetLastErrorText(socket));
    Socket_Close(socket);
    return 0;
  }
  if (!Socket_Listen(socket)) {
    Core_Print("Unable to listen on (%d.%d.%d.%d:%d)\n", address.Bytes[0], address.Bytes[1], address.Bytes[2],
               address.Bytes[3], port);
    Socket_Close(socket);
    return 0;
  }
  // A blocking listening socket could stop the pass inside an accept when a client has gone away
  // between the wait and the accept.
  if (!Socket_SetBlocking(socket, 0)) {
    Core_Print("Unable to set listening port to non-blocking\n");
    Socket_Close(socket);
    return 0;
  }
  IPv4Address bound;
  uint32_t boundPort = 0;
  // Asked from the socket and not taken from the settings, because with port 0 the system has
  // chosen the number.
  Socket_GetLocalAddress(socket, &bound, &boundPort);
  s->BoundPort = boundPort;
  if (s->ActiveListen.Address.Bytes[0] == 0) {
    Core_Print("WebServer Listening on all interfaces, port %d\n", boundPort);
  } else {
    Core_Print("WebServer Listening on %d.%d.%d.%d:%d\n", bound.Bytes[0], bound.Bytes[1], bound.Bytes[2],
               bound.Bytes[3], boundPort);
  }
  return 1;
}

static bool ConfigChanged(WebServerStruct *s) {
  return s->ActiveListen.On != s->WantedListen.On || !Socket_IPEqual(&s->ActiveListen.Address, &s->WantedListen.Address) ||
         s->ActiveListen.Port != s->WantedListen.Port || s->ActiveListen.Socket != s->WantedListen.Socket;
}

static void UpdateClock(WebServerStruct *s) {
  // Read once per pass; the timeouts, the activity times and the Date header of that pass use it.
  s->Now = Time_GetSeconds();
  s->CalendarTime = static_cast<int64_t>(std::time(nullptr));
  WebServer_FormatDate(s->CalendarTime, s->DateText, sizeof(s->DateText));
}

// One pass: apply changed listen settings, accept the waiting clients, run each connection as far
// as it gets, then call the timer. It does nothing while the server is stopped.
int WebServer_Process(WebServerStruct *server) {
  CORE_CHECK_HANDLE(server, kWebServerClassCheck);
  WebServerStruct *s = server;
  if (!s->Running) return 1;
  if (ConfigChanged(s)) {
    // Copied before the attempt, so a failed bind is not repeated on each pass but only after a
    // setting has changed again.
    s->ActiveListen = s->WantedListen;
    if (!Listen(s)) Core_Print("Unable to listen for inbound connections\n");
  }
  UpdateClock(s);
  if (Socket_IsOpen(s->WantedListen.Socket)) {
    int accepted = 0;
    for (;;) {
      SocketSet_Clear(s->ReadSet);
      SocketSet_Add(s->ReadSet, s->WantedListen.Socket);
      uint32_t ready = 0;
      if (!Socket_Wait(s->ReadSet, nullptr, nullptr, nullptr, 0, &ready) || ready == 0) break;
      // The count shows whether Accept really added a connection, as it returns no result.
      int before = s->ConnectionCount;
      Accept(s);
      accepted++;
      // A refused or failed accept leaves the queue as it was for this pass.
      if (s->ConnectionCount == before) break;
    }
    if (accepted > 1) Core_Print("Accept queue size of (%d)\n", accepted);
  }
  WebServerConnectionStruct *c = s->Connections;
  while (c != nullptr) {
    // Taken before the connection runs, because RemoveConnection frees it.
    WebServerConnectionStruct *next = c->Next;
    int close = 0;
    // A failed phase and a requested close end the same way: the connection is removed.
    if (!ProcessConnection(s, c, &close) || close) {
      Core_Print("0x%p: Close (%.1f)\n", static_cast<void *>(c->Socket), s->Now - c->LastActivity);
      RemoveConnection(s, c);
    }
    c = next;
  }
  if (s->Callbacks.Timer != nullptr && s->Now - s->LastTimerCall > s->TimerInterval) {
    // Set before the call, so the interval runs from the start of one timer call to the next. The
    // callback runs on the thread that serves the connections and holds them up while it works.
    s->LastTimerCall = s->Now;
    s->Callbacks.Timer(s, s->Callbacks.TimerContext);
  }
  return 1;
}

static uint32_t ServerThread(void *parameter) {
  WebServerStruct *s = static_cast<WebServerStruct *>(parameter);
  Core_Print("WebServer thread running\n");
  for (;;) {
    int signalled = 0;
    // The wait on the stop event both paces the loop between passes and ends it. A wait that fails
    // ends the thread too.
    if (!Event_Wait(s->StopEvent, &signalled, 1, CORE_SITE) || signalled) break;
    WebServer_Process(s);
  }
  return 0;
}

// Frees the connections, so it must run only when no pass can be active: WebServer_Run calls it
// after the thread has ended, or when there is none.
static void Shutdown(WebServerStruct *s) {
  if (s->Debug) Core_Print("WebServer shutting down\n");
  UpdateClock(s);
  s->StopTime = s->Now;
  s->BoundPort = 0;
  if (Socket_IsOpen(s->WantedListen.Socket)) Socket_Close(s->WantedListen.Socket);
  // RemoveConnection moves the head of the list on, so taking the head each time empties it, and
  // the close callback runs for each connection left.
  while (s->Connections != nullptr) {
    WebServerConnectionStruct *c = s->Connections;
    Core_Print("0x%p: Removing connection (phase %d, %d pending, idle %.1f)\n", static_cast<void *>(c->Socket),
               c->Phase, c->Pending, s->Now - c->LastActivity);
    RemoveConnection(s, c);
  }
  if (s->Debug) {
    char duration[80];
    Time_FormatDuration(s->StopTime - s->StartTime, 0, duration, sizeof(duration));
    Core_Print("WebServer ran for %s\n", duration);
  }
  s->Running = 0;
  Thread_CloseHandle(&s->Thread);
  // Without this reset the thread of a later start would see the old signal and end at once.
  Event_Set(s->StopEvent, 0);
}

// Starts or stops the server; asking for the state it is already in returns 1 and changes nothing.
// Without a thread, a stop must not come from inside a pass, since it removes the connections
// directly.
int WebServer_Run(WebServerStruct *server, uint32_t on) {
  CORE_CHECK_HANDLE(server, kWebServerClassCheck);
  WebServerStruct *s = server;
  if ((on != 0) == (s->Running != 0)) return 1;
  if (on) {
    if (s->Debug) Core_Print("WebServer starting up\n");
    Core_Print("%d active MIME types\n", s->MimeCount);
    // Emptying the active settings makes them differ from the wanted ones, so the first pass opens
    // the listening socket, also after a restart with the same address.
    memset(&s->ActiveListen, 0, sizeof(s->ActiveListen));
    UpdateClock(s);
    s->StartTime = s->Now;
    s->StopTime = 0;
    s->LastTimerCall = s->Now;
    // Set before the thread starts, as WebServer_Process does nothing while it is 0, and taken
    // back if the thread cannot be created.
    s->Running = 1;
    if (s->Threaded) {
      if (s->Debug) Core_Print("WebServer starting thread\n");
      if (!Thread_Create(&s->Thread, s, ServerThread)) {
        Core_Print("Unable to create Process thread (%d)\n", 0);
        s->Running = 0;
        return 0;
      }
    }
    return 1;
  }
  if (s->Debug) Core_Print("WebServer stopping\n");
  Event_Set(s->StopEvent, 1);
  if (s->Thread != 0) {
    if (!Thread_Wait(s->Thread, s->StopWaitMs)) {
      // Its pass still runs on the connections: removing them under it would free them twice.
      // The stop event stays set, so the thread ends once that pass returns; a later stop
      // finishes the job.
      Core_Print("WebServer thread did not stop within %d ms\n", s->StopWaitMs);
      // Running stays set here. That is what lets a later stop get past the early return above and
      // wait for the thread again.
      return 0;
    }
    Core_Print("WebServer thread shut down successful\n");
  }
  Shutdown(s);
  return 1;
}
