// The single-instance guard as a lock file in the per-user private folder, named after the
// guard text with every byte outside [A-Za-z0-9._-] written %XX, so no name can leave the folder
// or meet another's. Names that grow too long end with the CRC-32 of the text instead.
#include <cstdio>
#include <cstring>

#include "platform/winsys.h"

namespace {

constexpr int kFolderSize = 4096;
constexpr int kNameLimit = 180;

uint32_t Crc32(const char *text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
    crc ^= *p;
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void LockFileName(const char *guard, char *name, int size) {
  static const char kHex[] = "0123456789ABCDEF";
  int out = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(guard); *p && out < size - 4; p++) {
    unsigned char c = *p;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-';
    if (plain && !(out == 0 && c == '.')) {
      name[out++] = static_cast<char>(c);
    } else {
      name[out++] = '%';
      name[out++] = kHex[c >> 4];
      name[out++] = kHex[c & 15];
    }
  }
  name[out] = 0;
  if (out > kNameLimit) snprintf(name + kNameLimit - 9, 10, "-%.8X", Crc32(guard));
}

}  // namespace

int Platform_TryInstanceGuard(const char *guard, int *busy, int *error) {
  *busy = 0;
  *error = 0;
  char folder[kFolderSize];
  if (!Platform_GetTempFolderName(folder, sizeof(folder)) || !Platform_PreparePrivateFolder(folder, error)) return 0;
  char name[kFolderSize];
  LockFileName(guard, name, sizeof(name));
  char path[2 * kFolderSize + 8];
  snprintf(path, sizeof(path), "%s/%s.lock", folder, name);
  return Platform_TryLockFile(path, busy, error);
}
