// Paths on Linux have one root.
#include "platform/file.h"

int PlatformFile_RootLength(const char *path) { return path != nullptr && path[0] == '/' ? 1 : 0; }

int PlatformFile_NamesIgnoreCase() { return 0; }

int PlatformFile_RenameRetries() { return 0; }
