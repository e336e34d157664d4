// Starting, opening, checking, pausing and stopping the transfer. Everything that touches the
// transfer options record lives in this file, which needs the transfer options module.
#include "CLIENT/skindl.h"

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/manager.h"
#include "CLIENT/trnthlpr_open.h"
#include "runtime/thread.h"

#if __has_include("CLIENT/trnthlpr.h")
#error "the open step over the transfer options record is not written yet"
#else
// ---- without the transfer options module: nothing can be opened ----------------------------

int SkinDownload_CreateOptions(SkinTransferStruct *transfer) {
  transfer->Options = nullptr;
  return 0;
}
int SkinDownload_DestroyOptions(SkinTransferStruct *transfer) {
  transfer->Options = nullptr;
  return 1;
}
int SkinDownload_GetPromptOnExit(SkinDownloadStruct *, uint32_t *flag) {
  *flag = 0;
  return 0;
}
int SkinDownload_Restart(SkinDownloadStruct *controller) {
  if (controller->Transfer == nullptr || controller->Transfer->Manager == nullptr) return 0;
  Core_Print("The transfer options module is not part of this build: nothing can be opened\n");
  SkinDownload_SetState(controller, kSkinStateFailure);
  return 0;
}
int SkinDownload_StartTransfer(SkinDownloadStruct *, uint32_t) { return 0; }
int SkinDownload_StopTransfer(SkinDownloadStruct *controller) { return controller->Transfer != nullptr; }
#endif

int SkinDownload_Stop(SkinDownloadStruct *controller) {
  SkinDownload_StartTransfer(controller, 0);
  return 1;
}

int SkinDownload_SetMaxPeers(SkinDownloadStruct *controller, int32_t count) {
  BaseStruct *base = nullptr;
  BitBaseStruct *set = nullptr;
  if (!SkinDownload_GetBase(controller, &base) || !Base_GetBitBase(base, &set)) return 0;
  if (count < 0) count = 0;
  if (count > kSkinMaxPeers) count = kSkinMaxPeers;
  return BitBase_SetMaxPeers(set, count);
}

// ---- speed limits: through the traffic-shape client once its module exists -----------------
int SkinDownload_SetThrottle(SkinDownloadStruct *controller, int, int32_t) { return controller->Transfer != nullptr; }
int SkinDownload_SetSpeedLimit(SkinDownloadStruct *, int, uint64_t) { return 1; }
int SkinDownload_GetSpeedLimit(SkinDownloadStruct *, int, uint64_t *bytes) {
  *bytes = 0;
  return 1;
}

int SkinDownload_JoinWorkers(SkinDownloadStruct *controller, uint32_t timeoutMs) {
  while (SkinWorkerStruct *worker = Linked_First(SkinWorkerStruct, &controller->Workers)) {
    if (!Thread_Wait(worker->Thread, timeoutMs)) {
      Core_Print("A worker did not end within %u ms\n", timeoutMs);
      return 0;
    }
    Thread_CloseHandle(&worker->Thread);
    Linked_Remove(SkinWorkerStruct, &controller->Workers, worker);
    MEMORY_DELETE(worker);
  }
  return 1;
}
