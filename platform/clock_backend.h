// The real clocks each backend provides to the hook in platform/clock.cpp (private to platform/).
#pragma once
#include "platform/clock.h"

// What Platform_SetClockHook(nullptr) restores.
extern const PlatformClockHook PlatformClock_Real;
