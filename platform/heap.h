// The heap under the tracked allocator: blocks aligned to 16 bytes, which the allocator's
// layout relies on. Null when the system has no memory left.
#pragma once
#include <cstddef>

void *Platform_HeapAlloc(size_t bytes);
void Platform_HeapFree(void *block);
