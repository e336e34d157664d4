// Block request lists. Blocks of one piece are kept in rising offset where a lower one is
// present; new pieces queue at the end. The list's mutex is innermost: under it the list calls
// only the bit field, its pool and the content's piece-size getters. Every reader takes it too,
// since the availability bar reads connections' lists from the main thread.
#include "BASE/slice.h"

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/content.h"
#include "runtime/bitfield.h"
#include "runtime/pool.h"

// Keeps a singly linked queue of block requests, each a piece, offset, length and a queued or
// requested state, in nodes drawn from the list's own pool. Adding goes through Insert and removal
// through Unlink, and these two with ChangeState keep Count and RequestedCount in step with the
// chain. An optional bit field mirrors which pieces have blocks here. Calls that need piece or
// block sizes reach the content through Base, so the parent must be set before them. The public
// calls check the handle, then take the lock around their work on the nodes, while the helpers
// that walk or change the chain expect it to be held already.
static const char kSliceTag[] = "slice.c";
constexpr int kSliceChunkMembers = 10;

namespace {

// Holds the list's mutex for a scope, so that early returns such as the duplicate exit in Insert
// still release it.
struct SliceLock {
  explicit SliceLock(SliceListStruct *list) : List(list) { Mutex_Lock(List->Lock, -1, CORE_SITE); }
  ~SliceLock() { Mutex_Unlock(List->Lock, CORE_SITE); }
  SliceListStruct *List;
};

ContentStruct *ContentOf(SliceListStruct *list) {
  ContentStruct *content = nullptr;
  if (list->Base != nullptr) Base_GetContent(list->Base, &content);
  CORE_CHECK_POINTER(content);
  return content;
}

// The early return matters: setting the same state twice must not count twice. With 3 requested,
// moving one node back to queued gives 2, and repeating the call leaves 2.
void ChangeState(SliceListStruct *list, SliceStruct *node, uint32_t state) {
  if (node->State == state) return;
  node->State = state;
  list->RequestedCount += state == kSliceRequested ? 1 : -1;
  CORE_ASSERT(list->RequestedCount >= 0 && list->RequestedCount <= list->Count, "Requested count out of step");
}

// A missing mirror or a piece outside its bits is skipped silently; the block itself is still
// queued.
void MirrorSet(SliceListStruct *list, int32_t piece) {
  if (list->Mirror != nullptr && piece >= 0 && piece < list->Mirror->BitCount) BitField_Set(list->Mirror, piece);
}

void MirrorClear(SliceListStruct *list, int32_t piece) {
  if (list->Mirror != nullptr && piece >= 0 && piece < list->Mirror->BitCount) BitField_Clear(list->Mirror, piece);
}

// With the lock held.
int Insert(SliceListStruct *list, int32_t piece, int32_t offset, int32_t length, int report) {
  SliceStruct *below = nullptr;
  SliceStruct *last = nullptr;
  for (SliceStruct *node = list->First; node != nullptr; node = node->Next) {
    if (node->Piece == piece && node->Offset == offset && node->Length == length) {
      // Asking again for a block that was already requested puts it back to queued, so it can be
      // sent once more; RequestedCount drops with it.
      ChangeState(list, node, kSliceQueued);
      MirrorSet(list, piece);
      if (report) Alert_Post(kAlertWarning, kAlertLevelNormal, "Duplicate request made [%d:%d:%d]\n", piece, offset, length);
      return 0;
    }
    // The last match in list order wins. With piece 3 at offsets 0 and 32768 followed by piece 5,
    // adding piece 3 at 16384 stops at offset 0 and lands between the two.
    if (node->Piece == piece && node->Offset < offset) below = node;
    last = node;
  }
  auto *fresh = static_cast<SliceStruct *>(Pool_Alloc(list->Pool, sizeof(SliceStruct), CORE_SITE));
  fresh->State = kSliceQueued;
  fresh->Piece = piece;
  fresh->Offset = offset;
  fresh->Length = length;
  fresh->Next = nullptr;
  MirrorSet(list, piece);
  // With no lower block of the piece the new node goes behind the last one; both are null only for
  // an empty list, where it becomes First.
  SliceStruct *after = below != nullptr ? below : last;
  if (after == nullptr) {
    list->First = fresh;
  } else {
    fresh->Next = after->Next;
    after->Next = fresh;
  }
  list->Count++;
  return 1;
}

// With the lock held; 0 when the node is not in the list.
int Unlink(SliceListStruct *list, SliceStruct *node) {
  SliceStruct *previous = nullptr;
  SliceStruct *walk = list->First;
  while (walk != nullptr && walk != node) {
    previous = walk;
    walk = walk->Next;
  }
  if (walk == nullptr) return 0;
  // Takes a requested node out of RequestedCount while it is still readable; after Pool_Free its
  // state is gone.
  ChangeState(list, node, kSliceQueued);
  if (previous == nullptr) {
    list->First = node->Next;
  } else {
    previous->Next = node->Next;
  }
  list->Count--;
  Pool_Free(list->Pool, &node, sizeof(SliceStruct), CORE_SITE);
  return 1;
}

SliceStruct *FindLocked(SliceListStruct *list, int32_t piece, int32_t offset, int32_t length) {
  for (SliceStruct *node = list->First; node != nullptr; node = node->Next) {
    if (node->Piece == piece && node->Offset == offset && node->Length == length) return node;
  }
  return nullptr;
}

SliceStruct *FindPieceLocked(SliceListStruct *list, int32_t piece) {
  for (SliceStruct *node = list->First; node != nullptr; node = node->Next) {
    if (node->Piece == piece) return node;
  }
  return nullptr;
}

int32_t SliceSizeOf(SliceListStruct *list) {
  int32_t size = 0;
  Content_GetSliceSize(ContentOf(list), &size);
  return size;
}

// Rounds up, so a short tail counts as a block: a piece of 40000 bytes with 16384-byte blocks
// gives 2 + 1 = 3. An unknown or zero size gives 0, and Slice_AddPiece then adds nothing.
int32_t PieceSliceCount(SliceListStruct *list, int32_t piece) {
  int32_t size = 0;
  Content_GetPieceSize(ContentOf(list), piece, &size);
  int32_t slice = SliceSizeOf(list);
  if (size <= 0 || slice <= 0) return 0;
  return size / slice + (size % slice != 0 ? 1 : 0);
}

// Only the tail block differs: for 40000 bytes and 16384-byte blocks, block 2 is 40000 % 16384 =
// 7232 long. The block size must not be zero here; the loop in Slice_AddPiece guarantees that,
// since its block count is 0 in that case.
int32_t SliceLength(SliceListStruct *list, int32_t piece, int32_t block) {
  int32_t size = 0;
  Content_GetPieceSize(ContentOf(list), piece, &size);
  int32_t slice = SliceSizeOf(list);
  if (size % slice != 0 && block == size / slice) return size % slice;
  return slice;
}

}  // namespace

int Slice_Open(SliceListStruct **list) {
  CORE_CHECK_POINTER(list);
  SliceListStruct *made = MEMORY_NEW(SliceListStruct);
  made->ClassCheck = kSliceTag;
  Mutex_Create(&made->Lock);
  Pool_Create(&made->Pool, CORE_SITE);
  Pool_SetMemberSize(made->Pool, sizeof(SliceStruct));
  Pool_SetChunkMembers(made->Pool, kSliceChunkMembers);
  *list = made;
  return 1;
}

int Slice_Close(SliceListStruct **list) {
  CORE_CHECK_POINTER(list);
  SliceListStruct *doomed = *list;
  CORE_CHECK_HANDLE(doomed, kSliceTag);
  if (doomed->Count != 0) {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Member list count not empty (%d)\n", doomed->Count);
  }
  {
    // The inner scope releases the mutex before Mutex_Destroy, and the nodes go back to the pool
    // before Pool_Destroy.
    SliceLock lock(doomed);
    while (doomed->First != nullptr) Unlink(doomed, doomed->First);
  }
  Pool_Destroy(&doomed->Pool);
  Mutex_Destroy(&doomed->Lock);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *list = nullptr;
  return 1;
}

// Accepted once per list; the base is only stored, and closing the list does not release it.
int Slice_SetParent(SliceListStruct *list, BaseStruct *base) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(base);
  if (list->Base != nullptr) {
    CORE_FAIL("Parent handle already set\n");
  }
  list->Base = base;
  return 1;
}

// The bit field stays the caller's and must outlive its use here. Blocks already queued are not
// copied into it; null turns mirroring off.
int Slice_SetBitField(SliceListStruct *list, BitFieldStruct *mirror) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  list->Mirror = mirror;
  return 1;
}

int Slice_Add(SliceListStruct *list, int32_t piece, int32_t offset, int32_t length) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  SliceLock lock(list);
  return Insert(list, piece, offset, length, 1);
}

// Queues all blocks of a piece under one lock, so no other thread sees half of it. Blocks already
// present go back to queued without a warning, and the result is 1 even if nothing was added.
int Slice_AddPiece(SliceListStruct *list, int32_t piece) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  SliceLock lock(list);
  int32_t blocks = PieceSliceCount(list, piece);
  int32_t slice = SliceSizeOf(list);
  for (int32_t block = 0; block < blocks; block++) {
    Insert(list, piece, block * slice, SliceLength(list, piece, block), 0);
  }
  return 1;
}

int Slice_Remove(SliceListStruct *list, SliceStruct *node) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(node);
  SliceLock lock(list);
  // Read before Unlink, which returns the node to the pool. The node must therefore still be live
  // when passed in.
  int32_t piece = node->Piece;
  if (!Unlink(list, node)) return 0;
  MirrorClear(list, piece);
  return 1;
}

int Slice_RemoveSlice(SliceListStruct *list, int32_t piece, int32_t offset, int32_t length) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  SliceLock lock(list);
  SliceStruct *node = FindLocked(list, piece, offset, length);
  if (node == nullptr) return 0;
  Unlink(list, node);
  // One critical section for the removal and the check, so the bit cannot be cleared under a
  // block that another thread adds in between.
  if (FindPieceLocked(list, piece) == nullptr) MirrorClear(list, piece);
  return 1;
}

int Slice_Clear(SliceListStruct *list) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  SliceLock lock(list);
  while (list->First != nullptr) {
    // Saved first, since the node is gone by the time its mirror bit is cleared.
    int32_t piece = list->First->Piece;
    Unlink(list, list->First);
    MirrorClear(list, piece);
  }
  return 1;
}

// The node handed out belongs to the list and is valid only until that block is removed; the lock
// is already released on return.
int Slice_Find(SliceListStruct *list, SliceStruct **node, int32_t piece, int32_t offset, int32_t length) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(node);
  SliceLock lock(list);
  *node = FindLocked(list, piece, offset, length);
  return *node != nullptr ? 1 : 0;
}

int Slice_FindPiece(SliceListStruct *list, int32_t piece, SliceStruct **node) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(node);
  SliceLock lock(list);
  *node = FindPieceLocked(list, piece);
  return *node != nullptr ? 1 : 0;
}

int Slice_ContainsPiece(SliceListStruct *list, int32_t piece) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  SliceLock lock(list);
  return FindPieceLocked(list, piece) != nullptr ? 1 : 0;
}

int Slice_Get(SliceListStruct *list, SliceStruct *node, int32_t *piece, int32_t *offset, int32_t *length) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(piece);
  CORE_CHECK_POINTER(offset);
  CORE_CHECK_POINTER(length);
  SliceLock lock(list);
  *piece = node->Piece;
  *offset = node->Offset;
  *length = node->Length;
  return 1;
}

int Slice_GetState(SliceListStruct *list, SliceStruct *node, uint32_t *state) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(state);
  SliceLock lock(list);
  *state = node->State;
  return 1;
}

int Slice_SetState(SliceListStruct *list, SliceStruct *node, uint32_t state) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(node);
  // ChangeState counts down for anything other than requested, so a third value would upset
  // RequestedCount.
  CORE_ASSERT(state == kSliceQueued || state == kSliceRequested, "Block state is 0 or 1");
  SliceLock lock(list);
  ChangeState(list, node, state);
  return 1;
}

int Slice_ResetStates(SliceListStruct *list) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  SliceLock lock(list);
  // Writes the states directly and zeroes the count once, in place of one adjustment per node.
  for (SliceStruct *node = list->First; node != nullptr; node = node->Next) node->State = kSliceQueued;
  list->RequestedCount = 0;
  return 1;
}

int Slice_First(SliceListStruct *list, SliceStruct **node) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(node);
  SliceLock lock(list);
  *node = list->First;
  return *node != nullptr ? 1 : 0;
}

// When removing during a walk, fetch the next node before removing the current one.
int Slice_Next(SliceListStruct *list, SliceStruct *node, SliceStruct **next) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(next);
  SliceLock lock(list);
  *next = node->Next;
  return *next != nullptr ? 1 : 0;
}

int Slice_GetRequestedCount(SliceListStruct *list, int32_t *count) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(count);
  SliceLock lock(list);
  *count = list->RequestedCount;
  return 1;
}

int Slice_GetCount(SliceListStruct *list, int32_t *count) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(count);
  SliceLock lock(list);
  *count = list->Count;
  return 1;
}

int Slice_GetTotalLength(SliceListStruct *list, int64_t *length) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(length);
  SliceLock lock(list);
  // Summed in 64 bits, because the lengths of many blocks together can pass the 32-bit range.
  int64_t total = 0;
  for (SliceStruct *node = list->First; node != nullptr; node = node->Next) total += node->Length;
  *length = total;
  return 1;
}

// Counts the places where the piece changes from one node to the next, in a single pass: pieces 4,
// 4, 7 give 2.
int Slice_CountPieces(SliceListStruct *list, int32_t *count) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(count);
  SliceLock lock(list);
  int32_t pieces = 0;
  const SliceStruct *previous = nullptr;
  for (const SliceStruct *node = list->First; node != nullptr; previous = node, node = node->Next) {
    if (previous == nullptr || node->Piece != previous->Piece) pieces++;
  }
  *count = pieces;
  return 1;
}

int Slice_GetSlicesPerPiece(SliceListStruct *list, int32_t *count) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(count);
  *count = PieceSliceCount(list, 0);
  return 1;
}

// Returns 0 for an empty list and then stores the piece count, one past the last valid index, so
// check the result before using the value as a piece.
int Slice_GetFirstPiece(SliceListStruct *list, int32_t *piece) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  CORE_CHECK_POINTER(piece);
  {
    SliceLock lock(list);
    if (list->First != nullptr) {
      *piece = list->First->Piece;
      return 1;
    }
  }
  *piece = 0;
  Content_GetPieceCount(ContentOf(list), piece);
  return 0;
}

int Slice_IsEmpty(SliceListStruct *list) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  SliceLock lock(list);
  return list->First == nullptr ? 1 : 0;
}

// Checks a request against the content's bounds only; the list's nodes are not consulted, so no
// lock is taken. A block ending exactly at the piece's end passes, and one byte more fails.
int Slice_IsValid(SliceListStruct *list, int32_t piece, int32_t offset, int32_t length) {
  CORE_CHECK_HANDLE(list, kSliceTag);
  ContentStruct *content = ContentOf(list);
  int32_t pieces = 0;
  Content_GetPieceCount(content, &pieces);
  if (piece < 0 || piece >= pieces || offset < 0) return 0;
  if (length < 1 || length > kSliceMaxRequestLength) return 0;
  int32_t size = 0;
  if (!Content_GetPieceSize(content, piece, &size)) return 0;
  // In 64 bits: a peer's offset near 2^31 must not wrap into range.
  return static_cast<int64_t>(offset) + length <= size ? 1 : 0;
}
