// Linux stand-in for a waitable wake-up: an eventfd that another thread signals and the owner's
// event wait watches beside its other input.
#pragma once
#include <cstdint>

// A new wake descriptor, or -1 when none can be made.
int PlatformWake_Create();
void PlatformWake_Destroy(int descriptor);
// Makes the descriptor readable; safe from any thread.
void PlatformWake_Signal(int descriptor);
// Makes it unreadable again (the owner, before it looks at what was posted).
void PlatformWake_Clear(int descriptor);
// Waits until the descriptor is readable or the time is up (negative: no limit); 1 when readable.
int PlatformWake_Wait(int descriptor, int64_t timeoutMs);
