// The socket layer's URLs and words: a URL split into scheme, host, port and path and resolved
// through Socket_ResolveHost, and the byte order and address operations. No system call is
// made here.
#include "net/sockets.h"

// ---- URLs -----------------------------------------------------------------------------------

namespace {

// Copies [begin, end) into out, cut to size.
void CopyRange(char *out, int size, const char *begin, const char *end) {
  // size counts the terminator, so at most size - 1 characters arrive: "telnet" into 4 bytes gives
  // "tel". A size of 0 or less writes nothing, and an empty range writes just the terminator.
  if (size <= 0) return;
  int n = 0;
  while (begin + n < end && n < size - 1) {
    out[n] = begin[n];
    n++;
  }
  out[n] = 0;
}

const char *FindIn(const char *begin, const char *end, char c) {
  for (const char *p = begin; p < end; p++) {
    if (*p == c) return p;
  }
  return nullptr;
}

}  // namespace

// Cuts in a fixed order: the scheme first, then path and file at the slashes, then credentials and
// port inside what stands before the first slash. "u:p@host:81/a/b.mp3" gives user "u", password
// "p", host "host", port 81, path "/a/" and file "b.mp3". Missing parts come back empty and still
// give a result of 1.
int Socket_SplitURL(const char *url, char *scheme, int schemeSize, char *host, int hostSize, uint32_t *port,
                    char *path, int pathSize, char *file, int fileSize, char *user, int userSize, char *password,
                    int passwordSize) {
  CORE_CHECK_POINTER(url);
  CORE_CHECK_POINTER(scheme);
  CORE_CHECK_POINTER(host);
  CORE_CHECK_POINTER(port);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(file);
  CORE_CHECK_POINTER(user);
  CORE_CHECK_POINTER(password);
  constexpr int kWorkSize = 512;
  constexpr int kSchemeWithin = 11;
  char work[kWorkSize];
  String_CopyN(work, url, kWorkSize);
  if (schemeSize > 0) scheme[0] = 0;
  if (hostSize > 0) host[0] = 0;
  if (pathSize > 0) path[0] = 0;
  if (fileSize > 0) file[0] = 0;
  if (userSize > 0) user[0] = 0;
  if (passwordSize > 0) password[0] = 0;
  *port = 0;
  const char *end = work + String_Length(work);
  const char *rest = work;
  const char *separator = nullptr;
  int hasScheme = 0;
  // Only a "://" that starts within the first 11 characters counts, which allows a scheme of up to
  // 10; one further on stays part of the rest.
  if (String_Find(work, "://", &separator) && separator - work < kSchemeWithin) {
    CopyRange(scheme, schemeSize, work, separator);
    rest = separator + 3;
    hasScheme = 1;
  }
  const char *authorityEnd = end;
  const char *firstSlash = FindIn(rest, end, '/');
  if (firstSlash) {
    const char *lastSlash = firstSlash;
    for (const char *p = firstSlash; p < end; p++) {
      if (*p == '/') lastSlash = p;
    }
    // The path keeps its last slash, so path followed by file gives back the text from the first
    // slash on, unless a buffer cut it.
    CopyRange(path, pathSize, firstSlash, lastSlash + 1);
    CopyRange(file, fileSize, lastSlash + 1, end);
    // Ending the authority here keeps a ':' or '@' in the path from being taken for a port or
    // credentials.
    authorityEnd = firstSlash;
  }
  const char *hostStart = rest;
  const char *at = FindIn(rest, authorityEnd, '@');
  if (at) {
    // Searched only up to the '@', so the colon before a port is not mistaken for the one before a
    // password.
    const char *colon = FindIn(rest, at, ':');
    if (colon) {
      CopyRange(user, userSize, rest, colon);
      CopyRange(password, passwordSize, colon + 1, at);
    } else {
      CopyRange(user, userSize, rest, at);
    }
    hostStart = at + 1;
  }
  const char *colon = FindIn(hostStart, authorityEnd, ':');
  int explicitPort = 0;
  if (colon) {
    CopyRange(host, hostSize, hostStart, colon);
    char digits[kWorkSize];
    CopyRange(digits, sizeof(digits), colon + 1, authorityEnd);
    int64_t value = String_ToInt(digits);
    *port = value > 0 && value <= 0xFFFF ? static_cast<uint32_t>(value) : 0;
    // Set even when the number was out of range: ":70000" after an http host gives port 0, not the
    // default 80.
    explicitPort = 1;
  } else {
    CopyRange(host, hostSize, hostStart, authorityEnd);
  }
  if (!explicitPort && hasScheme) {
    // Taken from work again because the caller's scheme buffer may be too small; 12 bytes hold the
    // longest accepted scheme with its terminator.
    char name[kSchemeWithin + 1];
    CopyRange(name, sizeof(name), work, separator);
    if (String_EqualNoCase(name, "http")) *port = 80;
    else if (String_EqualNoCase(name, "https")) *port = 443;
    else if (String_EqualNoCase(name, "ftp")) *port = 21;
    else if (String_EqualNoCase(name, "telnet")) *port = 23;
    else if (String_EqualNoCase(name, "shout")) *port = 8000;
  }
  return 1;
}

int Socket_ResolveURL(HostEntryStruct *entry, const char *url) {
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(url);
  constexpr int kHostSize = 120;
  char scheme[16], host[kHostSize], path[512], file[512], user[256], password[256];
  uint32_t port = 0;
  Socket_SplitURL(url, scheme, sizeof(scheme), host, sizeof(host), &port, path, sizeof(path), file, sizeof(file),
                  user, sizeof(user), password, sizeof(password));
  // The port goes in only after a successful lookup. A URL with neither a port nor a known scheme
  // can still succeed, with Port 0.
  if (!Socket_ResolveHost(entry, host)) return 0;
  entry->Port = port;
  return 1;
}

// ---- byte order and address operations ------------------------------------------------------

int Socket_NetToHost32(uint32_t *out, const void *in) {
  CORE_CHECK_POINTER(out);
  CORE_CHECK_POINTER(in);
  // Building from single bytes gives the same result on any host byte order and needs no alignment
  // of in: 1, 2, 3, 4 becomes 0x01020304. Widening before the shift keeps a first byte of 0x80 or
  // more out of the sign bit of an int.
  const uint8_t *b = static_cast<const uint8_t *>(in);
  *out = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
  return 1;
}

int Socket_HostToNet32(void *out, const uint32_t *in) {
  CORE_CHECK_POINTER(out);
  CORE_CHECK_POINTER(in);
  uint8_t *b = static_cast<uint8_t *>(out);
  // Read whole before the first write, so out may be the same memory as in.
  uint32_t v = *in;
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
  return 1;
}

int Socket_NetToHost16(uint16_t *out, const void *in) {
  CORE_CHECK_POINTER(out);
  CORE_CHECK_POINTER(in);
  const uint8_t *b = static_cast<const uint8_t *>(in);
  *out = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return 1;
}

int Socket_HostToNet16(void *out, const uint16_t *in) {
  CORE_CHECK_POINTER(out);
  CORE_CHECK_POINTER(in);
  uint8_t *b = static_cast<uint8_t *>(out);
  b[0] = static_cast<uint8_t>(*in >> 8);
  b[1] = static_cast<uint8_t>(*in);
  return 1;
}

int Socket_IPToU32(const IPv4Address *address, uint32_t *out) {
  CORE_CHECK_POINTER(address);
  return Socket_NetToHost32(out, address->Bytes);
}

int Socket_IPEqual(const IPv4Address *a, const IPv4Address *b) {
  CORE_CHECK_POINTER(a);
  CORE_CHECK_POINTER(b);
  for (int i = 0; i < 4; i++) {
    if (a->Bytes[i] != b->Bytes[i]) return 0;
  }
  return 1;
}
