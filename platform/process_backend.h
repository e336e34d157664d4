// What the process backends share (private to platform/).
#pragma once
#include <ctime>

#include "platform/process.h"

// The C library's broken-down time as the callers count it: the year in full, months from 1.
void PlatformProcess_TakeLocalTime(const struct tm &local, PlatformLocalTime *time);
