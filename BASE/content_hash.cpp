// Content, pieces hashed as they arrive: a block written at the point up to which its piece has
// been hashed goes into that piece's running SHA-1 from the buffer it came in, so a piece whose
// blocks came in order is verified without reading it back through the cache and the storage.
// Anything else (a block out of order or over bytes already hashed, a failed write, bytes the
// cache gave up, more pieces in progress than there are slots) drops the piece's running hash,
// and verification reads the piece back as before. The slots have a mutex of their own, taken inside no other lock.
#include <cstring>

#include "BASE/content.h"
#include "BASE/content_internal.h"
#include "runtime/sha1.h"

namespace {

// Pieces in progress at once across the connections and web sources of one download; beyond
// this the least recently fed piece is read back instead.
constexpr int kArrivalSlots = 64;

struct ArrivalSlot {
  int32_t Piece;  // -1 when free
  int32_t Hashed;  // bytes of the piece in the running hash, from offset 0
  uint64_t LastUse;
  SHA1Struct *Sha1;
};

}  // namespace

struct ContentArrivalStruct {
  MutexStruct *Lock;
  uint64_t Uses;
  ArrivalSlot Slots[kArrivalSlots];
};

static ArrivalSlot *FindSlot(ContentArrivalStruct *arrival, int32_t piece) {
  for (ArrivalSlot &slot : arrival->Slots) {
    if (slot.Piece == piece) return &slot;
  }
  return nullptr;
}

int Content_OpenArrival(ContentArrivalStruct **arrival) {
  CORE_CHECK_POINTER(arrival);
  auto *made = MEMORY_NEW(ContentArrivalStruct);
  Mutex_Create(&made->Lock);
  for (ArrivalSlot &slot : made->Slots) {
    slot.Piece = -1;
    SHA1_Create(&slot.Sha1);
  }
  *arrival = made;
  return 1;
}

int Content_CloseArrival(ContentArrivalStruct **arrival) {
  CORE_CHECK_POINTER(arrival);
  ContentArrivalStruct *doomed = *arrival;
  if (doomed == nullptr) return 1;
  for (ArrivalSlot &slot : doomed->Slots) SHA1_Destroy(&slot.Sha1);
  Mutex_Destroy(&doomed->Lock);
  MEMORY_DELETE(doomed);
  *arrival = nullptr;
  return 1;
}

int Content_HashArrival(ContentStruct *content, int32_t piece, int32_t offset, const void *bytes, int32_t length,
                        int written) {
  CORE_CHECK_HANDLE(content, kContentTag);
  ContentArrivalStruct *arrival = content->Arrival;
  if (arrival == nullptr || !content->Verify) return 1;
  Mutex_Lock(arrival->Lock, -1, CORE_SITE);
  ArrivalSlot *slot = FindSlot(arrival, piece);
  if (slot != nullptr && (!written || offset != slot->Hashed)) {
    slot->Piece = -1;  // a gap or bytes written again: only a read-back can tell what is stored
    slot = nullptr;
  }
  if (slot == nullptr && written && offset == 0) {
    slot = &arrival->Slots[0];
    for (ArrivalSlot &candidate : arrival->Slots) {
      if (candidate.Piece < 0) {
        slot = &candidate;
        break;
      }
      if (candidate.LastUse < slot->LastUse) slot = &candidate;
    }
    slot->Piece = piece;
    slot->Hashed = 0;
    SHA1_Reset(slot->Sha1);
  }
  if (slot != nullptr) {
    SHA1_Update(slot->Sha1, bytes, length);
    slot->Hashed += length;
    slot->LastUse = ++arrival->Uses;
  }
  Mutex_Unlock(arrival->Lock, CORE_SITE);
  return 1;
}

int Content_ForgetArrival(ContentStruct *content, int32_t first, int32_t last) {
  CORE_CHECK_HANDLE(content, kContentTag);
  ContentArrivalStruct *arrival = content->Arrival;
  if (arrival == nullptr) return 1;
  Mutex_Lock(arrival->Lock, -1, CORE_SITE);
  for (ArrivalSlot &slot : arrival->Slots) {
    if (slot.Piece >= first && slot.Piece <= last) slot.Piece = -1;
  }
  Mutex_Unlock(arrival->Lock, CORE_SITE);
  return 1;
}

int Content_TakeArrivalDigest(ContentStruct *content, int32_t piece, int32_t size, void *digest) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(digest);
  ContentArrivalStruct *arrival = content->Arrival;
  if (arrival == nullptr) return 0;
  Mutex_Lock(arrival->Lock, -1, CORE_SITE);
  ArrivalSlot *slot = FindSlot(arrival, piece);
  int whole = slot != nullptr && slot->Hashed == size;
  if (whole) {
    SHA1_Final(slot->Sha1);
    SHA1_GetDigest(slot->Sha1, digest, kSHA1DigestSize);
    slot->Piece = -1;  // a piece fetched again is hashed afresh
  }
  Mutex_Unlock(arrival->Lock, CORE_SITE);
  return whole;
}
