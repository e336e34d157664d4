// Lost sequence numbers as ordered, non-overlapping inclusive ranges (the sender's list of
// packets to resend, the receiver's list of holes). Neighbouring ranges are not joined.
#pragma once
#include <cstdint>

struct LossRange {
  int32_t First;
  int32_t Last;
  LossRange *Next;
};

struct LossListStruct {
  const char *ClassCheck;
  LossRange *Ranges;
  LossRange *Tail;
  LossRange *FreeNodes;
};

int LossList_Create(LossListStruct **list);
int LossList_Destroy(LossListStruct **list);
// added (may be null) = count of numbers not listed before.
int LossList_Insert(LossListStruct *list, int32_t first, int32_t last, int32_t *added);
int LossList_RemoveUpTo(LossListStruct *list, int32_t seq);
// 1 when seq was listed.
int LossList_Remove(LossListStruct *list, int32_t seq);
// 0 when empty.
int LossList_PopFirst(LossListStruct *list, int32_t *seq);
int LossList_GetFirst(LossListStruct *list, int32_t *seq);
int LossList_IsEmpty(LossListStruct *list);
// NAK payload words (a range as first | 0x80000000, last), never splitting a range.
int LossList_GetReport(LossListStruct *list, int32_t *words, int max, int *count);
