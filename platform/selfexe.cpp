// The container's trailer in a host file, read with one positional read of its last 8 bytes.
#include "platform/selfexe.h"

#include "platform/file.h"
#include "platform/process.h"

// Decodes the trailer's first word as little-endian whatever the host's byte order; the other four
// bytes are read but not examined.
constexpr int kTrailerSize = 8;

int Platform_ReadContainerOffset(const char *path, uint32_t *offset) {
  if (path == nullptr || offset == nullptr) return 0;
  int handle = -1, error = 0;
  if (!PlatformFile_Open(path, kPlatformFileRead, kPlatformShareRead, 0, &handle, &error)) return 0;
  int64_t size = 0, got = 0;
  uint8_t trailer[kTrailerSize];
  // The chain stops at the first failure, so a file under 8 bytes is never read at a negative
  // position; one of exactly 8 is read at 0.
  int result = PlatformFile_GetSize(handle, &size, &error) && size >= kTrailerSize &&
               PlatformFile_Read(handle, size - kTrailerSize, trailer, kTrailerSize, &got, &error) &&
               got == kTrailerSize;
  PlatformFile_Close(handle, &error);
  // Tested after the close, so a failed read still releases the handle. Bytes 10 02 00 00 give
  // 0x210, 528.
  if (!result) return 0;
  *offset = static_cast<uint32_t>(trailer[0]) | static_cast<uint32_t>(trailer[1]) << 8 |
            static_cast<uint32_t>(trailer[2]) << 16 | static_cast<uint32_t>(trailer[3]) << 24;
  return 1;
}

int Platform_GetExecutableContainer(char *path, int size, uint32_t *offset) {
  if (!Platform_GetExecutablePath(path, size)) return 0;
  return Platform_ReadContainerOffset(path, offset);
}
