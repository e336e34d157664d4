// The HTTP client's response side: header lookup and parsing (status, length, connection,
// cookies), the header and body phases with redirects, chunked decoding and the hand-over of
// body bytes to the content callback.
#include "net/webget.h"

#include <cstring>

#include "net/cgi.h"
#include "net/url.h"
#include "runtime/fastsrch.h"

namespace {

// Longest header name that WebGet_GetResponseHeader looks up. Its key buffer adds two bytes, for
// the colon and the terminator: 69 + 2 = 71.
constexpr int kHeaderNameLimit = 69;
constexpr int kLocationSize = 512;
// Counted from the end of the previous chunk's data, with both line ends included. The first size
// line may thus have 12 - 2 = 10 characters; later ones have 12 - 4 = 8, because the line end that
// closes the previous chunk counts too.
constexpr int kMaxChunkLine = 12;

}  // namespace

// ---- response header lookup -----------------------------------------------------------------

namespace {

// Finds "name" at the start of a header line. 1 with the value (possibly empty) cut to size - 1.
int LookupHeader(const char *header, uint32_t length, const char *name, char *value, int size, const char **line) {
  // Cleared before the search, so a caller that ignores the result of a miss reads an empty text
  // and not leftover stack bytes.
  if (size > 0) value[0] = 0;
  if (line) *line = nullptr;
  FastSearchStruct search;
  if (!FastSearch_Init(&search, name, 0)) return 0;
  const uint8_t *start = reinterpret_cast<const uint8_t *>(header);
  const uint8_t *end = start + length;
  const uint8_t *from = start;
  const uint8_t *at = nullptr;
  while (from < end && FastSearch_Find(&search, from, end, &at)) {
    // A match counts only at the start of the buffer or right after a control character such as
    // LF. Searching for "Length:" in "Content-Length: 5" finds the text but rejects it, since a
    // '-' stands before it.
    if (at == start || at[-1] < 32) {
      const uint8_t *p = at + search.Length;
      while (p < end && *p == ' ') p++;
      int n = 0;
      // The value ends at the first control character, so at the CR or LF, at a byte above 127, or
      // when size - 1 characters are stored. With size 0 nothing is written at all.
      while (p + n < end && p[n] >= 32 && p[n] <= 127 && n < size - 1) {
        value[n] = static_cast<char>(p[n]);
        n++;
      }
      if (size > 0) value[n] = 0;
      if (line) *line = reinterpret_cast<const char *>(at);
      return 1;
    }
    // The search resumes one byte after a rejected match, so a real header later in the buffer is
    // still found.
    from = at + 1;
  }
  return 0;
}

}  // namespace

int WebGetResponse_FindHeader(WebGetStruct *w, const char *name, char *value, int size) {
  return LookupHeader(w->HeaderBuffer, w->HeaderLength, name, value, size, nullptr);
}

namespace {

// Reads a decimal Content-Length; 0 for anything but a run of digits that fits 63 bits.
int ParseLength(const char *text, uint64_t *value) {
  *value = 0;
  int n = 0;
  while (text[n] >= '0' && text[n] <= '9') {
    // At most 18 digits are taken. The largest result, 999999999999999999, stays below 2^63, so
    // neither the multiplication nor a later cast to int64_t can overflow.
    if (n >= 18) return 0;
    *value = *value * 10 + static_cast<uint64_t>(text[n] - '0');
    n++;
  }
  while (text[n] == ' ') n++;
  // Empty text fails because n is still 0, and so does text after the digits: "1024 " gives 1024,
  // while "12,5" is refused. A refused text can leave part of the number in *value, so the result
  // must be checked first.
  return n > 0 && text[n] == 0;
}

}  // namespace

// Appends the colon before the lookup, so that "Content" does not match "Content-Length:". A
// header that is present but empty gives 0, the same as a missing one.
int WebGet_GetResponseHeader(WebGetStruct *webget, const char *name, char *value, int size) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(value);
  char key[kHeaderNameLimit + 2];
  String_CopyN(key, name, kHeaderNameLimit + 1);
  String_AppendN(key, ":", sizeof(key));
  if (!WebGetResponse_FindHeader(webget, key, value, size)) return 0;
  return value[0] != 0 ? 1 : 0;
}

// Works on two kinds of input. A foreign block is searched for its blank line and copied into
// HeaderBuffer; when block is HeaderBuffer itself, as in the call from WebGetResponse_PhaseHeader,
// the text and HeaderLength are already in place and the copy is skipped. Returns 0 when there is
// no complete header or the content length cannot be read.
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
    // The terminator is copied along with the text: for "A: 1" followed by CR LF CR LF, end is 4
    // and copy is 8. The test below adds one byte for the closing zero.
    int64_t copy = end + terminator;
    if (copy + 1 > w->HeaderCapacity) {
      // Rounds up to a multiple of kWebGetBufferSize that exceeds copy + 10. The old buffer can be
      // freed before the new one is taken, because its text is about to be replaced.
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
  // Runs before the status is looked at, so cookies that arrive with a redirect are stored as
  // well.
  if (w->Cookies) WebGetCookie_StoreAll(w);

  char value[kWebGetNameSize];
  // The same object parses the header of each response in a redirect chain. Without this reset a
  // response that has no length would inherit the one before it.
  w->ContentLengthKnown = 0;
  w->ContentLength = 0;
  if (WebGetResponse_FindHeader(w, "Content-Length:", value, sizeof(value))) {
    if (!ParseLength(value, &w->ContentLength)) {
      Core_Print("Invalid content length [%s] for '%s'\n", value, w->WorkingURL);
      return 0;
    }
    w->ContentLengthKnown = 1;
  }
  w->Chunked = WebGetResponse_FindHeader(w, "Transfer-Encoding:", value, sizeof(value)) && String_EqualNoCase(value, "chunked");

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
    // Taken from w->URL at the offset found in the copy, so the query is still attached here and
    // goes after decoding. For "/a/b%2Fc.mp3?x=1" raw is "b%2Fc.mp3?x=1", which decodes to
    // "b/c.mp3?x=1"; the two cuts below then leave "b".
    String_CopyN(raw, w->URL + (tail - path), sizeof(raw));
    Cgi_URLDecode(raw, name, sizeof(name), 0);
    int cut = Url_FindChar(name, '?');
    if (cut >= 0) name[cut] = 0;
    cut = Url_FindChar(name, '/');
    if (cut >= 0) name[cut] = 0;
  }
  char disposition[kWebGetNameSize];
  if (WebGetResponse_FindHeader(w, "Content-Disposition:", disposition, sizeof(disposition))) {
    const char *at = nullptr;
    if (String_FindNoCase(disposition, "filename=", &at)) {
      // Skips the 9 characters of "filename=". From here quotes only switch the quoted state and
      // are not copied, and a ';' or a space ends the name outside quotes only: filename="a
      // b.mp3"; size=1 gives a b.mp3. The result replaces the name taken from the URL.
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
  // base ends up behind the last slash or backslash, so "..\x/y.mp3" leaves "y.mp3". A name that
  // ends in a separator becomes empty, as do "." and ".." below.
  for (const char *p = name; *p != 0; p++) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  if (String_Equal(base, ".") || String_Equal(base, "..")) base = "";
  String_CopyN(w->FileName, base, sizeof(w->FileName));

  w->AcceptRanges = 0;
  if (WebGetResponse_FindHeader(w, "Accept-Ranges:", value, sizeof(value))) {
    const char *at = nullptr;
    w->AcceptRanges = String_FindNoCase(value, "bytes", &at) ? 1 : 0;
  }

  const char *status = nullptr;
  if (String_FindNoCase(w->HeaderBuffer, "HTTP/", &status)) {
    // In "HTTP/1.1 200 OK" the version starts 5 characters after the "H" and the code 9 characters
    // after it. When no "HTTP/" is found, Status keeps its earlier value.
    w->ResponseVersion = String_ToDouble(status + 5);
    int offset = static_cast<int>(status - w->HeaderBuffer);
    // The code starts nine characters after the "H"; a shorter header has none.
    int code = offset + 9 < static_cast<int>(w->HeaderLength) ? static_cast<int>(String_ToInt(status + 9)) : 0;
    w->Status = code;
    w->HttpStatus = code;
    if (w->Debug) Core_Print("HTTP Return value [%d][v%.1f]\n", code, w->ResponseVersion);
  }

  // A range was requested, so the body continues at that offset only if the server answers 206
  // with a Content-Range. A plain 200 sends the content from its first byte, hence the range is
  // cleared. A redirect keeps it, because the request to the new address still needs it.
  if (w->RangeFirst != 0 || w->RangeLast != 0) {
    bool redirect = w->Status >= 300 && w->Status <= 399;
    bool ranged = w->Status == 206 && WebGetResponse_FindHeader(w, "Content-Range:", value, sizeof(value));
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

namespace {

// Hands body bytes to the content callback. 0 when it refused them (status set).
int Deliver(WebGetStruct *w, const uint8_t *data, uint32_t length) {
  while (length > 0) {
    uint32_t piece = length < static_cast<uint32_t>(kWebGetBufferSize) ? length : kWebGetBufferSize;
    // Counted before the callback runs, so the callback already sees the total with this piece in
    // it, and a refused piece is counted too.
    w->Delivered += piece;
    if (!w->Callbacks.Content(w, w->Callbacks.ContentContext, data, piece, &w->Complete)) {
      // SizeExceeded tells a refusal because of the size limit from one that the user asked for.
      w->Status = w->SizeExceeded ? kWebGetStatusSizeLimit : kWebGetStatusUserAbort;
      return 0;
    }
    data += piece;
    length -= piece;
  }
  return 1;
}

// Finds the end of the header in the receive buffer, searching only where a terminator can lie
// after `previous` bytes were already searched. Position of the terminator and its length.
bool FindTerminator(WebGetStruct *w, uint32_t previous, uint32_t *at, uint32_t *length) {
  // A terminator of four bytes can have up to three of them in the part already searched. With
  // previous at 100 and CR LF CR at 97 to 99, the search has to start before 97 to see the LF at
  // 100.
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

// Resolves the Location against the current URL and decides whether to follow it. The result is 1
// on each path: a stop is reported through keepGoing and the status, while following closes the
// connection and moves to the retry phase with the new address in WorkingURL.
int Redirect(WebGetStruct *w, int *keepGoing) {
  char location[kLocationSize];
  WebGetResponse_FindHeader(w, "Location:", location, sizeof(location));
  char requested[kWebGetURLSize];
  String_CopyN(requested, w->URL, sizeof(requested));
  // Resolved in a buffer of a whole URL: a relative Location can grow past its own size.
  String_CopyN(w->WorkingURL, location, sizeof(w->WorkingURL));
  WebGet_MakeAbsoluteURL(w, w->WorkingURL, sizeof(w->WorkingURL));
  if (w->Debug) Core_Print("HTTP Redirect detected [%s]\n", w->WorkingURL);
  // The new address starts with its own count of attempts. Redirects is not reset here, as it is
  // what bounds the whole chain.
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
    // The refused address is stored before the status is set, so the object names the target that
    // was blocked.
    WebGetRequest_StoreURL(w, w->WorkingURL);
    Core_Print("HTTP Redirect blocked due to callback response [%s]\n", w->WorkingURL);
    w->Status = kWebGetStatusUserAbort;
    *keepGoing = 0;
    return 1;
  }
  WebGet_CloseConnection(w, 1);
  WebGetPhase_Set(w, kWebGetRetry);
  return 1;
}

}  // namespace

// One pass of the header phase: read what has arrived, look for the blank line, and return 1 to
// wait if it is not there yet. With a whole header it parses, then follows a redirect, stops on a
// refusal or moves to the body. 0 reports a socket error or a header that could not be parsed.
int WebGetResponse_PhaseHeader(WebGetStruct *w, int *keepGoing) {
  // The count before the read tells FindTerminator which bytes were searched on an earlier pass.
  uint32_t previous = w->ReceiveCount;
  uint32_t got = 0;
  int read = WebGetPhase_ReadMore(w, &got);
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
  // Keeps the first half of the terminator, so the last header line still ends in a line break.
  // With CR LF CR LF at 120 the header is 122 bytes long and 124 are consumed.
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
  // Removes the header and its blank line. Body bytes that came in the same read stay in the
  // receive buffer, where the body phase takes them from the start.
  WebGetPhase_Consume(w, at + length);
  if (!WebGet_ParseHeader(w, w->HeaderBuffer, headerLength, 0)) return 0;
  char location[kLocationSize];
  bool redirect = w->Status == 301 || w->Status == 302 || w->Status == 307;
  if (redirect && WebGetResponse_FindHeader(w, "Location:", location, sizeof(location))) return Redirect(w, keepGoing);
  // Asked after parsing, so the callback can judge by the status, length and file name before any
  // body byte is delivered.
  if (!w->Callbacks.Accept(w, w->Callbacks.AcceptContext)) {
    Core_Print("HTTP content blocked due to callback response [%s]\n", w->WorkingURL);
    w->Status = kWebGetStatusUserAbort;
    *keepGoing = 0;
    return 1;
  }
  // The chunk decoder keeps its state between passes, so it must be cleared for a new body.
  w->ChunkLeft = 0;
  w->ChunksRead = 0;
  WebGetPhase_Set(w, kWebGetBody);
  return 1;
}

namespace {

// Leading hexadecimal digits of a size line; -1 when they do not fit a 32-bit size.
int64_t ChunkSize(const char *line) {
  // Stops at the first character that is not a hexadecimal digit, so "1a;x" gives 26 and an empty
  // line gives 0. The limit 0x7FFFFFFF exists because ChunkLeft is a signed 32-bit count.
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
  // ChunkLeft holds the state: above 0 inside chunk data, 0 when a size line is due, -1 after a
  // failure. For "4", CR LF, "Wiki", CR LF, "0", CR LF CR LF the first size line moves position to
  // 3, the data moves it to 7, and the second size line is read from 9 and ends the body.
  uint32_t position = 0;
  int result = 1;
  for (;;) {
    while (w->ChunkLeft > 0 && position < w->ReceiveCount) {
      uint32_t n = w->ReceiveCount - position;
      if (n > static_cast<uint32_t>(w->ChunkLeft)) n = static_cast<uint32_t>(w->ChunkLeft);
      if (!Deliver(w, w->ReceiveBuffer + position, n)) {
        // The -1 keeps the decoder from taking up the body again. The refused bytes still count as
        // used, so they are not offered a second time.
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
    // After the first chunk, the line end that closes the previous chunk's data comes before the
    // size line.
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
    // Moves only after a whole size line was read. A line that is still incomplete stays in the
    // receive buffer and is read again from its start on the next pass.
    position = end + 2;
    w->ChunksRead++;
    if (size == 0) {
      w->DataEnded = 1;
      position = w->ReceiveCount;  // trailers are ignored
      break;
    }
    w->ChunkLeft = static_cast<int32_t>(size);
  }
  WebGetPhase_Consume(w, position);
  return result;
}

}  // namespace

// One pass of the body phase: read, hand on through the chunk decoder or directly, then decide
// whether the body is complete, broken off or still coming. 1 lets the request go on; 0 marks the
// attempt as failed.
int WebGetResponse_PhaseBody(WebGetStruct *w) {
  uint32_t got = 0;
  if (!WebGetPhase_ReadMore(w, &got)) w->DataEnded = 1;
  // A refusal, the size limit or a broken chunk ends the data (the status says which); the
  // request is then evaluated as a failure and never retried.
  bool stopped = false;
  if (w->Chunked) {
    stopped = !DecodeChunks(w);
  } else {
    stopped = !Deliver(w, w->ReceiveBuffer, w->ReceiveCount);
    w->ReceiveCount = 0;
  }
  // After a refusal or a broken chunk the socket is not asked, so its error cannot replace the
  // status that explains the stop.
  int32_t error = stopped ? 0 : Socket_GetLastError(w->Socket);
  if (error != 0) {
    w->LastSocketError = error;
    w->Status = kWebGetStatusSocketError;
    Core_Print("Socket error in body occurred %d:[%s]\n", error, Socket_ErrorText(error));
    return 0;
  }
  // With a known length the delivered count must match it exactly; without one, the end of the
  // data is the end of the body. A peer that closes after 600 of 1000 bytes therefore leaves the
  // body incomplete.
  bool complete = (w->ContentLengthKnown && w->Delivered == w->ContentLength) ||
                  (!w->ContentLengthKnown && w->DataEnded);
  if (w->Method == kWebGetHead) {
    if (w->Debug) Core_Print("Head request expects no body\n");
    WebGetPhase_Set(w, kWebGetEvaluate);
    return 1;
  }
  if (!complete && !w->DataEnded && !stopped) return 1;
  double seconds = WebGet_Now() - w->AttemptStart;
  // Only a success status is replaced: a 404 page that breaks off stays a 404.
  if (!complete && w->Status >= 200 && w->Status <= 299) {
    w->Status = kWebGetStatusPartialContent;
    Core_Print("Read was not completed [%d + %I64d/%I64d (%d)] (%d:%s) (%d:%I64d) (%.2fsec)\n", w->ReceiveCount,
               static_cast<int64_t>(w->Delivered), static_cast<int64_t>(w->ContentLength), w->Chunked, w->Attempts,
               w->WorkingURL, w->ChunksRead, static_cast<int64_t>(w->RawReceived), seconds);
    // Returning 0 without entering the evaluate phase reports the attempt as failed to the caller.
    if (w->RetryIncomplete) return 0;
  } else if (w->Debug) {
    Core_Print("Total Read [%d + %I64d (%d)] (%d:%s) (%d:%I64d) (%.2fsec)\n", w->ReceiveCount,
               static_cast<int64_t>(w->Delivered), w->Chunked, w->Attempts, w->WorkingURL, w->ChunksRead,
               static_cast<int64_t>(w->RawReceived), seconds);
  }
  WebGetPhase_Set(w, kWebGetEvaluate);
  return 1;
}
