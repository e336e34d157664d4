// Tracker replies under hostile input: any bytes go through the reply parser of a download's
// tracker. Nothing may read outside the body, one reply adds a bounded number of peers, and
// every peer it adds has a usable address and port.
#include <cstdint>
#include <cstring>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/tracker.h"
#include "fuzz/fuzz_start.h"

namespace {

struct Download {
  ManagerStruct *Manager = nullptr;
  BaseStruct *Base = nullptr;
  IPListStruct *List = nullptr;
  TrackerStruct *Tracker = nullptr;
};

Download &TheDownload() {
  static Download download = [] {
    Download made;
    ManagerMemberStruct *member = nullptr;
    Manager_Create(&made.Manager);
    Manager_SetLocalPort(made.Manager, 6881);
    Manager_AddMember(made.Manager, &member);
    Manager_GetMemberBase(made.Manager, member, &made.Base);
    Base_GetIPList(made.Base, &made.List);
    Tracker_Open(&made.Tracker);
    Tracker_SetParent(made.Tracker, made.Base);
    return made;
  }();
  return download;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Fuzz_StartQuietRuntime();
  Alert_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  Download &download = TheDownload();
  IPList_Clear(download.List);
  // The parser gets its own copy: the reader must not rely on a terminator after the body.
  uint8_t *body = size > 0 ? new uint8_t[size] : nullptr;
  if (body != nullptr) memcpy(body, data, size);
  Tracker_ParseResponse(download.Tracker, body, static_cast<int64_t>(size));
  delete[] body;
  if (download.List->Count > kTrackerMaxPeersPerReply) __builtin_trap();
  for (IPListMemberStruct *entry = download.List->Head; entry != nullptr; entry = entry->Next) {
    static const uint8_t kNone[4] = {0, 0, 0, 0};
    if (memcmp(entry->Address, kNone, 4) == 0 || entry->Port <= 0 || entry->Port > 65535) __builtin_trap();
  }
  uint32_t port = 0;
  Tracker_GetTraverseServerPort(download.Tracker, &port);
  if (port > 65535) __builtin_trap();
  if (download.Tracker->Interval < kTrackerMinInterval && download.Tracker->Interval != 0) __builtin_trap();
  return 0;
}
