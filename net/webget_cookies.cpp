// The HTTP client's cookie store: "Set-Cookie:" lines of a response kept per record, with a
// domain that must be the request's host or a parent of it, and the test of which stored
// cookies a request carries.
#include "net/webget.h"

#include "net/url.h"
#include "runtime/fastsrch.h"
#include "runtime/pool.h"

namespace {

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

}  // namespace

void WebGetCookie_StoreAll(WebGetStruct *w) {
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

bool WebGetCookie_Applies(WebGetStruct *w, const WebGetCookie *cookie) {
  return !cookie->Secure && DomainMatches(w->Host, cookie->Domain);
}
