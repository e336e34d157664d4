// The ring of sent full ACKs (ACK number, acknowledged position, send time) that an ACK2
// from the peer turns into an RTT sample.
#pragma once
#include <cstdint>

constexpr int kAckWindowSize = 4096;

struct AckWindowEntry {
  int32_t AckNo;
  int32_t Position;
  double Time;
};

struct AckWindowStruct {
  const char *ClassCheck;
  int32_t Head;
  int32_t Tail;
  AckWindowEntry Entries[kAckWindowSize];
};

int AckWindow_Create(AckWindowStruct **w);
int AckWindow_Destroy(AckWindowStruct **w);
// A full ring drops its oldest entry.
int AckWindow_Store(AckWindowStruct *w, int32_t ackNo, int32_t position, double time);
// 1 with position and time when ackNo lies between tail and head; it and all older entries
// are dropped. 0 changes nothing.
int AckWindow_Acknowledge(AckWindowStruct *w, int32_t ackNo, int32_t *position, double *time);
