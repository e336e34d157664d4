// Thread-local slots: a fixed per-thread array indexed by slots handed out from a bit mask.
// A freed slot may be handed out again; its stale per-thread values are cleared lazily by
// tagging each value with the slot's generation.
#include "udt/tls.h"

#include <atomic>

#include "runtime/core.h"

static const char kTlsTag[] = "tls.c";
constexpr int kTlsSlots = 64;

static std::atomic<uint64_t> gTlsUsed{0};
static std::atomic<uint32_t> gTlsGeneration[kTlsSlots];

struct TlsValue {
  uint32_t Generation;
  uintptr_t Value;
};
static thread_local TlsValue gTlsValues[kTlsSlots];

int Tls_Create(TlsStruct **tls) {
  CORE_CHECK_POINTER(tls);
  uint64_t used = gTlsUsed.load();
  int index = -1;
  for (;;) {
    index = -1;
    for (int i = 0; i < kTlsSlots; i++) {
      if ((used & (1ull << i)) == 0) {
        index = i;
        break;
      }
    }
    if (index < 0) {
      CORE_FAIL("TlsAlloc failed. LastError = %d\n", 8);
    }
    if (gTlsUsed.compare_exchange_weak(used, used | (1ull << index))) break;
  }
  gTlsGeneration[index].fetch_add(1);
  TlsStruct *t = MEMORY_NEW(TlsStruct);
  t->ClassCheck = kTlsTag;
  t->Index = index;
  *tls = t;
  return 1;
}

int Tls_SetValue(TlsStruct *tls, uintptr_t value) {
  CORE_CHECK_HANDLE(tls, kTlsTag);
  TlsValue &slot = gTlsValues[tls->Index];
  slot.Generation = gTlsGeneration[tls->Index].load(std::memory_order_relaxed);
  slot.Value = value;
  return 1;
}

int Tls_GetValue(TlsStruct *tls, uintptr_t *value) {
  CORE_CHECK_HANDLE(tls, kTlsTag);
  CORE_CHECK_POINTER(value);
  const TlsValue &slot = gTlsValues[tls->Index];
  *value = slot.Generation == gTlsGeneration[tls->Index].load(std::memory_order_relaxed) ? slot.Value : 0;
  return 1;
}

int Tls_Destroy(TlsStruct **tls) {
  CORE_CHECK_POINTER(tls);
  TlsStruct *t = *tls;
  CORE_CHECK_HANDLE(t, kTlsTag);
  gTlsUsed.fetch_and(~(1ull << t->Index));
  t->ClassCheck = nullptr;
  MEMORY_DELETE(t);
  *tls = nullptr;
  return 1;
}
