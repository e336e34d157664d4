// The C library's aligned allocation.
#include "platform/heap.h"

#include <cstdlib>

void *Platform_HeapAlloc(size_t bytes) { return std::aligned_alloc(16, bytes); }

void Platform_HeapFree(void *block) { std::free(block); }
