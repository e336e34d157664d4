// Internal steps of the block cache shared by its source files (cache.cpp and cache_stats.cpp).
#pragma once
#include "BASE/cache.h"

extern const char kCacheTag[];

int Cache_Lock(CacheStruct *cache);
void Cache_Unlock(CacheStruct *cache);
// With the mutex held: the file's record, made on first use; null for a name that does not fit.
CacheFileStruct *Cache_FindFile(CacheStruct *cache, const char *name);
// With the mutex held: every record's statistics lines.
void Cache_ReportAll(CacheStruct *cache);
// One trace line for an event on a block, when a trace switch is on.
void Cache_Trace(CacheStruct *cache, CacheFileStruct *file, CacheMemberStruct *block, const char *event);

template <typename... Args>
inline void Cache_TraceEvent(CacheStruct *cache, CacheFileStruct *file, CacheMemberStruct *block,
                             FormatOf<Args...> format, Args... args) {
  if (!cache->TraceToAlerts && !cache->TraceToFile) return;
  char event[128];
  String_Format(event, sizeof(event), format, args...);
  Cache_Trace(cache, file, block, event);
}
