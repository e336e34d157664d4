// IP filter: allow and deny ranges of IPv4 addresses and a default verdict; the narrowest
// range that contains an address decides, an address in no range gets the default. The
// manager keeps one for incoming connections and tracker peers; the DHT keeps one as its
// skip list.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct ListaStruct;
struct PoolStruct;

constexpr uint32_t kIPFilterDeny = 0;
constexpr uint32_t kIPFilterAllow = 1;
constexpr int kIPFilterBuckets = 256;

struct IPFilterRangeStruct {
  uint8_t Verdict;
  uint32_t Low;  // the addresses read as big-endian numbers
  uint32_t High;
  uint8_t LowBytes[4];
  uint8_t HighBytes[4];
  IPFilterRangeStruct *Next;
  IPFilterRangeStruct *Previous;
  uint32_t Reach;  // the highest High of this range and of every range before it
};

struct IPFilterStruct {
  const char *ClassCheck;
  MutexStruct *Lock;
  uint32_t DefaultVerdict;
  PoolStruct *Pool;
  ListaStruct *Index;
  int RangeCount;
  IPFilterRangeStruct *First;
};

int IPFilter_Create(IPFilterStruct **filter);
int IPFilter_Destroy(IPFilterStruct **filter);
int IPFilter_SetDefault(IPFilterStruct *filter, uint32_t verdict);
// Adds an inclusive range, or replaces the verdict of an identical one; name is only a label.
int IPFilter_Add(IPFilterStruct *filter, const uint8_t low[4], const uint8_t high[4], uint32_t verdict,
                 const char *name);
// 1 when the address may be contacted, 0 when it is refused; the port takes no part.
int IPFilter_Check(IPFilterStruct *filter, const uint8_t address[4], int port);
int IPFilter_Clear(IPFilterStruct *filter);
// A one-address deny range "Local IP" for each address of this host.
int IPFilter_DenyLocalAddresses(IPFilterStruct *filter);
int IPFilter_Print(IPFilterStruct *filter);
