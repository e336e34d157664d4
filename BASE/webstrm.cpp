// Local streaming server. Every callback runs on the thread that processes the manager's HTTP
// server. A located download stays referenced while its connection lives, so it cannot be freed
// under a request. Bytes are sent only from pieces the download has; a part whose pieces are
// missing produces nothing and the server asks again.
#include "BASE/webstrm.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/manager.h"
#include "net/cgi.h"
#include "net/websrv.h"
#include "runtime/pool.h"
#include "runtime/str.h"

// WebStream_Open stores this pointer in ClassCheck and WebStream_Close clears it. The functions
// and callbacks that use a stream check the handle against it first, which matters because the
// callbacks get the stream as a bare integer context.
static const char kWebStreamTag[] = "webstrm.c";
constexpr int kWebStreamChunkMembers = 25;
constexpr int32_t kWebStreamDefaultWait = 30;
// OnWrite sends these bytes ahead of the file data when a request starts past byte 0, and
// OnRequest adds their size to the announced length. The two must stay in step.
static const uint8_t kFlvHeader[kWebStreamFlvHeaderSize] = {0x46, 0x4C, 0x56, 0x01, 0x01, 0x00, 0x00,
                                                            0x00, 0x09, 0x00, 0x00, 0x00, 0x09};

static int OnOpen(WebServerStruct *server, WebServerConnectionStruct *connection, echandle context,
                  echandle *userData);
static int OnRequest(WebServerStruct *server, WebServerConnectionStruct *connection, echandle context,
                     echandle userData);
static int OnWrite(WebServerStruct *server, WebServerConnectionStruct *connection, echandle context,
                   echandle userData, uint32_t *finished, uint8_t *buffer, uint32_t size, uint32_t *produced);
static int OnClose(WebServerStruct *server, WebServerConnectionStruct *connection, echandle context,
                   echandle *userData);
static int OnIdle(WebServerStruct *server, echandle context);

// The new stream serves nothing until WebStream_SetParent ties it to a manager and registers the
// callbacks.
int WebStream_Open(WebStreamStruct **stream) {
  CORE_CHECK_POINTER(stream);
  WebStreamStruct *created = MEMORY_NEW(WebStreamStruct);
  created->ClassCheck = kWebStreamTag;
  created->WaitTime = kWebStreamDefaultWait;
  Pool_Create(&created->ConnectionPool, CORE_SITE);
  Pool_SetMemberSize(created->ConnectionPool, sizeof(WebStreamConnectionStruct));
  Pool_SetChunkMembers(created->ConnectionPool, kWebStreamChunkMembers);
  *stream = created;
  return 1;
}

// Can be done once per stream. The manager is stored before its server is looked up, so a manager
// without an HTTP server also uses up the one call, and still returns 1.
int WebStream_SetParent(WebStreamStruct *stream, ManagerStruct *manager) {
  CORE_CHECK_HANDLE(stream, kWebStreamTag);
  CORE_CHECK_POINTER(manager);
  if (stream->Manager != nullptr) CORE_FAIL("Parent handle already set\n");
  stream->Manager = manager;
  Manager_GetWebServer(manager, &stream->Server);
  if (stream->Server == nullptr) {
    Core_Print("Stream: the manager has no HTTP server; nothing registered\n");
    return 1;
  }
  // The server gets the stream's address as the context of each callback, so the stream must
  // outlive any callback that can still arrive.
  WebServer_SetHeaderCallback(stream->Server, reinterpret_cast<echandle>(stream), OnOpen);
  WebServer_SetRequestCallback(stream->Server, reinterpret_cast<echandle>(stream), OnRequest);
  WebServer_SetBodyCallback(stream->Server, reinterpret_cast<echandle>(stream), OnWrite);
  WebServer_SetCloseCallback(stream->Server, reinterpret_cast<echandle>(stream), OnClose);
  WebServer_SetTimerCallback(stream->Server, reinterpret_cast<echandle>(stream), OnIdle);
  return 1;
}

// OnRequest reads this value at each attempt and measures it from the creation of the connection,
// so a change also reaches connections that are already waiting. A negative value refuses an
// unknown path at the first attempt.
int WebStream_SetTimeout(WebStreamStruct *stream, int32_t seconds) {
  CORE_CHECK_HANDLE(stream, kWebStreamTag);
  stream->WaitTime = seconds;
  return 1;
}

// The per-connection states live in this pool and OnClose frees them into it, so the connections
// have to be closed before the stream is.
int WebStream_Close(WebStreamStruct **stream) {
  CORE_CHECK_POINTER(stream);
  WebStreamStruct *doomed = *stream;
  CORE_CHECK_HANDLE(doomed, kWebStreamTag);
  Pool_Destroy(&doomed->ConnectionPool);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *stream = nullptr;
  return 1;
}

static int OnOpen(WebServerStruct *server, WebServerConnectionStruct *connection, echandle context,
                  echandle *userData) {
  auto *stream = reinterpret_cast<WebStreamStruct *>(context);
  CORE_CHECK_HANDLE(stream, kWebStreamTag);
  // A connection that already has a state keeps it; a second one would overwrite the handle and
  // lose the first along with its held download.
  if (*userData != 0) return 1;
  // Pool memory may have served an earlier connection, so the state is reset at once: OnRequest
  // takes a null Member as "not located yet", and OnWrite takes a non-empty Message as a refusal.
  auto *state = static_cast<WebStreamConnectionStruct *>(
      Pool_Alloc(stream->ConnectionPool, sizeof(WebStreamConnectionStruct), CORE_SITE));
  *state = WebStreamConnectionStruct{};
  const char *path = "";
  WebServer_GetPath(server, connection, &path);
  // One leading slash is dropped before decoding, so "/dir/a.flv" is looked up as "dir/a.flv",
  // while a slash that arrives percent-encoded stays in the name.
  if (path[0] == '/') path++;
  Cgi_URLDecode(path, state->Path, kWebStreamTextSize, 0);
  *userData = reinterpret_cast<echandle>(state);
  return 1;
}

// The first file of the manager's downloads whose metainfo name equals the path (ASCII case
// ignored); its download stays referenced in the state.
static int LocateMember(WebStreamStruct *stream, WebStreamConnectionStruct *state) {
  // A match returns from inside the loop, before Manager_NextMember can move the walk on; OnClose
  // later gives the held member back.
  ManagerMemberStruct *member = nullptr;
  Manager_FirstMember(stream->Manager, &member);
  while (member != nullptr) {
    BaseStruct *base = nullptr;
    ContentStruct *content = nullptr;
    FileListStruct *list = nullptr;
    // A download that has no content or file list to offer is passed over, not treated as an
    // error. OnRequest repeats the whole walk while it waits, so such a download can still be
    // found later.
    if (Manager_GetMemberBase(stream->Manager, member, &base) && base != nullptr &&
        Base_GetContent(base, &content) && Content_GetFileList(content, &list)) {
      FileListMemberStruct *file = nullptr;
      FileList_GetFirstMember(list, &file);
      for (; file != nullptr; FileList_GetNextMember(list, file, &file)) {
        char name[kWebStreamTextSize] = {0};
        FileList_GetMemberOriginalName(list, file, name, sizeof(name));
        if (name[0] == 0) FileList_GetMemberName(list, file, name, sizeof(name));
        if (!String_EqualNoCase(name, state->Path)) continue;
        int64_t size = 0;
        int64_t offset = 0;
        int32_t pieceLength = 0;
        FileList_GetMemberSize(list, file, &size);
        FileList_GetMemberOffset(list, file, &offset);
        Content_GetPieceLength(content, &pieceLength);
        // These values become unsigned and PieceLength is a divisor in OnWrite: a negative offset
        // would turn into a huge position, and a zero length would divide by zero.
        if (size < 0 || offset < 0 || pieceLength <= 0) continue;
        state->FileSize = static_cast<uint64_t>(size);
        state->FileOffset = static_cast<uint64_t>(offset);
        state->PieceLength = pieceLength;
        state->Member = member;  // the reference taken by the walk stays held
        state->Base = base;
        state->Content = content;
        state->FileList = list;
        state->File = file;
        return 1;
      }
    }
    Manager_NextMember(stream->Manager, member, &member);
  }
  return 0;
}

// The stored message is also the flag that makes OnWrite send it as the whole body, before it
// touches Content or File, which are unset when nothing was located. The length is taken from the
// stored copy, so it stays right if the text was cut to fit.
static void Refuse(WebServerStruct *server, WebServerConnectionStruct *connection, WebStreamConnectionStruct *state,
                   int32_t status, const char *message) {
  String_CopyN(state->Message, message, kWebStreamTextSize);
  WebServer_SetResponse(server, connection, status, strlen(state->Message));
  WebServer_SetHeader(server, connection, "Content-Type", "text/plain");
}

static int OnRequest(WebServerStruct *server, WebServerConnectionStruct *connection, echandle context,
                     echandle userData) {
  auto *stream = reinterpret_cast<WebStreamStruct *>(context);
  CORE_CHECK_HANDLE(stream, kWebStreamTag);
  auto *state = reinterpret_cast<WebStreamConnectionStruct *>(userData);
  if (state == nullptr) return 0;
  // A request that was delayed comes through here again; once a member is held, the search is
  // skipped and no second reference is taken.
  if (state->Member == nullptr && !LocateMember(stream, state)) {
    double created = 0;
    WebServer_GetCreated(server, connection, &created);
    // With a wait of 30, a path still unknown after 12 seconds is delayed and tried again, and one
    // still unknown after 31 seconds gets the 404. This gives a download time to appear after the
    // player has already asked.
    if (Time_GetSeconds() - created <= stream->WaitTime) {
      WebServer_SetDelay(server, connection, 1);
      return 1;
    }
    Refuse(server, connection, state, 404, "Unable to find requested content.\n");
    return 1;
  }
  Core_Print("Member located successfully [%I64dk]\n", static_cast<int64_t>(state->FileSize / 1024));
  uint64_t length = state->FileSize;
  // Set afresh for each located request, so that a start or bitfield field from an earlier pass
  // does not carry over.
  state->FlvPending = 0;
  state->BitFieldRequest = 0;
  state->Start = 0;
  state->Position = 0;
  const char *query = "";
  WebServer_GetQuery(server, connection, &query);
  if (query == nullptr) query = "";
  Core_Print("Query [%s]\n", query);
  char field[kWebStreamTextSize];
  uint32_t consumed = 0;
  while (Cgi_NextField(field, sizeof(field), '&', query, &consumed)) {
    query += consumed;
    char name[kCgiNameSize] = {0};
    char value[kWebStreamTextSize] = {0};
    if (!Cgi_SplitPairTrim(name, value, sizeof(value), '=', field)) {
      Refuse(server, connection, state, 400, "Bad query string.\n");
      return 1;
    }
    // Decoding comes after the split, so an encoded '&' or '=' inside a value cannot break the
    // field apart.
    Cgi_URLDecode(value, value, sizeof(value), 0);
    if (String_EqualNoCase(name, "start")) {
      char *end = nullptr;
      // Text without digits leaves end at value and is refused, while text after the digits is
      // ignored. A number too large for the type is clamped to its maximum and then fails the size
      // test.
      long long start = strtoll(value, &end, 10);
      // A start must leave room for the header's part: at least 13 bytes of the file behind it.
      if (end == value || start < 0 ||
          static_cast<uint64_t>(start) + kWebStreamFlvHeaderSize > state->FileSize) {
        Core_Print("Stream: start [%s] outside the file (%I64d bytes)\n", value,
                   static_cast<int64_t>(state->FileSize));
        Refuse(server, connection, state, 416, "Bad query string.\n");
        return 1;
      }
      state->Start = start;
      // For a file of 1000 bytes, start=400 announces 600 + 13 = 613 bytes, and start=0 announces
      // the plain 1000, because OnWrite adds the header only for a start above 0.
      length = state->FileSize - static_cast<uint64_t>(start) + (start > 0 ? kWebStreamFlvHeaderSize : 0);
      state->Position = static_cast<uint64_t>(start);
      state->FlvPending = 1;
    } else if (String_EqualNoCase(name, "bitfield")) {
      state->BitFieldRequest = 1;
    } else {
      Core_Print("Unknown query [%s][%s]\n", name, value);
    }
  }
  // A bitfield request wins over a start in the same query. Its text is built in OnWrite, so no
  // Content-Length header is set here.
  if (state->BitFieldRequest) {
    WebServer_SetResponse(server, connection, 200, 0);
    WebServer_SetHeader(server, connection, "Content-Type", "application/octet-stream");
    return 1;
  }
  WebServer_SetResponse(server, connection, 200, length);
  const char *at = nullptr;
  WebServer_SetHeader(server, connection, "Content-Type",
                      String_FindLastNoCase(state->Path, ".flv", &at) ? "video/x-flv" : "application/octet-stream");
  char text[32];
  String_Format(text, sizeof(text), "%I64d", static_cast<int64_t>(length));
  WebServer_SetHeader(server, connection, "Content-Length", text);
  return 1;
}

// The body comes from one of three sources, tested in this order: a refusal message, the bitfield
// text, the file. Leaving both produced and finished at 0 with a return of 1 means "nothing yet,
// ask again".
static int OnWrite(WebServerStruct *server, WebServerConnectionStruct *connection, echandle context,
                   echandle userData, uint32_t *finished, uint8_t *buffer, uint32_t size, uint32_t *produced) {
  (void)server;
  (void)connection;
  auto *stream = reinterpret_cast<WebStreamStruct *>(context);
  CORE_CHECK_HANDLE(stream, kWebStreamTag);
  *produced = 0;
  *finished = 0;
  auto *state = reinterpret_cast<WebStreamConnectionStruct *>(userData);
  if (state == nullptr) {
    *finished = 1;
    return 0;
  }
  if (state->Message[0] != 0) {
    uint32_t length = static_cast<uint32_t>(strlen(state->Message));
    if (length > size) length = size;
    memcpy(buffer, state->Message, length);
    *produced = length;
    *finished = 1;
    return 1;
  }
  if (state->BitFieldRequest) {
    int32_t pieces = 0;
    Content_GetPieceCount(state->Content, &pieces);
    // Rounded up to whole bytes: 17 pieces need (17 + 7) / 8 = 3.
    int bytes = (pieces + 7) / 8;
    uint8_t have[kWebStreamBitFieldBytes] = {0};
    // The copy takes the full bitfield, however long, and only the part that fits the fixed array
    // is shown. BitFieldBits still reports the full piece count, so a reader must not infer it
    // from the number of digits.
    std::vector<uint8_t> all(static_cast<size_t>(bytes > 0 ? bytes : 1), 0);
    if (bytes > 0) Content_CopyHaveBytes(state->Content, all.data(), bytes);
    int shown = bytes < kWebStreamBitFieldBytes ? bytes : kWebStreamBitFieldBytes;
    memcpy(have, all.data(), static_cast<size_t>(shown));
    // Two hex digits for each byte shown, while the 64 covers the labels, the piece count and the
    // quotes.
    char text[64 + 2 * kWebStreamBitFieldBytes];
    int length = String_Format(text, sizeof(text), "BitFieldBits=%d,BitField=\"", pieces);
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < shown; i++) {
      // The high half goes first, so a byte 0xA5 reads "A5". The text gets no terminator after
      // this, so only length says where it ends.
      text[length++] = kHex[have[i] >> 4];
      text[length++] = kHex[have[i] & 15];
    }
    text[length++] = '"';
    if (static_cast<uint32_t>(length) > size) length = static_cast<int>(size);
    memcpy(buffer, text, static_cast<size_t>(length));
    *produced = static_cast<uint32_t>(length);
    *finished = 1;
    return 1;
  }
  // This cannot wrap below zero: OnRequest keeps Position inside the file, and each read is at
  // most what is left.
  uint64_t left = state->FileSize - state->Position;
  uint64_t part = left < size ? left : size;
  if (part == 0) {
    *finished = 1;
    return 1;
  }
  // Pieces are counted over the whole torrent, so the file's own offset is added first. With
  // FileOffset 1000, Position 24, a part of 1024 and pieces of 512, first is 1024 / 512 = 2 and
  // last is 2047 / 512 = 3. Without the - 1, a part that ends on a piece border would also wait
  // for piece 4.
  uint64_t first = (state->FileOffset + state->Position) / static_cast<uint64_t>(state->PieceLength);
  uint64_t last = (state->FileOffset + state->Position + part - 1) / static_cast<uint64_t>(state->PieceLength);
  for (uint64_t piece = first; piece <= last; piece++) {
    // The picker is asked for missing pieces once the swarm side exists; until then we wait.
    if (!Content_HasPiece(state->Content, static_cast<int32_t>(piece))) return 1;
  }
  uint32_t header = 0;
  if (state->FlvPending && state->Start > 0) {
    if (part < kWebStreamFlvHeaderSize) part = kWebStreamFlvHeaderSize;
    memcpy(buffer, kFlvHeader, kWebStreamFlvHeaderSize);
    header = kWebStreamFlvHeaderSize;
  }
  // The header takes its room from the part, and only file bytes move Position. With start=400 of
  // 1000 and a buffer of 256, the first part is 13 + 243 bytes and Position becomes 643; parts of
  // 256 and 101 follow, which adds up to the announced 613.
  uint64_t read = part - header;
  if (read > 0 && !FileList_ReadMember(state->FileList, state->File, buffer + header, state->Position, read)) {
    Core_Print("Stream: unable to read [%s] at %I64d\n", state->Path, static_cast<int64_t>(state->Position));
    *finished = 1;
    return 0;
  }
  // Cleared only once the part is complete, so the header goes out with the first part and not
  // again.
  state->FlvPending = 0;
  state->Position += read;
  *produced = static_cast<uint32_t>(part);
  // The test is on Position, not on the part sent: with start=987 of 1000, a first part of 13
  // bytes can be all header, and the last 13 file bytes follow in another call.
  if (state->Position >= state->FileSize) *finished = 1;
  Core_Print("Write [%d] %d:[%I64d left:piece %d]\n", static_cast<int32_t>(part), static_cast<int32_t>(*finished),
             static_cast<int64_t>(state->FileSize - state->Position), static_cast<int32_t>(first));
  return 1;
}

static int OnClose(WebServerStruct *server, WebServerConnectionStruct *connection, echandle context,
                   echandle *userData) {
  (void)server;
  (void)connection;
  auto *stream = reinterpret_cast<WebStreamStruct *>(context);
  CORE_CHECK_HANDLE(stream, kWebStreamTag);
  auto *state = reinterpret_cast<WebStreamConnectionStruct *>(*userData);
  if (state == nullptr) return 1;
  Core_Print("Cleanup of connection\n");
  // The download is released before the state that holds its handle is freed. Member is still null
  // here when the path was never located.
  if (state->Member != nullptr) Manager_ReleaseMember(stream->Manager, &state->Member);
  Pool_Free(stream->ConnectionPool, &state, sizeof(WebStreamConnectionStruct), CORE_SITE);
  *userData = 0;
  return 1;
}

// Registered but does no work: a waiting request is retried through its delay, and a waiting body
// by OnWrite being called again.
static int OnIdle(WebServerStruct *server, echandle context) {
  (void)server;
  (void)context;
  return 1;
}
