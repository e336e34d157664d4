// What the socket backends share once the system's own socket headers are in (private to
// platform/): include it after them. BSD sockets and Winsock lay out sockaddr_in and the
// resolver's list alike.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>

// The backends take these names into their own namespace with using declarations.
namespace platform_socket {

// Sets *error (when asked for) and returns 0, the failed return of every socket call.
inline int Fail(int *error, int code) {
  if (error) *error = code;
  return 0;
}

inline sockaddr_in MakeAddress(const uint8_t address[4], uint32_t port) {
  sockaddr_in in;
  memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  memcpy(&in.sin_addr.s_addr, address, 4);
  return in;
}

// Either out-parameter may be null.
inline void TakeAddress(const sockaddr_in &in, uint8_t address[4], uint32_t *port) {
  if (address) memcpy(address, &in.sin_addr.s_addr, 4);
  if (port) *port = ntohs(in.sin_port);
}

// What the resolver is asked for: IPv4 and the canonical name.
inline addrinfo ResolveHints() {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  return hints;
}

// The first IPv4 address of the resolver's list, and its canonical name (else name) in official
// when there is room. Frees the list. 0 when the list holds no IPv4 address.
inline int TakeResolved(addrinfo *list, const char *name, char *official, int officialSize, uint8_t address[4]) {
  for (addrinfo *entry = list; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(entry->ai_addr);
    memcpy(address, &in->sin_addr.s_addr, 4);
    if (official && officialSize > 0) {
      snprintf(official, static_cast<size_t>(officialSize), "%s", list->ai_canonname ? list->ai_canonname : name);
    }
    freeaddrinfo(list);
    return 1;
  }
  freeaddrinfo(list);
  return 0;
}

}  // namespace platform_socket
