// ACK window: a fixed ring from tail to head. Searching from the tail finds the entry an
// ACK2 names; entries before it belong to ACKs whose ACK2 was lost.
#include "udt/ackwindow.h"

#include "runtime/core.h"

static const char kAckWindowTag[] = "ackwindow.c";

int AckWindow_Create(AckWindowStruct **w) {
  CORE_CHECK_POINTER(w);
  AckWindowStruct *a = MEMORY_NEW(AckWindowStruct);
  a->ClassCheck = kAckWindowTag;
  *w = a;
  return 1;
}

int AckWindow_Destroy(AckWindowStruct **w) {
  CORE_CHECK_POINTER(w);
  AckWindowStruct *a = *w;
  CORE_CHECK_HANDLE(a, kAckWindowTag);
  a->ClassCheck = nullptr;
  MEMORY_DELETE(a);
  *w = nullptr;
  return 1;
}

int AckWindow_Store(AckWindowStruct *w, int32_t ackNo, int32_t position, double time) {
  CORE_CHECK_HANDLE(w, kAckWindowTag);
  w->Entries[w->Head] = {ackNo, position, time};
  w->Head = (w->Head + 1) % kAckWindowSize;
  if (w->Head == w->Tail) w->Tail = (w->Tail + 1) % kAckWindowSize;
  return 1;
}

int AckWindow_Acknowledge(AckWindowStruct *w, int32_t ackNo, int32_t *position, double *time) {
  CORE_CHECK_HANDLE(w, kAckWindowTag);
  for (int i = w->Tail; i != w->Head; i = (i + 1) % kAckWindowSize) {
    if (w->Entries[i].AckNo == ackNo) {
      *position = w->Entries[i].Position;
      *time = w->Entries[i].Time;
      w->Tail = (i + 1) % kAckWindowSize;
      return 1;
    }
  }
  return 0;
}
