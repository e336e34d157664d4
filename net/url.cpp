// The link resolver of the UPnP description reader, and the path normaliser it shares with the
// HTTP client. All work texts are bounded by kUrlTextSize; results are cut to the caller's size.
#include "net/url.h"

#include "runtime/core.h"

// Turns a link found in a document into a full address. Url_SetBase first splits the document's
// own address into a directory part, a file name and a host; Url_ResolveChecked then cleans the
// link, decides which kind it is and joins it with those parts. Nearly all results pass through
// Url_NormalizePath, which removes dot segments. The resolver keeps its base until the next
// Url_SetBase or Url_Reset, so one base serves many links.
static const char kUrlClassCheck[] = "url.c";

namespace {

// Bytes outside 32 to 127 are not encoded: the copy loop in Url_ResolveChecked ends the link at
// the first one after the leading blanks.
bool IsPlain(unsigned char c) { return c >= 32 && c <= 127; }

// Start of the path: the first '/' after "://", or -1 without one.
int PathStart(const char *text) {
  int scheme = Url_FindText(text, "://");
  int from = scheme >= 0 ? scheme + 3 : 0;
  int slash = Url_FindChar(text + from, '/');
  return slash >= 0 ? from + slash : -1;
}

// Normalises a result on its path (the whole text when it has no path).
void NormalizeResult(char *text) {
  int start = PathStart(text);
  Url_NormalizePath(start >= 0 ? text + start : text);
}

}  // namespace

int Url_FindChar(const char *text, char c) {
  for (int i = 0; text[i] != 0; i++) {
    if (text[i] == c) return i;
  }
  return -1;
}

int Url_FindText(const char *text, const char *pattern) {
  const char *at = nullptr;
  if (!String_Find(text, pattern, &at)) return -1;
  return static_cast<int>(at - text);
}

// Works through a local copy and writes back in place. The result is never longer than the input,
// so the caller's buffer always has room.
void Url_NormalizePath(char *path) {
  CORE_CHECK_POINTER(path);
  char out[kUrlTextSize];
  int o = 0;
  int i = 0;
  // A dot counts as a path step only at the start of a segment; the dots in "a.b" or "x.." are
  // ordinary characters.
  auto atSegmentStart = [&]() { return o == 0 || out[o - 1] == '/'; };
  // Back to just after the '/' that precedes the last written segment (never before the start).
  auto dropSegment = [&]() {
    if (o > 0 && out[o - 1] == '/') o--;
    while (o > 0 && out[o - 1] != '/') o--;
    // A rooted path keeps its first slash however many steps go up: "/../a" becomes "/a".
    if (o == 0 && path[0] == '/') o = 1;
  };
  while (path[i] != 0 && o < kUrlTextSize - 1) {
    char c = path[i];
    // The query is copied untouched, so "../" inside it is not resolved.
    if (c == '?') {
      while (path[i] != 0 && o < kUrlTextSize - 1) out[o++] = path[i++];
      break;
    }
    // Parameters are dropped but the query survives: "/a;x=1?q" becomes "/a?q".
    if (c == ';') {
      while (path[i] != 0 && path[i] != '?') i++;
      continue;
    }
    if (c == '.' && atSegmentStart()) {
      char n = path[i + 1];
      if (n == '/') {
        i += 2;
        continue;
      }
      if (n == 0 || n == '?' || n == ';') {
        // Only the dot is consumed, so that a following '?' or ';' is handled by its own branch in
        // the next round.
        i += 1;
        continue;
      }
      if (n == '.' && (path[i + 2] == '/' || path[i + 2] == 0 || path[i + 2] == '?' || path[i + 2] == ';')) {
        // For "/a/b/../c" the output is "/a/b/" at this point; dropping the segment leaves "/a/",
        // and skipping three characters goes on with "c", giving "/a/c".
        dropSegment();
        i += path[i + 2] == '/' ? 3 : 2;
        continue;
      }
    }
    out[o++] = c;
    i++;
  }
  out[o] = 0;
  String_Copy(path, out);
}

int Url_Create(UrlStruct **resolver) {
  CORE_CHECK_POINTER(resolver);
  UrlStruct *record = MEMORY_NEW(UrlStruct);
  // The tag must be set before Url_Reset, which checks it.
  record->ClassCheck = kUrlClassCheck;
  Url_Reset(record);
  *resolver = record;
  return 1;
}

int Url_Destroy(UrlStruct **resolver) {
  CORE_CHECK_POINTER(resolver);
  CORE_CHECK_HANDLE(*resolver, kUrlClassCheck);
  (*resolver)->ClassCheck = nullptr;
  MEMORY_DELETE(*resolver);
  return 1;
}

int Url_Reset(UrlStruct *resolver) {
  CORE_CHECK_HANDLE(resolver, kUrlClassCheck);
  // With this base and no file name, a relative link "a" resolves to "/a". The empty host switches
  // off the host comparison in Url_ResolveChecked.
  String_CopyN(resolver->Base, "/", sizeof(resolver->Base));
  String_CopyN(resolver->Scheme, "http", sizeof(resolver->Scheme));
  resolver->Host[0] = 0;
  resolver->BaseFile[0] = 0;
  return 1;
}

int Url_SetBase(UrlStruct *resolver, const char *url) {
  CORE_CHECK_HANDLE(resolver, kUrlClassCheck);
  CORE_CHECK_POINTER(url);
  char work[kUrlTextSize];
  String_CopyN(work, url, sizeof(work));
  // The query goes first, since a slash inside it would otherwise be taken for the last one of the
  // path.
  int query = Url_FindChar(work, '?');
  if (query >= 0) work[query] = 0;
  int scheme = Url_FindText(work, "://");
  int authority = scheme >= 0 ? scheme + 3 : 0;
  int slash = Url_FindChar(work + authority, '/');
  resolver->BaseFile[0] = 0;
  if (slash < 0) {
    String_AppendN(work, "/", sizeof(work));
  } else {
    const char *last = nullptr;
    String_FindLastChar(work + authority, '/', &last);
    // The file name is saved before the next line cuts it off the work text.
    String_CopyN(resolver->BaseFile, last + 1, sizeof(resolver->BaseFile));
    const_cast<char *>(last)[1] = 0;
  }
  if (scheme < 0) {
    String_FormatUnchecked(resolver->Base, sizeof(resolver->Base), "%s://%s", resolver->Scheme, work);
  } else {
    String_CopyN(resolver->Base, work, sizeof(resolver->Base));
  }
  int hostFrom = Url_FindText(resolver->Base, "://") + 3;
  String_CopyN(resolver->Host, resolver->Base + hostFrom, sizeof(resolver->Host));
  int hostEnd = Url_FindChar(resolver->Host, '/');
  if (hostEnd >= 0) resolver->Host[hostEnd] = 0;
  return 1;
}

int Url_ResolveChecked(UrlStruct *resolver, const char *url, char *out, int size) {
  CORE_CHECK_HANDLE(resolver, kUrlClassCheck);
  CORE_CHECK_POINTER(url);
  CORE_CHECK_POINTER(out);
  char link[kUrlTextSize];
  int hostLength = String_Length(resolver->Host);
  if (hostLength > 0 && String_StartsWithNoCase(url, resolver->Host)) {
    String_FormatUnchecked(link, sizeof(link), "%s://%s", resolver->Scheme, url);
  } else {
    String_CopyN(link, url, sizeof(link));
  }
  for (int i = 0; link[i] != 0 && link[i] != '?' && IsPlain(static_cast<unsigned char>(link[i])); i++) {
    if (link[i] == '\\') link[i] = '/';
  }
  // Emptied before the first rejection, so a return of 0 leaves no old text behind.
  if (size > 0) out[0] = 0;
  if (String_StartsWithNoCase(link, "javascript:")) return 0;

  // Stray delimiters left by a careless extractor.
  constexpr char kQuotes[] = {'"', '\''};
  for (char quote : kQuotes) {
    int at = Url_FindChar(link, quote);
    // A quote is cut only at the end or right before a '>'; one in the middle of the link stays.
    if (at >= 0 && (link[at + 1] == 0 || link[at + 1] == '>')) link[at] = 0;
  }
  constexpr char kBrackets[] = {'>', '<'};
  for (char bracket : kBrackets) {
    int at = Url_FindChar(link, bracket);
    if (at >= 0) link[at] = 0;
  }

  // Another scheme (mailto:, news:...) is kept as it stands.
  int colon = Url_FindChar(link, ':');
  if (colon >= 0) {
    int dot = Url_FindChar(link, '.');
    int query = Url_FindChar(link, '?');
    int slash = Url_FindChar(link, '/');
    bool beforeOthers = (dot < 0 || colon < dot) && (query < 0 || colon < query);
    bool slashFits = slash < 0 || (slash > colon && link[slash + 1] != '/');
    if (beforeOthers && slashFits) {
      NormalizeResult(link);
      String_CopyN(out, link, size);
      return 1;
    }
  }

  // Tells "#top", which means the base document itself, from an empty link, which is refused.
  bool hadFragment = false;
  int fragment = Url_FindChar(link, '#');
  if (fragment >= 0) {
    link[fragment] = 0;
    hadFragment = true;
  }
  if (link[0] == 0) {
    if (!hadFragment) return 0;
    String_FormatUnchecked(out, size, "%s%s", resolver->Base, resolver->BaseFile);
    return 1;
  }

  // The work text: trimmed, slashes collapsed in the path, blanks encoded.
  char work[kUrlTextSize];
  int w = 0;
  int i = 0;
  while (link[i] != 0 && String_IsBlank(static_cast<unsigned char>(link[i]))) i++;
  bool inQuery = false;
  // One round writes up to three characters, "://" or "%20"; the margin of four also leaves room
  // for the zero.
  while (link[i] != 0 && IsPlain(static_cast<unsigned char>(link[i])) && w < kUrlTextSize - 4) {
    char c = link[i];
    // Copied as a unit, because the collapsing of slashes below would turn "://" into ":/".
    if (c == ':' && link[i + 1] == '/' && link[i + 2] == '/') {
      work[w++] = ':';
      work[w++] = '/';
      work[w++] = '/';
      i += 3;
      continue;
    }
    if (c == '?') inQuery = true;
    if (c == '/' && !inQuery && w > 0 && work[w - 1] == '/') {
      // Keep a leading run ("//host") whole.
      bool leading = true;
      for (int k = 0; k < w; k++) {
        if (work[k] != '/') leading = false;
      }
      if (!leading) {
        i++;
        continue;
      }
    }
    if (c == ' ') {
      work[w++] = '%';
      work[w++] = '2';
      work[w++] = '0';
      i++;
      continue;
    }
    work[w++] = c;
    i++;
  }
  // Trailing blanks are "%20" by now, so they are trimmed three characters at a time; a "%20"
  // already written at the end of the link goes with them.
  work[w] = 0;
  while (w >= 3 && work[w - 3] == '%' && work[w - 2] == '2' && work[w - 1] == '0') work[w -= 3] = 0;

  int doubleSlash = Url_FindText(work, "//");
  if (doubleSlash >= 0) {
    char after = work[doubleSlash + 2];
    if (after == 0 || after == '/') return 1;
    bool schemeOnly = true;
    for (int k = 0; k < doubleSlash; k++) {
      if (work[k] == '/' || work[k] == '.' || work[k] == '?') schemeOnly = false;
    }
    if (schemeOnly) {
      char result[kUrlTextSize];
      String_FormatUnchecked(result, sizeof(result), "%s%s", doubleSlash == 0 ? "http:" : "", work);
      int authority = Url_FindText(result, "//") + 2;
      if (Url_FindChar(result + authority, '/') < 0) String_AppendN(result, "/", sizeof(result));
      NormalizeResult(result);
      String_CopyN(out, result, size);
      return 1;
    }
  }

  char result[kUrlTextSize];
  String_CopyN(result, resolver->Base, sizeof(result));
  if (work[0] == '/') {
    int scheme = Url_FindText(result, "://");
    int from = scheme >= 0 ? scheme + 3 : 0;
    int slash = Url_FindChar(result + from, '/');
    if (slash >= 0) result[from + slash] = 0;
  } else if (work[0] == '?' || work[0] == '#') {
    String_AppendN(result, resolver->BaseFile, sizeof(result));
  }
  String_AppendN(result, work, sizeof(result));
  NormalizeResult(result);
  String_CopyN(out, result, size);
  return 1;
}
