// Piece picker: which blocks a peer connection or web source requests next. In order: the
// priority list, the partial list (blocks handed back unfinished), another connection's queue
// near the end (hand-off), and otherwise whole pieces by the order mode. One per download, on
// the engine thread, with no lock of its own.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct BitBaseStruct;
struct BitFieldStruct;
struct ContentStruct;
struct ManagerStruct;
struct RandomStruct;
struct SliceListStruct;
struct WebBaseStruct;

enum PieceOrderMode : uint32_t {
  kPieceSequential = 0,
  kPieceRandom = 1,
  kPieceScarcity = 2,
  kPieceBackward = 3,
  kPieceScissor = 4,
  kPieceSequentialRanged = 5,
};

constexpr int kPieceTextSize = 320;

struct PieceStruct {
  const char *ClassCheck;
  uint32_t LogEnabled;
  uint32_t OrderMode;
  uint32_t Endgame;
  uint32_t PartialEnabled;
  uint32_t PriorityEnabled;
  int32_t SequentialStart;
  char Status[kPieceTextSize];
  SliceListStruct *Partial;
  SliceListStruct *Priority;
  uint8_t *Availability;
  int32_t AvailabilityCount;
  BitFieldStruct *Candidates;
  ManagerStruct *Manager;
  BaseStruct *Base;
  BitBaseStruct *BitBase;
  WebBaseStruct *WebBase;
  ContentStruct *Content;
  RandomStruct *Random;  // the download's generator, or the picker's own
  uint32_t OwnsRandom;
};

int Piece_Open(PieceStruct **picker);
int Piece_Close(PieceStruct **picker);
// Once (fatal on a second call); takes the download's peer set and web-source set with it.
int Piece_SetParent(PieceStruct *picker, BaseStruct *base);
// Another peer set in place of the download's, for hand-offs and cancels (tests); without a
// generator the picker draws from its own.
int Piece_SetPeerSet(PieceStruct *picker, BitBaseStruct *set);
int Piece_SetRandom(PieceStruct *picker, RandomStruct *generator);
int Piece_SetOrderMode(PieceStruct *picker, uint32_t mode);
int Piece_SetPriorityEnabled(PieceStruct *picker, uint32_t on);
int Piece_SetSequentialStart(PieceStruct *picker, int32_t index);
int Piece_SetLogEnabled(PieceStruct *picker, uint32_t on);
int Piece_GetEndgame(PieceStruct *picker, uint32_t *flag);
// "Unknown" for a value outside the table.
int Piece_GetOrderModeName(PieceStruct *picker, uint32_t mode, char *buffer, int size);
// Whole words, ASCII case ignored; an unknown text stores Sequential and returns 0.
int Piece_ParseOrderMode(PieceStruct *picker, const char *text, uint32_t *mode);
// requesterPieces null: the requester has every piece. 1 when blocks were added to list; fromList
// is 1 when they came from the priority or partial list or a hand-off.
int Piece_ChooseNext(PieceStruct *picker, void *requester, BitFieldStruct *requesterPieces, int partialsAllowed,
                     int handoffAllowed, int32_t currentPiece, SliceListStruct *list, int32_t mostPieces,
                     int32_t *chosen, uint32_t *fromList);
// Takes a stopping connection's blocks into the partial list and empties its list.
int Piece_QueuePartial(PieceStruct *picker, SliceListStruct *list);
// 0 only when the piece could not be queued.
int Piece_SetPriority(PieceStruct *picker, int32_t piece);
