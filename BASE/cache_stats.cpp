// Block cache: what its counters become (a file's efficiency, usage and failed writes, the
// statistics lines of a download that stops) and the per-event trace, which nothing in the
// engine switches on.
#include "BASE/alert.h"
#include "BASE/cache_internal.h"
#include "runtime/file.h"
#include "runtime/winsys.h"

// Turns the counters and block lists kept by the cache into percentages and log lines. The public
// calls take the cache mutex, look up the file's record, compute from it and release the mutex;
// Cache_ReportAll takes no lock and needs its caller to hold it. ComputeFileTotals derives
// efficiency and usage by walking the blocks, and PrintStats combines them with the record's
// counters. The trace stands apart and formats one line per block event.
constexpr double kCacheMegabyte = 1048576.0;
constexpr int kCacheTraceSize = 1024;

template <typename... Args>
static void PostInfo(FormatOf<Args...> format, Args... args) {
  Alert_Post(kAlertInformation, kAlertLevelNormal, format, args...);
}

// ---- trace ----------------------------------------------------------------------------------

// Switched on by nothing in the engine; kept so a developer can follow the blocks of a file.
void Cache_Trace(CacheStruct *cache, CacheFileStruct *file, CacheMemberStruct *block, const char *event) {
  if (!cache->TraceToAlerts && !cache->TraceToFile) return;
  char line[kCacheTraceSize];
  // Neither file nor block may be null here. The block's address, cut to 32 bits, serves only to
  // tell blocks apart in the log, and the last number is how long the block has been in use.
  String_Format(line, sizeof(line), "%10.3f : [%s] [%.8X:%d] [O:%I64d L:%d] [%I64d:%.3f] %s",
                Time_GetSeconds() - cache->StartTime, file->Name,
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)), block->Dirty,
                static_cast<int64_t>(block->Offset), block->Length, static_cast<int64_t>(block->Hits),
                block->LastUse - block->Created, event);
  if (cache->TraceToAlerts) Alert_Post(kAlertInformation, kAlertLevelVerbose, "%s", line);
  // The log is opened for appending and closed again for each event, so no file handle is kept
  // between calls. When it cannot be opened the line is dropped silently.
  if (cache->TraceToFile) {
    char path[kFilePathSize];
    WinSys_GetProgramFolder(path, sizeof(path));
    String_AppendN(path, "cache.log", sizeof(path));
    FileStruct *log = nullptr;
    File_Create(&log);
    if (File_Open(log, path, kFileWrite | kFileAppend)) {
      File_Print(log, "%s\n", line);
      File_Close(log);
    }
    File_Destroy(&log);
  }
}


// ---- statistics and reports -----------------------------------------------------------------

static void ComputeFileTotals(const CacheFileStruct *file, double *efficiency, uint64_t *usage) {
  // Two blocks of 16384 bytes holding 16384 and 8192 valid bytes give a usage of 32768 and an
  // efficiency of 75.0. The list must not change during the walk, so the mutex is held.
  uint64_t held = 0;
  uint64_t valid = 0;
  for (const CacheMemberStruct *block = file->First; block != nullptr; block = block->Next) {
    held += block->Capacity;
    valid += static_cast<uint64_t>(block->Length);
  }
  *usage = held;
  *efficiency = held > 0 ? 100.0 * static_cast<double>(valid) / static_cast<double>(held) : 100.0;
}

static void PrintStats(CacheStruct *cache, const CacheFileStruct *file, double efficiency, uint64_t usage) {
  const CacheCountersStruct &c = file->Counters;
  // With 30 hits, 10 loads, 8 blocks read and 2 written, the hit rate is 75% and the average is 40
  // / 10 = 4 touches per transfer. Both sums are tested because both are divisors.
  uint64_t touches = c.Hits + c.Loads;
  uint64_t transfers = c.BlocksRead + c.BlocksWritten;
  if (touches > 0 && transfers > 0) {
    PostInfo("Cache ran at %.2f%% efficiency with a %.2f%% hit rate (%I64d hits, %I64d misses, %d avg), last touch %d "
             "seconds ago",
             efficiency, 100.0 * static_cast<double>(c.Hits) / static_cast<double>(touches),
             static_cast<int64_t>(c.Hits), static_cast<int64_t>(c.Loads), static_cast<int>(touches / transfers),
             static_cast<int>(Time_GetSeconds() - file->LastUse));
  }
  // The average run length is blocks per run: 12 blocks written in 3 runs print as 4.0.
  if (c.WriteRuns > 0) {
    PostInfo("Cache write averaged combining %.1f pieces, highest single hit was %I64d (%I64d writes, %I64d reads)",
             static_cast<double>(c.BlocksWritten) / static_cast<double>(c.WriteRuns), static_cast<int64_t>(c.MaxHits),
             static_cast<int64_t>(c.BlocksWritten), static_cast<int64_t>(c.BlocksRead));
  }
  if (usage > 0) {
    // A buffer size of 0 means the cache is off, and the share is then 0 instead of a division by
    // zero.
    double share = cache->BufferSize > 0 ? 100.0 * static_cast<double>(usage) / cache->BufferSize : 0.0;
    PostInfo("Cache utilization was %.1f%%, or %.1f megs (block size of %dk)", share,
             static_cast<double>(usage) / kCacheMegabyte, static_cast<int>(file->PieceLength / 1024));
  }
}

int Cache_GetFileTotals(CacheStruct *cache, const char *path, double *efficiency, uint64_t *usage) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(efficiency);
  CORE_CHECK_POINTER(usage);
  *efficiency = 0;
  *usage = 0;
  if (!Cache_Lock(cache)) return 0;
  // A name too long for a record yields null; both results then stay 0 and the call still returns
  // 1.
  if (CacheFileStruct *file = Cache_FindFile(cache, path)) ComputeFileTotals(file, efficiency, usage);
  Cache_Unlock(cache);
  return 1;
}

int Cache_GetFileWriteFailures(CacheStruct *cache, const char *path, int *count) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(count);
  *count = 0;
  // A return of 0 separates "could not look" from a file that has no failures, as the count is 0
  // in both cases.
  if (!Cache_Lock(cache)) return 0;
  if (CacheFileStruct *file = Cache_FindFile(cache, path)) *count = file->WriteFailures;
  Cache_Unlock(cache);
  return 1;
}

int Cache_ReportFile(CacheStruct *cache, const char *path) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  if (!Cache_Lock(cache)) return 0;
  if (CacheFileStruct *file = Cache_FindFile(cache, path)) {
    double efficiency = 0;
    uint64_t usage = 0;
    ComputeFileTotals(file, &efficiency, &usage);
    PrintStats(cache, file, efficiency, usage);
  }
  Cache_Unlock(cache);
  return 1;
}

// Every record's lines, with the average efficiency over the records and the total usage.
void Cache_ReportAll(CacheStruct *cache) {
  double efficiencySum = 0;
  uint64_t usageSum = 0;
  int records = 0;
  // The average needs a full pass before the first line is posted. It is a plain mean over
  // records, not weighted by bytes: 100.0 and 50.0 give 75.0, and a record without blocks counts
  // as 100.0.
  for (CacheFileStruct *file = cache->Files; file != nullptr; file = file->Next) {
    double efficiency = 0;
    uint64_t usage = 0;
    ComputeFileTotals(file, &efficiency, &usage);
    efficiencySum += efficiency;
    usageSum += usage;
    records++;
  }
  if (records == 0) return;
  for (CacheFileStruct *file = cache->Files; file != nullptr; file = file->Next) {
    PrintStats(cache, file, efficiencySum / records, usageSum);
  }
}
