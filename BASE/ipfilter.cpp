// IP filter. The ranges form one list sorted by low, then high; an offset index of 256
// buckets gives a walk its starting range near the address. Ranges may nest: a wide range
// that starts before that starting range can still hold the address, so every range also
// keeps the highest end among the ranges up to it, and a check walks back from the start while
// that reach still covers the address. Without ranges wider than their neighbours that walk
// stops at once.
#include "BASE/ipfilter.h"

#include <cstring>

#include "net/sockets.h"
#include "runtime/lista.h"
#include "runtime/pool.h"

static const char kIPFilterTag[] = "ipfilter.c";
constexpr int kIPFilterChunkMembers = 100;
constexpr int kLockForever = -1;

static uint32_t IPFilter_Number(const uint8_t bytes[4]) {
  IPv4Address address;
  memcpy(address.Bytes, bytes, 4);
  uint32_t number = 0;
  Socket_IPToU32(&address, &number);
  return number;
}

static void IPFilter_Lock(IPFilterStruct *filter) {
  int locked = Mutex_Lock(filter->Lock, kLockForever, CORE_SITE);
  CORE_ASSERT(locked, "IP filter lock failed\n");
}

// The whole list under the lock: sorted by low, then high, linked both ways, counted, and
// every reach the highest end of its range and of every range before it.
static bool IPFilter_IsWhole(const IPFilterStruct *filter) {
  int count = 0;
  const IPFilterRangeStruct *previous = nullptr;
  for (const IPFilterRangeStruct *r = filter->First; r != nullptr; previous = r, r = r->Next) {
    if (r->Previous != previous || ++count > filter->RangeCount) return false;
    uint32_t reach = previous != nullptr && previous->Reach > r->High ? previous->Reach : r->High;
    if (r->Reach != reach) return false;
    if (previous != nullptr && (previous->Low > r->Low || (previous->Low == r->Low && previous->High > r->High))) {
      return false;
    }
  }
  return count == filter->RangeCount;
}
static void IPFilter_Unlock(IPFilterStruct *filter) { Mutex_Unlock(filter->Lock, CORE_SITE); }

int IPFilter_Create(IPFilterStruct **filter) {
  CORE_CHECK_POINTER(filter);
  IPFilterStruct *created = MEMORY_NEW(IPFilterStruct);
  created->ClassCheck = kIPFilterTag;
  Mutex_Create(&created->Lock);
  created->DefaultVerdict = kIPFilterAllow;
  Pool_Create(&created->Pool, CORE_SITE);
  Pool_SetMemberSize(created->Pool, sizeof(IPFilterRangeStruct));
  Pool_SetChunkMembers(created->Pool, kIPFilterChunkMembers);
  Lista_Create(&created->Index);
  Lista_SetBuckets(created->Index, kIPFilterBuckets);
  *filter = created;
  return 1;
}

static void IPFilter_FreeRanges(IPFilterStruct *filter) {
  IPFilterRangeStruct *range = filter->First;
  while (range != nullptr) {
    IPFilterRangeStruct *next = range->Next;
    Pool_Free(filter->Pool, &range, sizeof(IPFilterRangeStruct), CORE_SITE);
    range = next;
  }
  filter->First = nullptr;
  filter->RangeCount = 0;
}

int IPFilter_Destroy(IPFilterStruct **filter) {
  CORE_CHECK_POINTER(filter);
  IPFilterStruct *doomed = *filter;
  CORE_CHECK_HANDLE(doomed, kIPFilterTag);
  IPFilter_Lock(doomed);
  IPFilter_FreeRanges(doomed);
  Lista_Destroy(&doomed->Index);
  Pool_Destroy(&doomed->Pool);
  IPFilter_Unlock(doomed);
  Mutex_Destroy(&doomed->Lock);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *filter = nullptr;
  return 1;
}

int IPFilter_SetDefault(IPFilterStruct *filter, uint32_t verdict) {
  CORE_CHECK_HANDLE(filter, kIPFilterTag);
  filter->DefaultVerdict = verdict;
  return 1;
}

int IPFilter_Add(IPFilterStruct *filter, const uint8_t low[4], const uint8_t high[4], uint32_t verdict,
                 const char *name) {
  CORE_CHECK_HANDLE(filter, kIPFilterTag);
  CORE_CHECK_POINTER(low);
  CORE_CHECK_POINTER(high);
  (void)name;
  uint32_t l = IPFilter_Number(low);
  uint32_t h = IPFilter_Number(high);
  IPFilter_Lock(filter);
  void *seek = nullptr;
  Lista_Seek(filter->Index, l, &seek);
  IPFilterRangeStruct *predecessor = static_cast<IPFilterRangeStruct *>(seek);
  IPFilterRangeStruct *walk = predecessor != nullptr ? predecessor->Next : filter->First;
  for (; walk != nullptr; walk = walk->Next) {
    if (walk->Low == l && walk->High == h && memcmp(walk->LowBytes, low, 4) == 0 &&
        memcmp(walk->HighBytes, high, 4) == 0) {
      walk->Verdict = static_cast<uint8_t>(verdict);
      IPFilter_Unlock(filter);
      return 1;
    }
    if (walk->Low > l || (walk->Low == l && walk->High > h)) break;
    predecessor = walk;
  }
  auto *range = static_cast<IPFilterRangeStruct *>(Pool_Alloc(filter->Pool, sizeof(IPFilterRangeStruct), CORE_SITE));
  *range = IPFilterRangeStruct{};
  range->Verdict = static_cast<uint8_t>(verdict);
  range->Low = l;
  range->High = h;
  memcpy(range->LowBytes, low, 4);
  memcpy(range->HighBytes, high, 4);
  range->Previous = predecessor;
  range->Next = predecessor != nullptr ? predecessor->Next : filter->First;
  if (range->Next != nullptr) range->Next->Previous = range;
  if (predecessor != nullptr) {
    predecessor->Next = range;
  } else {
    filter->First = range;
  }
  range->Reach = predecessor != nullptr && predecessor->Reach > h ? predecessor->Reach : h;
  for (IPFilterRangeStruct *after = range->Next; after != nullptr && after->Reach < range->Reach; after = after->Next) {
    after->Reach = range->Reach;
  }
  Lista_Record(filter->Index, l, range);
  filter->RangeCount++;
  CORE_INVARIANT(IPFilter_IsWhole(filter), "IP filter ranges out of order or reach\n");
  IPFilter_Unlock(filter);
  return 1;
}

int IPFilter_Check(IPFilterStruct *filter, const uint8_t address[4], int port) {
  CORE_CHECK_HANDLE(filter, kIPFilterTag);
  CORE_CHECK_POINTER(address);
  (void)port;
  uint32_t a = IPFilter_Number(address);
  IPFilter_Lock(filter);
  void *seek = nullptr;
  Lista_Seek(filter->Index, a, &seek);
  IPFilterRangeStruct *start = seek != nullptr ? static_cast<IPFilterRangeStruct *>(seek) : filter->First;
  const IPFilterRangeStruct *kept = nullptr;
  for (const IPFilterRangeStruct *range = start; range != nullptr && range->Low <= a; range = range->Next) {
    if (a <= range->High && (kept == nullptr || range->High - range->Low < kept->High - kept->Low)) kept = range;
  }
  // Ranges before the start all begin below the address; of equally narrow ones the lower
  // start wins, and walking back meets the lower starts last.
  if (start != nullptr) {
    for (const IPFilterRangeStruct *range = start->Previous; range != nullptr && range->Reach >= a;
         range = range->Previous) {
      if (a <= range->High && (kept == nullptr || range->High - range->Low <= kept->High - kept->Low)) kept = range;
    }
  }
  uint32_t verdict = kept != nullptr ? kept->Verdict : filter->DefaultVerdict;
  IPFilter_Unlock(filter);
  return verdict == kIPFilterAllow ? 1 : 0;
}

int IPFilter_Clear(IPFilterStruct *filter) {
  CORE_CHECK_HANDLE(filter, kIPFilterTag);
  IPFilter_Lock(filter);
  IPFilter_FreeRanges(filter);
  Lista_Reset(filter->Index);
  IPFilter_Unlock(filter);
  return 1;
}

int IPFilter_DenyLocalAddresses(IPFilterStruct *filter) {
  CORE_CHECK_HANDLE(filter, kIPFilterTag);
  IPv4Address address;
  for (uint32_t index = 0; Socket_GetLocalAddressByIndex(index, &address); index++) {
    IPFilter_Add(filter, address.Bytes, address.Bytes, kIPFilterDeny, "Local IP");
  }
  return 1;
}

int IPFilter_Print(IPFilterStruct *filter) {
  CORE_CHECK_HANDLE(filter, kIPFilterTag);
  IPFilter_Lock(filter);
  for (const IPFilterRangeStruct *range = filter->First; range != nullptr; range = range->Next) {
    Core_Print("Filter [%d.%d.%d.%d to %d.%d.%d.%d] [%s]\n", range->LowBytes[0], range->LowBytes[1],
               range->LowBytes[2], range->LowBytes[3], range->HighBytes[0], range->HighBytes[1], range->HighBytes[2],
               range->HighBytes[3], range->Verdict == kIPFilterAllow ? "Allow" : "Deny");
  }
  IPFilter_Unlock(filter);
  return 1;
}
