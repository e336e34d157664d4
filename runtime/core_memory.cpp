// The tracked allocator: every block is zeroed, 16-byte aligned and fenced by guard bytes;
// while tracking is on a record in front of it joins the list of live blocks, so frees with a
// wrong size, damaged guards and leaks are found and reported. Every failure is fatal.
#include "runtime/core.h"

#include <cstdlib>
#include <cstring>

#include "platform/heap.h"

// ---- tracked memory -------------------------------------------------------------------------

namespace {

// Behind every block while tracking is on, in the same allocation.
struct TrackRecord {
  int32_t Line;
  // Kept as a pointer and not copied, so the text has to outlive the block; a string literal does.
  const char *File;
  // The size as requested, before rounding. While tracking is on, the free has to repeat exactly
  // this number.
  int64_t Size;
  uint32_t Flags;
  uintptr_t Block;
  TrackRecord *Next;      // the next older block
  TrackRecord *Previous;  // the next newer block
};

// The counters and the list of records change under Core_Lock.
struct MemoryState {
  bool Tracking;
  int64_t Blocks;
  // Sum of BlockSize over the live blocks: rounded data plus guards, without the record, the front
  // padding or the slack.
  int64_t Bytes;
  int64_t Limit;
  int64_t PeakBlocks;
  int64_t PeakBytes;
  // Lowest and Highest only ever widen and a free does not shrink them, so they span every
  // allocation made so far. The starting values form an empty range that no address fits.
  uintptr_t Lowest;
  uintptr_t Highest;
  TrackRecord *Head;
};

MemoryState gMemory = {false, 0, 0, kMemoryNoLimit, 0, 0, UINTPTR_MAX, 0, nullptr};

// The tracking record sits in front of the block, in the same allocation, so that a free with
// a wrong size still finds it and reports the mismatch. The block starts 12 bytes before a
// 16-byte boundary, so the caller's data (4 bytes after the block's start) is 16-byte aligned.
constexpr uintptr_t kRecordArea = (sizeof(TrackRecord) + 15) & ~static_cast<uintptr_t>(15);
// With a 16-byte aligned allocation, 12 bytes of padding plus 4 guard bytes bring the caller's
// data to the next 16-byte boundary.
constexpr uintptr_t kGuardOffset = 12;
// Spare bytes after the block, so a corruption dump never reads past the allocation.
constexpr int64_t kSlack = 8;
// Keeps the additions in BlockSize and AllocationSize far from overflow.
constexpr int64_t kLargestRequest = INT64_MAX / 4;

// Adds 4 guard bytes on each side of the data rounded up to a multiple of 4: size 10 gives 12 + 8
// = 20.
inline int64_t BlockSize(int64_t size) { return (size + 11) & ~static_cast<int64_t>(3); }
inline int64_t DataSize(int64_t size) { return (size + 3) & ~static_cast<int64_t>(3); }
// Depends on the tracking state, so a block has to be freed in the same state it was allocated in,
// or the start of the allocation is computed wrongly.
inline uintptr_t FrontArea(bool tracking) { return (tracking ? kRecordArea : 0) + kGuardOffset; }
inline uintptr_t RecordAddress(uintptr_t block) { return block - kGuardOffset - kRecordArea; }
// The pattern comes from the block's address, so front and back guards are equal and can be
// recomputed without storing them. Block 0x104C gives 80 EA DF C5.
inline uint8_t GuardByte(uintptr_t block, int k) { return static_cast<uint8_t>(((block >> k) ^ 0xCC) & 0xFF); }

// For size 10 without tracking this is 12 + 20 + 8 = 40, rounded up to 48. Memory_Free recomputes
// it to know how much to wipe.
int64_t AllocationSize(int64_t size, bool tracking) {
  int64_t total = static_cast<int64_t>(FrontArea(tracking)) + BlockSize(size) + kSlack;
  return (total + 15) & ~static_cast<int64_t>(15);
}

// The order matters: each pointer is tested against the known address range before it is followed,
// then the links on both sides, and last the size and block given by the caller. Returns 1 or
// aborts.
int CheckTracker(TrackRecord *record, uintptr_t block, int64_t size, const char *file, int line) {
  // Lists the live blocks first and sets the site last, directly before the abort that follows
  // each call.
  auto fail = [](const char *site, int siteLine) {
    Memory_DumpTracked();
    Core_SetSite(site, siteLine);
  };
  if (!Memory_IsValidAddress(reinterpret_cast<uintptr_t>(record))) {
    fail("Unsafe", 0);
    Core_Abort("Tracker invalid address <0x%p>\n", record);
  }
  if (record->Next && !Memory_IsValidAddress(reinterpret_cast<uintptr_t>(record->Next))) {
    fail("Unsafe", 0);
    Core_Abort("Tracker next invalid address <0x%p->0x%p>\n", record, record->Next);
  }
  if (record->Previous && !Memory_IsValidAddress(reinterpret_cast<uintptr_t>(record->Previous))) {
    fail("Unsafe", 0);
    Core_Abort("Tracker prev invalid address <0x%p->0x%p>\n", record, record->Previous);
  }
  if (!Memory_IsValidAddress(record->Block)) {
    fail("Unsafe", 0);
    Core_Abort("Tracker pointer invalid address <0x%p->0x%p>\n", record, reinterpret_cast<void *>(record->Block));
  }
  if (record->Next && record->Next->Previous != record) {
    fail(file, line);
    Core_Abort("Tracker next invalid link <0x%p->0x%p->0x%p>\n", record, record->Next, record->Next->Previous);
  }
  if (record->Previous && record->Previous->Next != record) {
    fail(file, line);
    Core_Abort("Tracker prev invalid link <0x%p->0x%p->0x%p>\n", record, record->Previous, record->Previous->Next);
  }
  if (record->Size != size || record->Block != block) {
    fail(file, line);
    Core_Abort("Memory tracking mismatch (%I64d / %I64d) [0x%p / 0x%p]\n", static_cast<long long>(size),
               static_cast<long long>(record->Size), reinterpret_cast<void *>(block),
               reinterpret_cast<void *>(record->Block));
  }
  return 1;
}

// Walks every live block on each allocation and free, so the cost grows with the number of blocks.
// Callers already hold Core_Lock and Memory_CheckAll takes it again, so that lock has to be
// re-entrant.
void HeapCheck() {
  if (!(CoreDebugFlags & kCoreHeapCheck)) return;
  if (!gMemory.Tracking) {
    Core_Abort("Memory tracking must be enabled\n");
  }
  Memory_CheckAll();
}

}  // namespace

// Only the value 1 turns tracking on. Switch it only while no block is live, because the layout in
// front of a block and the list both depend on it.
void Memory_EnableTracking(int on) { gMemory.Tracking = on == 1; }

// Takes an untyped pointer because TrackRecord is private to this file. Casting const away is
// harmless here, as CheckTracker only reads the record.
int Memory_CheckTracker(const void *record, uintptr_t block, int64_t size, const char *file, int line) {
  return CheckTracker(static_cast<TrackRecord *>(const_cast<void *>(record)), block, size, file, line);
}

void *Memory_Alloc(int64_t size, uint32_t flags, const char *file, int line) {
  Core_Lock();
  Core_SetSite(file, line);
  HeapCheck();
  Core_SetSite(file, line);
  if (size < 1) Core_Abort("Invalid Memory Size (%I64d)\n", static_cast<long long>(size));
  // A request near the top of the 64-bit range would overflow the block size: it is over any
  // limit anyway.
  int64_t blockSize = size > kLargestRequest ? size : BlockSize(size);
  // The size test comes first so that the sum is not evaluated for huge requests. The limit is
  // compared with BlockSize totals, so guards and rounding count towards it.
  if (size > kLargestRequest || gMemory.Bytes + blockSize > gMemory.Limit) {
    Core_Abort("Memory exceeds limit ((%I64d + %I64d) / %I64d)\n", static_cast<long long>(gMemory.Bytes),
               static_cast<long long>(blockSize), static_cast<long long>(gMemory.Limit));
  }
  int64_t total = AllocationSize(size, gMemory.Tracking);
  void *raw = Platform_HeapAlloc(static_cast<size_t>(total));
  if (raw == nullptr) {
    // The flags choose only the message here; otherwise they are just stored in the record and
    // shown in the dump.
    if (flags == 2) {
      Core_Abort("No Local Memory available (%I64d / %I64d)\n", static_cast<long long>(size),
                 static_cast<long long>(blockSize));
    }
    Core_Abort("No Memory available (%I64d / %I64d)\n", static_cast<long long>(size), static_cast<long long>(blockSize));
  }
  // Clears the record as well as the data, which the linking below relies on: Previous is not
  // assigned and has to be null for the newest block.
  memset(raw, 0, static_cast<size_t>(total));
  uintptr_t block = reinterpret_cast<uintptr_t>(raw) + FrontArea(gMemory.Tracking);
  TrackRecord *record = nullptr;
  if (gMemory.Tracking) {
    record = reinterpret_cast<TrackRecord *>(RecordAddress(block));
    record->Line = line;
    record->File = file;
    record->Size = size;
    record->Flags = flags;
    record->Block = block;
    // New records go in at the head, so walking Next runs from the newest block to the oldest.
    record->Next = gMemory.Head;
    if (gMemory.Head) gMemory.Head->Previous = record;
    gMemory.Head = record;
  }
  if (reinterpret_cast<uintptr_t>(raw) < gMemory.Lowest) gMemory.Lowest = reinterpret_cast<uintptr_t>(raw);
  uintptr_t end = reinterpret_cast<uintptr_t>(raw) + static_cast<uintptr_t>(total);
  if (end > gMemory.Highest) gMemory.Highest = end;
  uint8_t *bytes = reinterpret_cast<uint8_t *>(block);
  // The back guard follows the rounded data: for size 10 it starts at block + 4 + 12.
  uint8_t *back = bytes + 4 + DataSize(size);
  for (int k = 0; k < 4; k++) {
    bytes[k] = GuardByte(block, k);
    back[k] = GuardByte(block, k);
  }
  gMemory.Blocks++;
  gMemory.Bytes += blockSize;
  if (gMemory.Blocks > gMemory.PeakBlocks) gMemory.PeakBlocks = gMemory.Blocks;
  if (gMemory.Bytes > gMemory.PeakBytes) gMemory.PeakBytes = gMemory.Bytes;
  Core_Unlock();
  void *pointer = bytes + 4;
  if (CoreDebugFlags & kCoreLogAllocations) {
    Core_Print("-- Alloc 0x%p 0x%p: %10I64d [%s / %d]\n", pointer, record, static_cast<long long>(size), file, line);
  }
  return pointer;
}

void *Memory_Free(void *pointer, int64_t size, uint32_t flags, const char *file, int line) {
  (void)flags;
  // For a null pointer this wraps around, but the value is not used before the null test below has
  // aborted.
  uintptr_t block = reinterpret_cast<uintptr_t>(pointer) - 4;
  if (CoreDebugFlags & kCoreLogAllocations) {
    const void *record = (pointer && gMemory.Tracking) ? reinterpret_cast<const void *>(RecordAddress(block)) : nullptr;
    Core_Print("-- Free  0x%p 0x%p: %10I64d [%s / %d]\n", pointer, record, static_cast<long long>(size), file, line);
  }
  Core_Lock();
  Core_SetSite(file, line);
  HeapCheck();
  Core_SetSite(file, line);
  if (size < 1) Core_Abort("Invalid Memory Size (%I64d)\n", static_cast<long long>(size));
  if (pointer == nullptr) {
    Core_Abort("No Memory address to free (%I64d / %I64d)\n", static_cast<long long>(size),
               static_cast<long long>(BlockSize(size)));
  }
  if (gMemory.Tracking) {
    TrackRecord *record = reinterpret_cast<TrackRecord *>(RecordAddress(block));
    // Runs before the unlinking, because the next lines write through both neighbours.
    CheckTracker(record, block, size, file, line);
    if (record->Previous) record->Previous->Next = record->Next;
    if (record->Next) record->Next->Previous = record->Previous;
    // The head has no newer neighbour, so in practice the next older record takes its place, or
    // null when the list becomes empty.
    if (gMemory.Head == record) gMemory.Head = record->Previous ? record->Previous : record->Next;
    memset(record, 0, sizeof(*record));
  }
  // Without tracking this is the only test of the size: a size that rounds to another multiple of
  // 4 looks for the back guard in the wrong place.
  Memory_CheckGuards(1, block, size, file, line);
  int64_t total = AllocationSize(size, gMemory.Tracking);
  void *raw = reinterpret_cast<void *>(block - FrontArea(gMemory.Tracking));
  // Wipes data, guards and front area together, so it has to come after every check that reads
  // them.
  memset(raw, 0, static_cast<size_t>(total));
  Platform_HeapFree(raw);
  gMemory.Blocks--;
  gMemory.Bytes -= BlockSize(size);
  Core_Unlock();
  // The result is null on every return, so a caller can clear its pointer by assigning it.
  return nullptr;
}

// Resets the counters but not the list, the address range or the tracking state. Call it before
// the first allocation: blocks already live would no longer be counted, and their frees would
// drive the totals below zero.
int Memory_Init(int64_t limit) {
  if (CoreDebugFlags & kCoreReports) Core_PrintBanner("Memory Init");
  Core_Lock();
  gMemory.Blocks = 0;
  gMemory.Bytes = 0;
  gMemory.PeakBlocks = 0;
  gMemory.PeakBytes = 0;
  gMemory.Limit = limit;
  Core_Unlock();
  if (CoreDebugFlags & kCoreReports) {
    if (limit == kMemoryNoLimit) {
      Core_Print("Memory Initialized (Maximum)\n");
    } else {
      Core_Print("Memory Initialized (limit %I64dk)\n", static_cast<long long>(limit / 1024));
    }
    Core_PrintBanner(nullptr);
  }
  return 1;
}

// Reports leaks but does not free them, and returns 1 either way.
int Memory_Exit() {
  if (CoreDebugFlags & kCoreReports) {
    Core_PrintBanner("Memory Remove");
    Core_Print("Maximum Memory in use (%I64d / %I64dk)\n", static_cast<long long>(gMemory.PeakBlocks),
               static_cast<long long>(gMemory.PeakBytes / 1024));
  }
  if (gMemory.Bytes > 0) {
    // Small totals are shown in bytes because the division would print them as 0k; 1500 bytes
    // appear as 1k.
    if (gMemory.Bytes < 1024) {
      Core_Print("Not all memory was free'd (%I64d / %I64db)\n", static_cast<long long>(gMemory.Blocks),
                 static_cast<long long>(gMemory.Bytes));
    } else {
      Core_Print("Not all memory was free'd (%I64d / %I64dk)\n", static_cast<long long>(gMemory.Blocks),
                 static_cast<long long>(gMemory.Bytes / 1024));
    }
    Core_Lock();
    Memory_DumpTracked();
    Core_Unlock();
  }
  if (CoreDebugFlags & kCoreReports) Core_PrintBanner(nullptr);
  return 1;
}

// A range test with both ends included. It rejects wild pointers but does not prove that an
// address belongs to a live block.
int Memory_IsValidAddress(uintptr_t address) { return address >= gMemory.Lowest && address <= gMemory.Highest; }

// Returns 1 when both guards are intact. Damage aborts if fatal is 1 and otherwise returns 0 after
// printing; an address out of range aborts in either case.
int Memory_CheckGuards(int fatal, uintptr_t block, int64_t size, const char *file, int line) {
  if (!Memory_IsValidAddress(block) || !Memory_IsValidAddress(block + static_cast<uintptr_t>(size))) {
    Memory_DumpTracked();
    Core_SetSite(file, line);
    Core_Abort("Invalid memory address (%I64d) <From:0x%p To:0x%p>\n", static_cast<long long>(size),
               reinterpret_cast<void *>(block), reinterpret_cast<void *>(block + static_cast<uintptr_t>(size)));
  }
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(block);
  const uint8_t *back = bytes + 4 + DataSize(size);
  int before = 0;
  int after = 0;
  for (int k = 0; k < 4; k++) {
    if (bytes[k] != GuardByte(block, k)) before++;
    if (back[k] != GuardByte(block, k)) after++;
  }
  if (before == 0 && after == 0) return 1;
  const void *pointer = bytes + 4;
  Core_PrintUnlocked("Memory corrupt (%I64d) <Addr:0x%p Before:%d After:%d Max:%d>\n", static_cast<long long>(size),
                     pointer, before, after, 4);
  char line8[64];
  int at = String_Format(line8, sizeof(line8), "Expected:");
  for (int k = 0; k < 4; k++) at += String_Format(line8 + at, sizeof(line8) - at, " %.2X", GuardByte(block, k));
  String_AppendN(line8, "\n", sizeof(line8));
  Core_PrintUnlocked("%s", static_cast<const char *>(line8));
  // Prints the 4 guard bytes and the 4 bytes after them. The longest line is 17 characters of
  // title, 8 times 3 for the bytes and a line end, 42 in all, which fits the 64-byte buffer.
  auto dump = [&line8](const char *title, const uint8_t *from) {
    int n = String_Format(line8, sizeof(line8), "%s", title);
    for (int k = 0; k < 8; k++) n += String_Format(line8 + n, sizeof(line8) - n, " %.2X", from[k]);
    String_AppendN(line8, "\n", sizeof(line8));
    Core_PrintUnlocked("%s", static_cast<const char *>(line8));
  };
  if (before) dump("Prior corruption:", bytes);
  if (after) dump("After corruption:", back);
  if (fatal == 1) {
    Memory_DumpTracked();
    Core_SetSite(file, line);
    Core_Abort("Memory corrupt (%I64d) <Addr:0x%p Before:%d After:%d Max:%d>\n", static_cast<long long>(size), pointer,
               before, after, 4);
  }
  return 0;
}

int Memory_CheckAll() {
  Core_Lock();
  int failed = 0;
  int64_t walked = 0;
  for (TrackRecord *record = gMemory.Head; record; record = record->Next) {
    // Size and block come from the record itself, so the mismatch test cannot fail here; what
    // counts are the address and link tests.
    CheckTracker(record, record->Block, record->Size, record->File, record->Line);
    // Not fatal, so each damaged block is printed before the abort after the loop.
    if (!Memory_CheckGuards(0, record->Block, record->Size, record->File, record->Line)) failed++;
    walked++;
  }
  if (failed) {
    Memory_DumpTracked();
    Core_Abort("Failure in internal memory check (%d blocks failed)\n", failed);
  }
  // Catches a list that lost or gained records even though each link looks right.
  if (gMemory.Tracking && walked != gMemory.Blocks) {
    Core_Abort("Check mismatch of allocation count (%I64d != %I64d)\n", static_cast<long long>(gMemory.Blocks),
               static_cast<long long>(walked));
  }
  Core_Unlock();
  return 1;
}

// Takes no lock and prints through the unlocked call, so callers that share the heap should hold
// Core_Lock, as Memory_Exit does.
int Memory_DumpTracked() {
  if (!gMemory.Tracking) return 1;
  for (TrackRecord *record = gMemory.Head; record; record = record->Next) {
    // Block + 4 is the address the caller was given.
    Core_PrintUnlocked("Memory Tracking: 0x%p alloc'd from [Line %d/%s] [%I64d/0x%.8X]\n",
                       reinterpret_cast<void *>(record->Block + 4), record->Line, record->File,
                       static_cast<long long>(record->Size), record->Flags);
  }
  return 1;
}

// All four values are read under one lock and so belong to the same moment. Null outputs are
// skipped.
void Memory_GetUsage(int64_t *blocks, int64_t *bytes, int64_t *peakBlocks, int64_t *peakBytes) {
  Core_Lock();
  if (blocks) *blocks = gMemory.Blocks;
  if (bytes) *bytes = gMemory.Bytes;
  if (peakBlocks) *peakBlocks = gMemory.PeakBlocks;
  if (peakBytes) *peakBytes = gMemory.PeakBytes;
  Core_Unlock();
}
