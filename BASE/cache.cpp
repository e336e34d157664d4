// Interim bodies: every operation reports failure until the module lands.
#include "BASE/cache.h"

int Cache_Open(CacheStruct ** /*cache*/) { return 0; }
int Cache_Close(CacheStruct ** /*cache*/) { return 0; }
int Cache_SetParent(CacheStruct * /*cache*/, ManagerStruct * /*manager*/) { return 0; }
int Cache_SetStorage(CacheStruct * /*cache*/, StorageStruct * /*storage*/) { return 0; }
int Cache_SetBufferSize(CacheStruct * /*cache*/, uint32_t /*bytes*/) { return 0; }
int Cache_GetBufferSize(CacheStruct * /*cache*/, uint32_t * /*bytes*/) { return 0; }
int Cache_SetWriteBack(CacheStruct * /*cache*/, int /*on*/) { return 0; }
int Cache_SetBlockSize(CacheStruct * /*cache*/, uint32_t /*bytes*/) { return 0; }
int Cache_SetFreeCount(CacheStruct * /*cache*/, int /*count*/) { return 0; }
int Cache_SetReadMultiplier(CacheStruct * /*cache*/, uint32_t /*multiplier*/) { return 0; }
int Cache_SetAgeFactor(CacheStruct * /*cache*/, double /*factor*/) { return 0; }
int Cache_Read(CacheStruct * /*cache*/, const char * /*path*/, uint64_t /*offset*/, void * /*buffer*/, int64_t /*length*/) { return 0; }
int Cache_Write(CacheStruct * /*cache*/, const char * /*path*/, uint64_t /*offset*/, const void * /*buffer*/, int64_t /*length*/) { return 0; }
int Cache_SetFileInfo(CacheStruct * /*cache*/, const char * /*path*/, uint64_t /*size*/, uint32_t /*pieceLength*/) { return 0; }
int Cache_FlushFile(CacheStruct * /*cache*/, const char * /*path*/) { return 0; }
int Cache_FlushRange(CacheStruct * /*cache*/, const char * /*path*/, uint64_t /*start*/, uint64_t /*end*/) { return 0; }
int Cache_FlushAll(CacheStruct * /*cache*/) { return 0; }
int Cache_ReleaseFile(CacheStruct * /*cache*/, const char * /*path*/) { return 0; }
int Cache_TakeLostRanges(CacheStruct * /*cache*/, const char * /*path*/, CacheLostRangeStruct * /*ranges*/, int /*capacity*/, int * /*count*/) { return 0; }
int Cache_GetFileTotals(CacheStruct * /*cache*/, const char * /*path*/, double * /*efficiency*/, uint64_t * /*usage*/) { return 0; }
int Cache_GetFileWriteFailures(CacheStruct * /*cache*/, const char * /*path*/, int * /*count*/) { return 0; }
int Cache_ReportFile(CacheStruct * /*cache*/, const char * /*path*/) { return 0; }
