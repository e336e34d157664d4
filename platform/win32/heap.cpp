// The runtime library's aligned allocation (the C library's aligned_alloc has no Windows form).
#include "platform/heap.h"

#include <malloc.h>

void *Platform_HeapAlloc(size_t bytes) { return _aligned_malloc(bytes, 16); }

void Platform_HeapFree(void *block) { _aligned_free(block); }
