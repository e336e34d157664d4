// Fixed-slot queue of equal-sized requests on three semaphores (filled, free, lock): any
// number of producers, one consumer (a multiplexer's worker thread).
#pragma once
#include <cstdint>

#include "udt/udtsem.h"

struct ReqQueueStruct {
  const char *ClassCheck;
  uint8_t **Slots;
  uint8_t *Block;
  int32_t QueueSize;
  int32_t RequestSize;
  int32_t ReadIndex;
  int32_t WriteIndex;
  SemaphoreStruct *Filled;
  SemaphoreStruct *Free;
  SemaphoreStruct *Lock;
};

int ReqQueue_Create(ReqQueueStruct **q);
int ReqQueue_Destroy(ReqQueueStruct **q);
int ReqQueue_Open(ReqQueueStruct *q, int queueSize, int requestSize);
// 0 when no slot is free (after waiting without limit when wait is set).
int ReqQueue_Put(ReqQueueStruct *q, int wait, const void *request);
// 0 when nothing is filled.
int ReqQueue_Get(ReqQueueStruct *q, int wait, void *request);
