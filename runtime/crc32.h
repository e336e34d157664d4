// The engine choice behind Memory_Crc32 and Memory_Crc32Update (declared in runtime/str.h).
#pragma once

// Chooses carry-less multiply folding (on, when the CPU has PCLMULQDQ) or the slicing-by-8 tables
// for every caller; 1 when folding is in use afterwards. For tests and benchmarks.
int Crc32_SetHardwareEnabled(int on);
