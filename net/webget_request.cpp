// The HTTP client's request side: URLs as stored (host lower-cased, control bytes escaped),
// absolute URLs, form and path encoding, credentials, and the request text in its fixed
// header order with custom headers taking the place of defaults.
#include "net/webget.h"

#include <cstring>

#include "net/cgi.h"
#include "net/url.h"
#include "runtime/base64.h"

namespace {

// Prepares what a request sends: the stored forms of its URL, encoded texts and credentials, and
// the request text itself. WebGetRequest_StoreURL derives URL, Host, BaseURL and FileName, which
// WebGet_MakeAbsoluteURL and WebGetRequest_Build then use, so a URL must be stored first. The
// build step writes into the header buffer through Put, which cuts at the capacity, and sets the
// length and cursors from which the request phase sends. Custom headers carry a Used mark that
// keeps one from being written twice within a build.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// These characters go through unescaped in WebGet_FormEncode and WebGet_EscapePath. The plain
// ASCII ranges keep the result independent of the locale.
bool IsUnreserved(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

const char kHexDigits[] = "0123456789ABCDEF";

// Start of the host in a URL: after "://", else the start.
int HostStart(const char *url) {
  int scheme = Url_FindText(url, "://");
  return scheme >= 0 ? scheme + 3 : 0;
}

}  // namespace

// Normalises a URL in place from the first '/' after its host.
void WebGetRequest_NormalizeURL(char *url) {
  int host = HostStart(url);
  int slash = Url_FindChar(url + host, '/');
  if (slash >= 0) Url_NormalizePath(url + host + slash);
}

namespace {

// Appends a formatted text at *length, cut to the buffer.
void Put(char *buffer, uint32_t capacity, uint32_t *length, const char *text) {
  while (*text != 0 && *length + 1 < capacity) buffer[(*length)++] = *text++;
  // The loop always leaves room for this zero: a capacity of 8 takes at most 7 characters. *length
  // does not count it, so the next call writes over it.
  buffer[*length] = 0;
}

}  // namespace

// ---- URL storing ----------------------------------------------------------------------------

// Stores a URL in its forms: the URL as set (bytes that could change the request text escaped),
// the host, the base URL and the file name.
void WebGetRequest_StoreURL(WebGetStruct *w, const char *url) {
  // Two forms are made side by side: copy, without the query, yields host, base and file name,
  // while set keeps the query and becomes the stored URL.
  char copy[kWebGetURLSize];
  String_CopyN(copy, url, sizeof(copy));
  WebGetRequest_NormalizeURL(copy);
  int query = Url_FindChar(copy, '?');
  // Cut before the last slash is looked for, so that a slash inside the query cannot be taken for
  // part of the path.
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
  // Four bytes are kept free for an escape and the terminator. A blank becomes "%20" and a
  // carriage return "%0D". The percent sign itself passes unchanged, so storing an already stored
  // URL again, as PhaseReset does, does not escape it twice.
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
  // Backslashes are turned only up to the query, whose bytes belong to the server's own syntax.
  for (int i = 0; set[i] != 0 && set[i] != '?'; i++) {
    if (set[i] == '\\') set[i] = '/';
  }
  String_CopyN(w->URL, set, sizeof(w->URL));

  int host = HostStart(copy);
  int slash = Url_FindChar(copy + host, '/');
  // The host runs up to the first slash, so a port such as ":8080" stays part of Host and goes out
  // in the Host header.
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
    // A URL without a path gets a slash here, so that a relative name can be appended directly to
    // the base.
    String_FormatUnchecked(w->BaseURL, sizeof(w->BaseURL), "%s/", copy);
  }
}

int WebGet_SetURL(WebGetStruct *webget, const char *url) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(url);
  WebGetRequest_StoreURL(webget, url);
  // Only queues the request; WebGet_Process does the work. The host and base are already set, so
  // relative URLs can be resolved before the first step.
  WebGetPhase_Set(webget, kWebGetQueued);
  return 1;
}

void WebGetRequest_EncodeCredentials(const char *user, const char *password, char *out, int size) {
  char joined[320];
  // User "a" with password "b" gives "a:b" and then "YTpi"; WebGetRequest_Build puts "Basic " in
  // front.
  String_FormatUnchecked(joined, sizeof(joined), "%s:%s", user, password);
  int written = 0;
  Base64_Encode(joined, String_Length(joined), out, size, &written);
}

// ---- URLs and encodings ---------------------------------------------------------------------

int WebGet_MakeAbsoluteURL(WebGetStruct *webget, char *url, int size) {
  CORE_CHECK_HANDLE(webget, kWebGetClassCheck);
  CORE_CHECK_POINTER(url);
  char work[kWebGetURLSize];
  int n = 0;
  // The input ends at the first control byte, which drops a trailing line break. Blanks become
  // '+'.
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
  WebGetRequest_NormalizeURL(result);
  String_CopyN(url, result, size);
  return 1;
}

int WebGet_FormEncode(const uint8_t *data, int length, char *text, int size) {
  CORE_CHECK_POINTER(text);
  if (size <= 0) return 1;
  text[0] = 0;
  if (length <= 0) return 1;
  // Checked only now, so null data with a length of 0 is allowed and gives an empty text.
  CORE_CHECK_POINTER(data);
  int out = 0;
  for (int i = 0; i < length; i++) {
    uint8_t c = data[i];
    if (IsUnreserved(c)) {
      if (out + 1 >= size) break;
      text[out++] = static_cast<char>(c);
    } else {
      // An escape is written whole or not at all: it needs 4 free bytes with the terminator.
      // Output that is cut short still returns 1, so the caller must size the buffer, three times
      // the length plus one being enough.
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
    // A percent sign takes three bytes as well, so a path that is already escaped would be escaped
    // again.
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
  // With size 5, "abc" fits since 3 + 2 is 5, while "abcd" is written in full but reported as not
  // fitting since 4 + 2 is 6.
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

// Takes the first unused header of that name and marks it. A second one with the same name stays
// unmarked and is sent with the remaining custom headers at the end of WebGetRequest_Build.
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
    // A custom header with an empty value suppresses the default without sending anything in its
    // place.
    if (custom->Value[0] != 0) WriteLine(r, custom->Name, custom->Value);
    return;
  }
  if (value[0] != 0) WriteLine(r, name, value);
}

}  // namespace

// Builds the request text into the header buffer; the query body (POST without data) follows it.
void WebGetRequest_Build(WebGetStruct *w) {
  RequestWriter r = {w->HeaderBuffer, w->HeaderCapacity, 0};
  w->HeaderBuffer[0] = 0;
  // The marks of an earlier build must go, or a retry would leave out the custom headers.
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
  // A POST without data sends its query as the body: "/f?x=1" becomes target "/f" with body "x=1"
  // and a Content-Length of 3.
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
  // The result is dropped on purpose: marking the header as used keeps it out of a HEAD request.
  if (w->Method == kWebGetHead) TakeCustom(w, "Accept-Encoding");

  char line[kWebGetURLSize + 64];
  String_FormatUnchecked(line, sizeof(line), "%s %s HTTP/%.1f\r\n", method, target, w->Version);
  Put(r.Buffer, r.Capacity, &r.Length, line);
  WriteDefault(w, &r, "Accept", "*/*");
  WriteDefault(w, &r, "Accept-Language", "en-us");
  // A last position of 0 means an open end: 500 and 0 give "bytes=500-", 0 and 499 give
  // "bytes=0-499". With both at 0 no range is asked for.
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
      if (!WebGetCookie_Applies(w, c)) continue;
      // The line is opened only by the first cookie that applies, so no empty Cookie line is sent
      // when none does.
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
    // The empty default sends nothing by itself, but a custom header of this name still takes its
    // fixed place in the order.
    WriteDefault(w, &r, "Authorization", "");
  }
  if (w->ProxyCredentials[0] != 0) {
    String_Format(basic, sizeof(basic), "Basic %s", w->ProxyCredentials);
    WriteDefault(w, &r, "Proxy-Authorization", basic);
  } else {
    WriteDefault(w, &r, "Proxy-Authorization", "");
  }
  // Sends the custom headers that replaced no default, in list order. Unlike in WriteDefault, an
  // empty value is still written here.
  for (WebGetHeader *h = w->FirstHeader; h; h = h->Next) {
    if (h->Used) continue;
    h->Used = 1;
    WriteLine(&r, h->Name, h->Value);
  }
  Put(r.Buffer, r.Capacity, &r.Length, "\r\n");
  // The query body counts into HeaderLength and so goes out with the header text, not through
  // PostCursor.
  if (queryBody) Put(r.Buffer, r.Capacity, &r.Length, queryBody);
  w->HeaderLength = r.Length;
  w->HeaderCursor = 0;
  w->PostCursor = 0;
  // POST data that fits behind the text goes with it.
  if (w->PostData && w->PostSize > 0 && r.Length + w->PostSize < w->HeaderCapacity) {
    // PostCursor at the end tells PhaseRequest that nothing is left to send; otherwise the data
    // would go out twice. Data that does not fit is sent from PostData itself, which must stay
    // valid until then.
    memcpy(w->HeaderBuffer + r.Length, w->PostData, w->PostSize);
    w->HeaderLength += w->PostSize;
    w->PostCursor = w->PostSize;
  }
}
