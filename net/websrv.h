// The embedded HTTP/1.1 server for local clients: one listening TCP port, non-blocking accepts,
// each request's header handed to the user's callbacks, the response header built here and the
// body produced piece by piece by the user's body callback. It runs on a thread of its own or one
// pass at a time from its owner's loop (WebServer_Process); nothing blocks. No chunked encoding
// and no ranges of its own. Bounded against hostile clients: at most kWebServerMaxConnections at
// once, header values holding CR or LF refused, HEAD answered without a body, an unread request
// body drained (up to kWebServerDrainLimit) before the close, and a server on a loopback address
// answers only requests whose Host names a loopback host.
#pragma once
#include <atomic>
#include <cstdint>

#include "net/sockets.h"

struct PoolStruct;
struct EventStruct;
struct WebServerStruct;
struct WebServerConnectionStruct;

constexpr int kWebServerBufferSize = 4096;
constexpr int kWebServerBodyBufferSize = 1024;
constexpr int kWebServerTokenSize = 80;
constexpr int kWebServerTextSize = 1024;
constexpr int kWebServerPathSize = 320;
constexpr int kWebServerMaxConnections = 64;
constexpr uint64_t kWebServerDrainLimit = 1024 * 1024;
constexpr int kWebServerBuiltInMimeTypes = 184;

typedef int (*WebServerHeaderFunction)(WebServerStruct *server, WebServerConnectionStruct *connection,
                                       echandle context, echandle *userData);
typedef int (*WebServerRequestBodyFunction)(WebServerStruct *server, WebServerConnectionStruct *connection,
                                            echandle context, echandle userData, const uint8_t *data, uint32_t count);
typedef int (*WebServerRequestFunction)(WebServerStruct *server, WebServerConnectionStruct *connection,
                                        echandle context, echandle userData);
// Writes at most size bytes, stores their number in produced and sets finished with the last.
typedef int (*WebServerBodyFunction)(WebServerStruct *server, WebServerConnectionStruct *connection,
                                     echandle context, echandle userData, uint32_t *finished, uint8_t *buffer,
                                     uint32_t size, uint32_t *produced);
typedef int (*WebServerCloseFunction)(WebServerStruct *server, WebServerConnectionStruct *connection,
                                      echandle context, echandle *userData);
typedef int (*WebServerTimerFunction)(WebServerStruct *server, echandle context);

struct WebServerCallbacks {
  echandle HeaderContext;
  WebServerHeaderFunction Header;
  echandle RequestBodyContext;
  WebServerRequestBodyFunction RequestBody;  // no operation sets it
  echandle RequestContext;
  WebServerRequestFunction Request;
  echandle BodyContext;
  WebServerBodyFunction Body;
  echandle CloseContext;
  WebServerCloseFunction Close;
  echandle TimerContext;
  WebServerTimerFunction Timer;
};

struct WebServerHeaderEntry {
  char Name[kWebServerTextSize];
  char Value[kWebServerTextSize];
  WebServerHeaderEntry *Next;
};

struct WebServerMimeEntry {
  uint32_t Key;
  char Extension[10];
  char Type[40];
  char Subtype[82];
  WebServerMimeEntry *Next;
};

enum WebServerPhase : uint32_t {
  kWebServerReadHeader = 1,
  kWebServerReadBody = 2,
  kWebServerHandle = 3,
  kWebServerSendHeader = 4,
  kWebServerSendBody = 5,
  kWebServerFinish = 6,
};

struct WebServerListen {
  uint32_t On;
  IPv4Address Address;
  uint32_t Port;
  SocketStruct *Socket;
};

struct WebServerConnectionStruct {
  uint8_t Buffer[kWebServerBufferSize];
  uint8_t BodyBuffer[kWebServerBodyBufferSize];
  char Method[kWebServerTokenSize];
  char Version[kWebServerTokenSize];
  int32_t Status;
  char URL[kWebServerTextSize];
  char Referer[kWebServerTextSize];
  char UserAgent[kWebServerTextSize];
  char Path[kWebServerPathSize];
  const char *Query;
  uint32_t Capacity;
  int32_t Pending;
  uint8_t *Position;
  uint8_t *BodyStart;
  uint64_t ContentLength;
  uint64_t BodyReceived;
  uint32_t Phase;
  echandle UserData;
  uint32_t KeepAlive;
  double LastActivity;
  double SendNotBefore;
  double Created;
  WebServerHeaderEntry *Headers;
  SocketStruct *Socket;
  WebServerConnectionStruct *Next;
  WebServerConnectionStruct *Previous;
  // Bookkeeping beyond the request facts.
  uint32_t HeadOnly;       // a HEAD request: the body is never sent
  uint32_t ServerAnswer;   // the server answered by itself (501, refused host, no response set): no body
  uint32_t Draining;       // the response is out; unread body bytes are being read and dropped
  uint64_t Drained;
  uint64_t RequestBodyLength;  // announced by the request, whatever its method
};

struct WebServerStruct {
  const char *ClassCheck;
  uint32_t Debug;
  uint32_t Running;
  uint32_t Threaded;
  uint32_t HeaderDump;
  uint32_t KeepAliveAllowed;
  echandle Thread;
  PoolStruct *HeaderPool;
  PoolStruct *MimePool;
  PoolStruct *ConnectionPool;
  EventStruct *StopEvent;
  char IndexFile[kWebServerPathSize];
  double Now;
  int64_t CalendarTime;
  char DateText[80];
  double LastTimerCall;
  double TimerInterval;
  int32_t MimeCount;
  WebServerMimeEntry *MimeTypes;
  WebServerConnectionStruct *Connections;
  std::atomic<int32_t> ConnectionCount;  // also read by the owner while the server's thread runs
  int32_t ConnectionPeak;
  WebServerCallbacks Callbacks;
  double StartTime;
  double StopTime;
  WebServerListen ActiveListen;
  WebServerListen WantedListen;
  int32_t IdleTimeout;
  SocketSetStruct *ReadSet;
  // The port listened on now, 0 while not listening: the owner reads it while the server's
  // thread opens and closes the socket.
  std::atomic<uint32_t> BoundPort;
  // How long a stop waits for the server's thread (300 s at creation).
  uint32_t StopWaitMs;
};

// ---- server ---------------------------------------------------------------------------------

int WebServer_Create(WebServerStruct **server);
// Stops the server first. When its thread does not end within the stop wait (a callback that
// does not return), nothing the thread can reach is freed: the server is left to the process exit.
int WebServer_Destroy(WebServerStruct **server);
// First byte 0 (or 0.0.0.2): every interface. Address and port take effect on the next pass.
int WebServer_SetAddress(WebServerStruct *server, const IPv4Address *address);
// 0 lets the system choose.
int WebServer_SetPort(WebServerStruct *server, uint32_t port);
// The port the server listens on now (0 while not listening).
int WebServer_GetListenPort(WebServerStruct *server, uint32_t *port);
int WebServer_SetIndexFile(WebServerStruct *server, const char *name);
int WebServer_SetThreaded(WebServerStruct *server, uint32_t on);
int WebServer_SetDebug(WebServerStruct *server, uint32_t on);
int WebServer_SetHeaderCallback(WebServerStruct *server, echandle context, WebServerHeaderFunction function);
int WebServer_SetRequestCallback(WebServerStruct *server, echandle context, WebServerRequestFunction function);
int WebServer_SetBodyCallback(WebServerStruct *server, echandle context, WebServerBodyFunction function);
int WebServer_SetCloseCallback(WebServerStruct *server, echandle context, WebServerCloseFunction function);
int WebServer_SetTimerCallback(WebServerStruct *server, echandle context, WebServerTimerFunction function);
// 0 when the server's thread cannot be started (the server stays stopped), or when a stop finds
// its thread still running after the stop wait (the server stays running; a later stop goes on).
int WebServer_Run(WebServerStruct *server, uint32_t on);
// One pass; nothing while the server is not running.
int WebServer_Process(WebServerStruct *server);

// ---- per connection (from callbacks) --------------------------------------------------------

int WebServer_GetURL(WebServerStruct *server, WebServerConnectionStruct *connection, const char **text);
int WebServer_GetPath(WebServerStruct *server, WebServerConnectionStruct *connection, const char **text);
int WebServer_GetQuery(WebServerStruct *server, WebServerConnectionStruct *connection, const char **text);
int WebServer_GetCreated(WebServerStruct *server, WebServerConnectionStruct *connection, double *seconds);
// 0 and an empty buffer when the header is absent.
int WebServer_GetHeader(WebServerStruct *server, WebServerConnectionStruct *connection, const char *name,
                        char *buffer, int size);
// Replaces the first header of that name or appends one; 0 (nothing stored) for a name or value
// holding CR or LF.
int WebServer_SetHeader(WebServerStruct *server, WebServerConnectionStruct *connection, const char *name,
                        const char *value);
// The status, the body length and the default response headers.
int WebServer_SetResponse(WebServerStruct *server, WebServerConnectionStruct *connection, int32_t status,
                          uint64_t length);
int WebServer_SetDelay(WebServerStruct *server, WebServerConnectionStruct *connection, uint32_t seconds);

// ---- helpers (also for tests) ---------------------------------------------------------------

// 1 when an entry was found; application/octet-stream stands otherwise.
int WebServer_GetMimeType(WebServerStruct *server, const char *path, const char **type, const char **subtype);
// A second extension with the same key is fatal.
int WebServer_AddMimeType(WebServerStruct *server, const char *extension, const char *type, const char *subtype);
const char *WebServer_ReasonPhrase(int32_t status);
// The HTTP date of a calendar time ("Sun, 06 Nov 1994 08:49:37 GMT").
int WebServer_FormatDate(int64_t calendarTime, char *text, int size);
// Returns every header entry of the connection to the pool.
int WebServer_ClearHeaders(WebServerStruct *server, WebServerConnectionStruct *connection);
// Parses the header in the connection's buffer; 0 while it is incomplete.
int WebServer_ParseRequest(WebServerStruct *server, WebServerConnectionStruct *connection);
