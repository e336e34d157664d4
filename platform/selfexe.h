// Where a resource container appended to a file begins: the first word of the file's last 8 bytes
// (the container's trailer). The program reads it from its own executable at start-up; the
// packer's tools read it from the file they are given.
#pragma once
#include <cstdint>

// 1 with the offset the trailer names (0 for a container written alone); 0 when the file cannot
// be read or is shorter than a trailer. Whether a container really stands there is the reader's
// to check.
int Platform_ReadContainerOffset(const char *path, uint32_t *offset);
// The executable's path (from /proc/self/exe) and the offset its trailer names.
int Platform_GetExecutableContainer(char *path, int size, uint32_t *offset);
