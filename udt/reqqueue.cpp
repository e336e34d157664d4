// Request queue of a multiplexer: callers' threads put requests in, the worker takes at most
// one per round without waiting.
#include "udt/reqqueue.h"

#include <cstring>

#include "runtime/core.h"

// Passes requests between threads by copying them through a ring of slots. Free counts empty slots
// and Filled counts waiting requests, so a thread claims a slot or a request before it touches the
// ring, while Lock guards the copy and the indexes. ReqQueue_Open must finish before the first put
// or get, and no thread may still use the queue when it is destroyed.
static const char kReqQueueTag[] = "reqqueue.c";

int ReqQueue_Create(ReqQueueStruct **q) {
  CORE_CHECK_POINTER(q);
  ReqQueueStruct *r = MEMORY_NEW(ReqQueueStruct);
  r->ClassCheck = kReqQueueTag;
  *q = r;
  return 1;
}

int ReqQueue_Destroy(ReqQueueStruct **q) {
  CORE_CHECK_POINTER(q);
  ReqQueueStruct *r = *q;
  CORE_CHECK_HANDLE(r, kReqQueueTag);
  // The null tests cover a queue that was created but never opened.
  if (r->Filled != nullptr) Semaphore_Delete(&r->Filled);
  if (r->Free != nullptr) Semaphore_Delete(&r->Free);
  if (r->Lock != nullptr) Semaphore_Delete(&r->Lock);
  if (r->Block != nullptr) {
    Memory_Free(r->Block, static_cast<int64_t>(r->QueueSize) * r->RequestSize, 0, CORE_SITE);
    Memory_Free(r->Slots, sizeof(uint8_t *) * static_cast<int64_t>(r->QueueSize), 0, CORE_SITE);
  }
  r->ClassCheck = nullptr;
  MEMORY_DELETE(r);
  *q = nullptr;
  return 1;
}

int ReqQueue_Open(ReqQueueStruct *q, int queueSize, int requestSize) {
  CORE_CHECK_HANDLE(q, kReqQueueTag);
  CORE_VERIFY(queueSize > 0, "ReqQueue_Open: QueueSize value (%d) is not positive\n", queueSize);
  CORE_VERIFY(requestSize > 0, "ReqQueue_Open: RequestSize value (%d) is not positive\n", requestSize);
  CORE_VERIFY(q->Block == nullptr, "Do not call ReqQueue_Open more then once\n");
  q->QueueSize = queueSize;
  q->RequestSize = requestSize;
  q->Block = static_cast<uint8_t *>(Memory_Alloc(static_cast<int64_t>(queueSize) * requestSize, 0, CORE_SITE));
  q->Slots = static_cast<uint8_t **>(Memory_Alloc(sizeof(uint8_t *) * static_cast<int64_t>(queueSize), 0, CORE_SITE));
  // Slot i starts i * requestSize bytes into the block: requests of 40 bytes start at 0, 40 and
  // 80. The 64-bit product keeps large queues from overflowing an int.
  for (int i = 0; i < queueSize; i++) q->Slots[i] = q->Block + static_cast<int64_t>(i) * requestSize;
  Semaphore_Create(&q->Filled);
  Semaphore_Create(&q->Free);
  // Every slot starts free, while Filled gets no post until a request is stored. The single post
  // to Lock below lets one thread in at a time.
  Semaphore_PostMultiple(q->Free, queueSize);
  Semaphore_Create(&q->Lock);
  Semaphore_PostMultiple(q->Lock, 1);
  return 1;
}

int ReqQueue_Put(ReqQueueStruct *q, int wait, const void *request) {
  CORE_CHECK_HANDLE(q, kReqQueueTag);
  CORE_CHECK_POINTER(request);
  // Waits for a slot before taking Lock. The other way round, a producer waiting on a full queue
  // would hold Lock and ReqQueue_Get could never free a slot.
  if (!Semaphore_TimedWait(q->Free, wait ? kSemaphoreInfinite : 0)) return 0;
  Semaphore_TimedWait(q->Lock, kSemaphoreInfinite);
  // The bytes are copied, so the caller may reuse its request on return; whatever a pointer inside
  // it refers to must live on until the worker is done.
  memcpy(q->Slots[q->WriteIndex], request, q->RequestSize);
  q->WriteIndex = (q->WriteIndex + 1) % q->QueueSize;
  Semaphore_PostMultiple(q->Lock, 1);
  // Posted after the copy, so a consumer cannot claim a slot that is not yet written.
  Semaphore_PostMultiple(q->Filled, 1);
  return 1;
}

int ReqQueue_Get(ReqQueueStruct *q, int wait, void *request) {
  CORE_CHECK_HANDLE(q, kReqQueueTag);
  CORE_CHECK_POINTER(request);
  if (!Semaphore_TimedWait(q->Filled, wait ? kSemaphoreInfinite : 0)) return 0;
  Semaphore_TimedWait(q->Lock, kSemaphoreInfinite);
  memcpy(request, q->Slots[q->ReadIndex], q->RequestSize);
  q->ReadIndex = (q->ReadIndex + 1) % q->QueueSize;
  Semaphore_PostMultiple(q->Lock, 1);
  // Only now may a producer overwrite the slot, since its contents have been copied out.
  Semaphore_PostMultiple(q->Free, 1);
  return 1;
}
