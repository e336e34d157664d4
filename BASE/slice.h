// Block request lists: ordered, locked lists of (piece, offset, length) blocks with a queued or
// requested state. Peer connections keep one for what they asked of a peer and one for what the
// peer asked of them, web sources one for their next range, the picker its priority and partial
// lists. A list may mirror its pieces into a bit field (the content's reserved set).
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct BitFieldStruct;
struct PoolStruct;

enum SliceState : uint32_t {
  kSliceQueued = 0,
  kSliceRequested = 1,
};

constexpr int32_t kSliceMaxRequestLength = 131072;

struct SliceStruct {
  uint32_t State;
  int32_t Piece;
  int32_t Offset;
  int32_t Length;
  SliceStruct *Next;
};

struct SliceListStruct {
  const char *ClassCheck;
  MutexStruct *Lock;
  SliceStruct *First;
  int32_t Count;
  int32_t RequestedCount;
  BitFieldStruct *Mirror;  // not owned
  BaseStruct *Base;        // not owned
  PoolStruct *Pool;
};

int Slice_Open(SliceListStruct **list);
// Frees the list even when blocks remain (a warning names their count); clears the handle.
int Slice_Close(SliceListStruct **list);
// Once; a second call is fatal.
int Slice_SetParent(SliceListStruct *list, BaseStruct *base);
int Slice_SetBitField(SliceListStruct *list, BitFieldStruct *mirror);
// 0 for a duplicate, which is set back to queued and reported.
int Slice_Add(SliceListStruct *list, int32_t piece, int32_t offset, int32_t length);
// Every block of the piece, by the content's slice size; duplicates are set back to queued quietly.
int Slice_AddPiece(SliceListStruct *list, int32_t piece);
// Clears the piece's mirror bit whatever other blocks of it remain; 0 when the node is not listed.
int Slice_Remove(SliceListStruct *list, SliceStruct *node);
// Clears the mirror bit only when no other block of the piece remains; 0 when not found.
int Slice_RemoveSlice(SliceListStruct *list, int32_t piece, int32_t offset, int32_t length);
int Slice_Clear(SliceListStruct *list);
int Slice_Find(SliceListStruct *list, SliceStruct **node, int32_t piece, int32_t offset, int32_t length);
int Slice_FindPiece(SliceListStruct *list, int32_t piece, SliceStruct **node);
int Slice_ContainsPiece(SliceListStruct *list, int32_t piece);
int Slice_Get(SliceListStruct *list, SliceStruct *node, int32_t *piece, int32_t *offset, int32_t *length);
int Slice_GetState(SliceListStruct *list, SliceStruct *node, uint32_t *state);
int Slice_SetState(SliceListStruct *list, SliceStruct *node, uint32_t state);
int Slice_ResetStates(SliceListStruct *list);
// 0 (node null) when the list is empty.
int Slice_First(SliceListStruct *list, SliceStruct **node);
// 0 (next null) at the end.
int Slice_Next(SliceListStruct *list, SliceStruct *node, SliceStruct **next);
int Slice_GetRequestedCount(SliceListStruct *list, int32_t *count);
int Slice_GetCount(SliceListStruct *list, int32_t *count);
int Slice_GetTotalLength(SliceListStruct *list, int64_t *length);
// Places where the piece changes along the list, the first node included.
int Slice_CountPieces(SliceListStruct *list, int32_t *count);
int Slice_GetSlicesPerPiece(SliceListStruct *list, int32_t *count);
// On an empty list: result 0 and the content's piece count stored.
int Slice_GetFirstPiece(SliceListStruct *list, int32_t *piece);
int Slice_IsEmpty(SliceListStruct *list);
// 1 when a block a peer asked for lies inside the torrent and is at most 131072 bytes long.
int Slice_IsValid(SliceListStruct *list, int32_t piece, int32_t offset, int32_t length);
