// Paths on Linux have one root.
#include "platform/file.h"

int PlatformFile_RootLength(const char *path) { return path != nullptr && path[0] == '/' ? 1 : 0; }
