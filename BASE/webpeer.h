// Web-source connection: one HTTP connection to one web seed of a download. It reserves pieces
// through the download's picker, fetches them with ranged GETs of the torrent's files (a piece
// that spans two files takes two requests), gathers the body into a buffer of one piece and
// writes and verifies each piece as a peer's would be. A server that ignores ranges is read
// whole, file by file. Everything runs on the engine thread, driven by the web-source set.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct BitBaseStruct;
struct BitFieldStruct;
struct ContentStruct;
struct FileListMemberStruct;
struct FileListStruct;
struct ManagerStruct;
struct PieceStruct;
struct SliceListStruct;
struct SocketStruct;
struct TransportStruct;
struct WebBaseStruct;
struct WebGetStruct;

enum WebPeerState : uint8_t {
  kWebPeerInactive = 0,
  kWebPeerStartup = 1,
  kWebPeerContact = 2,
  kWebPeerGood = 3,
  kWebPeerShutdown = 4,
  kWebPeerFailure = 10,
  kWebPeerClose = 11,
};

enum WebPeerWholeWrite : uint32_t {
  kWebPeerBlockWrites = 0,   // block by block
  kWebPeerWholeWritten = 1,  // in one write, done
  kWebPeerWholeFailed = 2,   // in one write, which failed
};

constexpr int kWebPeerTextSize = 320;
constexpr int kWebPeerNameSize = 80;
constexpr int kWebPeerRequestUrlSize = 512;

struct WebPeerStruct {
  const char *ClassCheck;
  uint32_t LogEnabled;
  uint32_t OrderMode;
  // Totals are read by the client's threads while the engine thread counts.
  std::atomic<int64_t> BytesWritten;
  std::atomic<int64_t> BytesRead;
  int64_t Delivered;
  int64_t Requested;
  std::atomic<int64_t> BytesConfirmed;
  std::atomic<int64_t> BytesCorrupt;
  std::atomic<int64_t> BytesDiscarded;
  double Created;
  std::atomic<uint8_t> State;
  SocketStruct *Socket;  // the HTTP request's own
  int32_t Errors;
  int32_t RequestFailures;
  double RetryDelay;
  double LastAttempt;
  char Url[kWebPeerTextSize];
  char UrlParameters[kWebPeerTextSize];
  char Name[kWebPeerNameSize];
  char Status[kWebPeerTextSize];
  int32_t FirstPiece;
  SliceListStruct *Queue;
  int64_t RequestTotal;  // a run of pieces can pass 2 GiB
  FileListMemberStruct *CurrentFile;
  uint8_t *Buffer;
  int32_t Fill;
  int32_t Capacity;
  WebGetStruct *Request;
  ManagerStruct *Manager;
  BaseStruct *Base;
  BitBaseStruct *BitBase;
  ContentStruct *Content;
  FileListStruct *FileList;
  BitFieldStruct *Allowed;
  TransportStruct *Transport;
  uint32_t Stagger;
  uint32_t NextStarted;
  WebPeerStruct *RingNext;
  // The set this connection belongs to (it reaches the picker, redirects and companions there).
  WebBaseStruct *Set;
  // The request in flight: the range asked for (in the file) and the torrent offset of the
  // first body byte, so every byte that arrives is placed by its offset, not by arrival.
  int64_t AskedFirst;
  int64_t AskedLast;
  int64_t StreamStart;
  // The header check refused this answer; the server's status when it was not a success.
  uint32_t HeaderRefused;
  int32_t ServerStatus;
  // A whole-file read passed the piece it wants: the file is read again from its start.
  uint32_t StreamRestart;
  // Body bytes of this request that went into the piece buffer: 0 means it brought nothing.
  int64_t Placed;
  // How the piece being delivered goes to the content (WebPeerWholeWrite), and whether a write
  // of it failed.
  uint32_t WholeWrite;
  uint32_t WriteFailed;
  // In Failure only because every piece left was held elsewhere; Woken once some came back.
  uint32_t Starved;
  uint32_t Woken;
};

int WebPeer_Open(WebPeerStruct **connection);
// Leaves the stagger ring, frees everything the connection owns and clears the handle.
int WebPeer_Close(WebPeerStruct **connection);
int WebPeer_IsValid(const void *pointer);
// Once ("Parent handle already set\n"); the connection's set must be known before (WebBase_CreatePeer).
int WebPeer_SetParent(WebPeerStruct *connection, BaseStruct *base);
int WebPeer_SetUrl(WebPeerStruct *connection, const char *url);
int WebPeer_GetUrl(WebPeerStruct *connection, char *buffer, int size);
int WebPeer_SetName(WebPeerStruct *connection, const char *name);
int WebPeer_SetUrlParameters(WebPeerStruct *connection, const char *parameters);
int WebPeer_SetOrderMode(WebPeerStruct *connection, uint32_t mode);
int WebPeer_SetLogEnabled(WebPeerStruct *connection, uint32_t on);
int WebPeer_GetState(WebPeerStruct *connection, uint32_t *state);
// The name of the connection's state ("Unknown" for a value outside the table).
int WebPeer_GetStateName(WebPeerStruct *connection, char *buffer, int size);
const char *WebPeer_StateName(uint32_t state);
int WebPeer_GetQueue(WebPeerStruct *connection, SliceListStruct **queue);
int WebPeer_GetTransport(WebPeerStruct *connection, TransportStruct **transport);
int WebPeer_GetTotals(WebPeerStruct *connection, int64_t *read, int64_t *written, int64_t *confirmed,
                      int64_t *corrupt, int64_t *discarded);
// A change is logged; Close inside a stagger ring releases the connection from its set.
int WebPeer_SetState(WebPeerStruct *connection, uint32_t state);
// The tick: the handlers of the states, as long as each moves the connection on.
int WebPeer_Process(WebPeerStruct *connection);
// Only below Failure: closes the HTTP connection, logs the summary, Failure (failure 1) or Close.
int WebPeer_Shutdown(WebPeerStruct *connection, const char *reason, int failure);
// A second connection to the same source, linked after this one in its stagger ring.
int WebPeer_AddCompanion(WebPeerStruct *connection);

int WebPeer_LogUnchecked(WebPeerStruct *connection, const char *format, ...);
template <typename... Args>
inline int WebPeer_Log(WebPeerStruct *connection, FormatOf<Args...> format, Args... args) {
  return WebPeer_LogUnchecked(connection, format.Text, orvo_format::Pass(args)...);
}

// ---- inside the connection (webpeer.cpp and webpeer_http.cpp) -------------------------------

// The HTTP client's callbacks.
int WebPeer_OnProgress(WebGetStruct *request, echandle context);
int WebPeer_OnRedirect(WebGetStruct *request, echandle context, const char *url);
int WebPeer_OnHeaders(WebGetStruct *request, echandle context);
int WebPeer_OnData(WebGetStruct *request, echandle context, const uint8_t *data, uint32_t length,
                   uint32_t *complete);
// 1 with the next pieces queued (or the queue's first piece); 0 when nothing could be reserved.
int WebPeer_ReservePieces(WebPeerStruct *connection);
// The pieces this connection may reserve next, by the file it reads.
int WebPeer_UpdateReservedBits(WebPeerStruct *connection);
int WebPeer_VerifyPiece(WebPeerStruct *connection, int32_t piece);
// Hands the queued blocks back to the picker's partial list; the set's sources that wait only
// for pieces to fetch then try again at once.
int WebPeer_ReturnSlices(WebPeerStruct *connection);
// 1 when every piece of the torrent is verified.
int WebPeer_HasEveryPiece(WebPeerStruct *connection);
