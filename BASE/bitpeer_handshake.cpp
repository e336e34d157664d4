// Peer connection, handshake side: what a connection announces right after the handshake,
// starting with the allowed-fast set of the Fast extension, derived from the peer's address
// and the info hash so that both sides compute the same pieces.
#include "BASE/bitpeer.h"
#include "runtime/sha1.h"

int BitPeer_GenerateFastSetIndices(uint32_t *set, int32_t *count, int32_t k, int32_t n, const uint8_t *infoHash,
                                   const uint8_t *address) {
  CORE_CHECK_POINTER(set);
  CORE_CHECK_POINTER(count);
  CORE_CHECK_POINTER(infoHash);
  CORE_CHECK_POINTER(address);
  *count = 0;
  if (k <= 0 || n <= 0) return 1;
  if (n < k) {
    for (int32_t index = 0; index < n; index++) set[(*count)++] = static_cast<uint32_t>(index);
    return 1;
  }
  uint8_t x[24];
  x[0] = address[0];
  x[1] = address[1];
  x[2] = address[2];
  x[3] = 0;
  for (int at = 0; at < 20; at++) x[4 + at] = infoHash[at];
  SHA1Struct *sha1 = nullptr;
  SHA1_Create(&sha1);
  int32_t length = sizeof(x);
  while (*count < k) {
    SHA1_Reset(sha1);
    SHA1_Update(sha1, x, length);
    SHA1_Final(sha1);
    SHA1_GetDigest(sha1, x, 20);
    length = 20;
    for (int word = 0; word < 5 && *count < k; word++) {
      const uint8_t *y = x + word * 4;
      uint32_t value = (static_cast<uint32_t>(y[0]) << 24) | (static_cast<uint32_t>(y[1]) << 16) |
                       (static_cast<uint32_t>(y[2]) << 8) | y[3];
      uint32_t index = value % static_cast<uint32_t>(n);
      int present = 0;
      for (int32_t at = 0; at < *count && !present; at++) present = set[at] == index;
      if (!present) set[(*count)++] = index;
    }
  }
  SHA1_Destroy(&sha1);
  return 1;
}
