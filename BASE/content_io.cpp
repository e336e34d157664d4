// Content, working half: block reads and writes through the file list, piece verification
// against the SHA-1 hashes, acceptance into the have set, the existing-data check before a
// download runs, the resume file and erasing. The engine thread (blocks, acceptance) and the
// checking worker both change have, scanned and the bytes left, always under the content mutex;
// pieces are hashed before it is taken and nothing else is called while it is held.
#include <climits>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/content_internal.h"
#include "BASE/filelist.h"
#include "BASE/kickstrt.h"
#include "BASE/manager.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/sha1.h"

constexpr int kContentLostRangeBatch = 16;

static void Content_Lock(ContentStruct *content) { Mutex_Lock(content->Lock, -1, CORE_SITE); }
static void Content_Unlock(ContentStruct *content) { Mutex_Unlock(content->Lock, CORE_SITE); }

int Content_LockState(ContentStruct *content) {
  CORE_CHECK_HANDLE(content, kContentTag);
  Content_Lock(content);
  return 1;
}

int Content_UnlockState(ContentStruct *content) {
  CORE_CHECK_HANDLE(content, kContentTag);
  Content_Unlock(content);
  return 1;
}

int Content_HasPiece(ContentStruct *content, int32_t piece) {
  CORE_CHECK_HANDLE(content, kContentTag);
  if (piece < 0 || piece >= content->PieceCount) return 0;
  Content_Lock(content);
  int result = BitField_IsSet(content->Have, piece);
  Content_Unlock(content);
  return result;
}

int Content_CopyHaveBytes(ContentStruct *content, void *buffer, int size) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(buffer);
  Content_Lock(content);
  int result = BitField_GetBytes(content->Have, buffer, size);
  Content_Unlock(content);
  return result;
}

static uint64_t Content_CountLeftLocked(ContentStruct *content) {
  uint64_t left = 0;
  for (int32_t piece = 0; piece < content->PieceCount; piece++) {
    if (BitField_IsSet(content->Wanted, piece) && !BitField_IsSet(content->Have, piece)) {
      int32_t size = 0;
      Content_GetPieceSize(content, piece, &size);
      left += static_cast<uint64_t>(size);
    }
  }
  return left;
}

int Content_ApplyHaveBytes(ContentStruct *content, const void *bytes, int size) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(bytes);
  Content_Lock(content);
  int bytesNeeded = 0;
  BitField_GetByteSize(content->Have, &bytesNeeded);
  int result = size == bytesNeeded;
  if (result) {
    BitField_SetBytes(content->Have, bytes, size);
    // Spare bits of the last byte belong to no piece.
    for (int32_t bit = content->PieceCount; bit < size * 8; bit++) {
      auto *raw = content->Have->Bytes;
      raw[bit / 8] = static_cast<uint8_t>(raw[bit / 8] & ~(0x80 >> (bit % 8)));
    }
    BitField_Recount(content->Have);
    content->BytesLeft = Content_CountLeftLocked(content);
  }
  Content_Unlock(content);
  return result;
}

int Content_RecountBytesLeft(ContentStruct *content) {
  CORE_CHECK_HANDLE(content, kContentTag);
  Content_Lock(content);
  content->BytesLeft = Content_CountLeftLocked(content);
  Content_Unlock(content);
  return 1;
}

int Content_GetBytesLeft(ContentStruct *content, uint64_t *bytes) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(bytes);
  Content_Lock(content);
  *bytes = content->BytesLeft;
  Content_Unlock(content);
  return 1;
}

int Content_GetHashFailures(ContentStruct *content, uint32_t *count) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(count);
  Content_Lock(content);
  *count = content->HashFailures;
  Content_Unlock(content);
  return 1;
}

int Content_IsScanning(ContentStruct *content, uint32_t *flag) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(flag);
  Content_Lock(content);
  *flag = content->Scanning;
  Content_Unlock(content);
  return 1;
}

int Content_GetScanProgress(ContentStruct *content, int32_t *piece) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(piece);
  Content_Lock(content);
  *piece = content->ScanPosition;
  Content_Unlock(content);
  return 1;
}

int Content_GetWriteFault(ContentStruct *content, uint32_t *fault, char *buffer, int size) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(fault);
  CORE_CHECK_POINTER(buffer);
  Content_Lock(content);
  *fault = content->WriteFault;
  String_CopyN(buffer, content->WriteFaultText, size);
  Content_Unlock(content);
  return 1;
}

int Content_NoteWriteFault(ContentStruct *content, const char *path) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(path);
  if (content->WriteFault != kContentWriteFaultNone) return 1;
  // A write that failed while less than a piece is free failed for want of room.
  int64_t free = 0;
  int full = content->OutputPath[0] != 0 && File_GetFreeSpace(content->OutputPath, &free) &&
             free < static_cast<int64_t>(content->PieceLength);
  Content_Lock(content);
  if (content->WriteFault == kContentWriteFaultNone) {
    content->WriteFault = full ? kContentWriteFaultDiskFull : kContentWriteFaultError;
    String_Format(content->WriteFaultText, sizeof(content->WriteFaultText), "Unable to write data to disk [%s]%s", path,
                  full ? " (the disk is full)" : "");
  }
  Content_Unlock(content);
  return 1;
}

int Content_ClearWriteFault(ContentStruct *content) {
  CORE_CHECK_HANDLE(content, kContentTag);
  Content_Lock(content);
  content->WriteFault = kContentWriteFaultNone;
  content->WriteFaultText[0] = 0;
  Content_Unlock(content);
  return 1;
}

// ---- blocks ---------------------------------------------------------------------------------

// A block must lie inside its piece; a hostile peer must not reach another piece's bytes.
static int Content_CheckBlock(ContentStruct *content, int32_t piece, int32_t offset, int32_t length) {
  int32_t size = 0;
  if (Content_GetPieceSize(content, piece, &size) && offset >= 0 && length >= 0 &&
      static_cast<int64_t>(offset) + length <= size) {
    return 1;
  }
  Content_Post(kAlertError, "Block outside its piece (%d:%d:%d)", piece, offset, length);
  return 0;
}

static uint64_t Content_Offset(ContentStruct *content, int32_t piece, int32_t offset) {
  return static_cast<uint64_t>(piece) * static_cast<uint64_t>(content->PieceLength) + static_cast<uint64_t>(offset);
}

int Content_ReadBlock(ContentStruct *content, void *buffer, int32_t piece, int32_t offset, int32_t length) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(buffer);
  if (!Content_CheckBlock(content, piece, offset, length)) return 0;
  return FileList_Read(content->FileList, buffer, Content_Offset(content, piece, offset), length);
}

int Content_WriteBlock(ContentStruct *content, const void *buffer, int32_t piece, int32_t offset, int32_t length) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(buffer);
  if (!Content_CheckBlock(content, piece, offset, length)) return 0;
  // A verified piece is never written again: a late copy of a block (end game, a second source)
  // could only damage data already taken as intact.
  if (Content_HasPiece(content, piece)) {
    Content_Log(content, "Block of a verified piece left unwritten [%d:%d:%d]", piece, offset, length);
    return 1;
  }
  int written = FileList_Write(content->FileList, buffer, Content_Offset(content, piece, offset), length);
  Content_HashArrival(content, piece, offset, buffer, length, written);
  if (written) return 1;
  Content_NoteWriteFault(content, content->OutputPath);
  return 0;
}

int Content_HashPiece(ContentStruct *content, int32_t piece, void *digest, int size) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(digest);
  int32_t pieceSize = 0;
  if (!Content_GetPieceSize(content, piece, &pieceSize)) return 0;
  uint8_t *buffer = nullptr;
  if (!Manager_LockSharedBuffer(content->Manager, &buffer, content->PieceLength)) return 0;
  int result = Content_ReadBlock(content, buffer, piece, 0, pieceSize);
  if (result) Content_Hash(content, buffer, pieceSize, digest, size);
  Manager_UnlockSharedBuffer(content->Manager);
  return result;
}

static const uint8_t *Content_StoredHash(ContentStruct *content, int32_t piece) {
  return content->PieceHashes + static_cast<int64_t>(piece) * kContentHashSize;
}

// 1 (logged) when the digest is not the piece's own.
static int Content_DigestFails(ContentStruct *content, int32_t piece, const uint8_t *digest) {
  const uint8_t *stored = Content_StoredHash(content, piece);
  if (Memory_Compare(digest, stored, kContentHashSize)) return 0;
  char storedText[2 * kContentHashSize + 1];
  char digestText[2 * kContentHashSize + 1];
  Content_HashToText(stored, storedText, sizeof(storedText));
  Content_HashToText(digest, digestText, sizeof(digestText));
  Content_Log(content, "Piece failed (%d) integrity check [%d] [%s != %s]", content->HashFailures, piece,
              static_cast<const char *>(storedText), static_cast<const char *>(digestText));
  return 1;
}

// The piece's digest, computed once: from its running hash when its bytes went in in order
// (what is stored, whoever wrote it), else from the bytes the caller holds as written, else
// read back. The caller's bytes hash with a context of their own: the content's one is the
// shared read buffer's, and the existing-data check may be using it. 0 when the read fails.
static int Content_PieceDigest(ContentStruct *content, int32_t piece, const void *bytes, uint8_t *digest) {
  int32_t size = 0;
  Content_GetPieceSize(content, piece, &size);
  if (Content_TakeArrivalDigest(content, piece, size, digest)) return 1;
  if (bytes == nullptr) return Content_HashPiece(content, piece, digest, kContentHashSize);
  SHA1Struct *context = nullptr;
  SHA1_Create(&context);
  SHA1_Update(context, bytes, size);
  SHA1_Final(context);
  SHA1_GetDigest(context, digest, kContentHashSize);
  SHA1_Destroy(&context);
  return 1;
}

// 0 when the piece is good or verification is off, 1 when it failed.
static int Content_Verify(ContentStruct *content, int32_t piece, const void *bytes) {
  if (!content->Verify) return 0;
  uint8_t digest[kContentHashSize];
  if (!Content_PieceDigest(content, piece, bytes, digest)) {
    Content_Post(kAlertError, "Unable to get hash value for index [%d]", piece);
    return 1;
  }
  return Content_DigestFails(content, piece, digest);
}

int Content_VerifyPiece(ContentStruct *content, int32_t piece) {
  CORE_CHECK_HANDLE(content, kContentTag);
  return Content_Verify(content, piece, nullptr);
}

// Resume files are on for this download, and the manager has them on.
static int Content_AcceleratorAllowed(ContentStruct *content, KickstartStruct **kick) {
  *kick = nullptr;
  if (content->Manager == nullptr || content->Base == nullptr) return 0;
  Manager_GetKickstart(content->Manager, kick);
  uint32_t enabled = 0;
  uint32_t allowed = 0;
  Kickstart_IsEnabled(*kick, &enabled);
  Base_IsAcceleratorEnabled(content->Base, &allowed);
  return enabled && allowed;
}

// The resume file is written only when every block reached the disk.
static int Content_WriteAccelerator(ContentStruct *content, KickstartStruct *kick) {
  int32_t failures = 0;
  FileList_SumCacheFailures(content->FileList, &failures);
  if (failures > 0) {
    Content_Post(kAlertWarning, "Acceleration skipped due to write failures (%d)", failures);
    return 1;
  }
  return Kickstart_SaveBase(kick, content->Base);
}

// Over a copy of have taken under the content mutex.
int Content_MarkCompleted(ContentStruct *content, int mode, int32_t piece) {
  CORE_CHECK_HANDLE(content, kContentTag);
  Mutex_Lock(content->FilesLock, -1, CORE_SITE);
  Content_Lock(content);
  BitField_Copy(content->HaveCopy, content->Have);
  Content_Unlock(content);
  int written = FileList_MarkCompleted(content->FileList, content->HaveCopy, mode, piece);
  Mutex_Unlock(content->FilesLock, CORE_SITE);
  // The data stays in the cache, but a completion the disk does not hold is no completion.
  if (!written) Content_NoteWriteFault(content, content->OutputPath);
  return written;
}

// Verifies from bytes when given, else from what the file list reads back.
static int Content_Accept(ContentStruct *content, int32_t piece, const void *bytes, uint32_t *corrupt) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(corrupt);
  *corrupt = 0;
  if (piece < 0 || piece >= content->PieceCount) {
    Content_Post(kAlertError, "Piece index invalid [%d]", piece);
    *corrupt = 1;
    return 0;
  }
  if (Content_HasPiece(content, piece)) {
    Content_Log(content, "Piece authenticated already [%d]", piece);
    return 1;
  }
  if (Content_Verify(content, piece, bytes)) {
    Content_Lock(content);
    content->HashFailures++;
    Content_Unlock(content);
    *corrupt = 1;
    return 0;
  }
  int32_t size = 0;
  Content_GetPieceSize(content, piece, &size);
  Content_Lock(content);
  int already = BitField_IsSet(content->Have, piece);
  int left = 0;
  if (!already) {
    BitField_Set(content->Have, piece);
    if (BitField_IsSet(content->Wanted, piece)) content->BytesLeft -= static_cast<uint64_t>(size);
  }
  BitField_GetClearCount(content->Have, &left);
  uint64_t bytesLeft = content->BytesLeft;
  Content_Unlock(content);
  if (already) {
    Content_Log(content, "Piece authenticated already [%d]", piece);
    return 1;
  }
  Content_Log(content, "Piece passes authentication [%d] [%d left] [%I64dk]", piece, left,
              static_cast<int64_t>(bytesLeft / 1024));
  // The verified piece goes to disk now; when it cannot, the disk holds no more.
  if (!FileList_CachePiece(content->FileList, piece)) Content_NoteWriteFault(content, content->OutputPath);
  Content_CheckLostWrites(content);
  Content_MarkCompleted(content, 1, piece);
  KickstartStruct *kick = nullptr;
  if (Content_AcceleratorAllowed(content, &kick)) {
    Content_Lock(content);
    int full = BitField_IsFull(content->Have);
    Content_Unlock(content);
    if (full) Content_WriteAccelerator(content, kick);
  }
  return 1;
}

int Content_AcceptPiece(ContentStruct *content, int32_t piece, uint32_t *corrupt) {
  return Content_Accept(content, piece, nullptr, corrupt);
}

int Content_AcceptPieceBytes(ContentStruct *content, int32_t piece, const void *bytes, uint32_t *corrupt) {
  CORE_CHECK_POINTER(bytes);
  return Content_Accept(content, piece, bytes, corrupt);
}

// ---- lost writes ----------------------------------------------------------------------------

// The pieces a lost range of one file touched, first to last; 0 when it touches none.
static int Content_LostPieces(ContentStruct *content, int64_t fileOffset, const CacheLostRangeStruct &range,
                              int64_t *firstPiece, int64_t *lastPiece) {
  if (range.Length == 0) return 0;
  uint64_t first = static_cast<uint64_t>(fileOffset) + range.Offset;
  uint64_t last = first + range.Length - 1;
  *firstPiece = static_cast<int64_t>(first / static_cast<uint64_t>(content->PieceLength));
  *lastPiece = static_cast<int64_t>(last / static_cast<uint64_t>(content->PieceLength));
  if (*lastPiece >= content->PieceCount) *lastPiece = content->PieceCount - 1;
  return *firstPiece <= *lastPiece;
}

// Takes back the pieces a lost range of one file touched; returns how many left have.
static int Content_TakeBackRange(ContentStruct *content, int64_t fileOffset, const CacheLostRangeStruct &range) {
  int64_t firstPiece = 0, lastPiece = -1;
  if (!Content_LostPieces(content, fileOffset, range, &firstPiece, &lastPiece)) return 0;
  int taken = 0;
  for (int64_t piece = firstPiece; piece <= lastPiece; piece++) {
    int32_t size = 0;
    Content_GetPieceSize(content, static_cast<int32_t>(piece), &size);
    if (BitField_IsSet(content->Have, static_cast<int32_t>(piece))) {
      BitField_Clear(content->Have, static_cast<int32_t>(piece));
      if (BitField_IsSet(content->Wanted, static_cast<int32_t>(piece)))
        content->BytesLeft += static_cast<uint64_t>(size);
      taken++;
    }
  }
  return taken;
}

int Content_CheckLostWrites(ContentStruct *content) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CacheStruct *cache = nullptr;
  if (content->Manager == nullptr) return 0;
  Manager_GetCache(content->Manager, &cache);
  // The common case costs one load: nothing of any file is waiting.
  if (cache->LostCount.load(std::memory_order_acquire) == 0) return 0;
  int taken = 0;
  int lost = 0;
  FileListMemberStruct *entry = nullptr;
  for (FileList_GetFirstMember(content->FileList, &entry); entry != nullptr;
       FileList_GetNextMember(content->FileList, entry, &entry)) {
    char path[kFileListNameSize];
    if (!FileList_GetMemberPath(content->FileList, entry, path, sizeof(path))) continue;
    int64_t fileOffset = 0;
    FileList_GetMemberOffset(content->FileList, entry, &fileOffset);
    for (;;) {
      CacheLostRangeStruct ranges[kContentLostRangeBatch];
      int count = 0;
      Cache_TakeLostRanges(cache, path, ranges, kContentLostRangeBatch, &count);
      if (count == 0) break;
      lost += count;
      // A piece still in progress lost bytes too: what went into its running hash is no longer
      // what is stored, so it is read back when it completes. Dropped before the have bits are
      // taken back, so no digest of the lost bytes is used after that.
      for (int i = 0; i < count; i++) {
        int64_t firstPiece = 0, lastPiece = -1;
        if (Content_LostPieces(content, fileOffset, ranges[i], &firstPiece, &lastPiece)) {
          Content_ForgetArrival(content, static_cast<int32_t>(firstPiece), static_cast<int32_t>(lastPiece));
        }
      }
      Content_Lock(content);
      int batch = 0;
      for (int i = 0; i < count; i++) batch += Content_TakeBackRange(content, fileOffset, ranges[i]);
      taken += batch;
      content->PiecesLost += static_cast<uint32_t>(batch);
      Content_Unlock(content);
      Content_NoteWriteFault(content, path);
    }
  }
  if (lost > 0) {
    Content_Post(kAlertError, "Data lost on disk: %d pieces taken back to be fetched again", taken);
  }
  return taken;
}

// ---- the existing-data check ----------------------------------------------------------------

static int Content_CheckBlocks(ContentStruct *content) {
  EventStruct *abort = nullptr;
  Base_GetAbortEvent(content->Base, &abort);
  int32_t bits = content->PieceCount;
  int failed = 0;
  int32_t start = 0;
  Content_GetScanProgress(content, &start);
  for (int32_t piece = start; piece < bits; piece++) {
    int signalled = 0;
    if (!Event_Wait(abort, &signalled, 1, CORE_SITE) || signalled) {
      Content_Post(kAlertWarning, "Content scan aborted");
      return 0;
    }
    if (!BitField_IsSet(content->Wanted, piece)) {
      Content_Post(kAlertInformation, "Check block: %5d/%d -- Skip", piece, bits);
    } else {
      uint8_t digest[kContentHashSize];
      int good = Content_HashPiece(content, piece, digest, sizeof(digest)) &&
                 Memory_Compare(digest, Content_StoredHash(content, piece), kContentHashSize);
      int32_t size = 0;
      Content_GetPieceSize(content, piece, &size);
      Content_Lock(content);
      if (good && !BitField_IsSet(content->Have, piece)) {
        BitField_Set(content->Have, piece);
        content->BytesLeft -= static_cast<uint64_t>(size);
      }
      BitField_Set(content->Scanned, piece);
      Content_Unlock(content);
      if (good) {
        Content_Post(kAlertInformation, "Check block: %5d/%d -- Pass", piece, bits);
      } else {
        Content_Post(kAlertInformation, "Check block: %5d/%d -- Failed", piece, bits);
        failed++;
      }
    }
    Content_Lock(content);
    content->ScanPosition = piece + 1;
    Content_Unlock(content);
  }
  Content_Post(kAlertInformation, "Completed - (%d failed check)", failed);
  FileList_CacheReleaseAll(content->FileList);
  Content_CheckLostWrites(content);
  return 1;
}

int Content_ScanExisting(ContentStruct *content, int checkHashes) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_ASSERT(content->Base != nullptr, "The content is bound to its download before its data is checked");
  double started = Time_GetSeconds();
  if (!FileList_SetRootPath(content->FileList, content->OutputPath)) return 0;
  int32_t files = 0;
  FileList_GetCount(content->FileList, &files);
  if (content->OutputFilename[0] != 0 && files < 2) {
    FileListMemberStruct *entry = nullptr;
    if (!FileList_CheckName(content->OutputFilename)) return 0;
    if (FileList_GetFirstMember(content->FileList, &entry)) {
      FileList_SetMemberName(content->FileList, entry, content->OutputFilename);
    }
  }
  Content_Lock(content);
  content->Scanning = 1;
  Content_Unlock(content);
  // Files are created with a bit field of this call's own; the picker's one is changed under
  // the content mutex only.
  BitFieldStruct *fresh = nullptr;
  BitField_Create(&fresh);
  BitField_SetSize(fresh, content->PieceCount);
  int32_t fillPiece = 0;
  int32_t existing = 0;
  int created = FileList_CreateFiles(content->FileList, fresh, &fillPiece, &existing);
  Content_Lock(content);
  BitField_Combine(content->Scanned, fresh);
  Content_Unlock(content);
  BitField_Destroy(&fresh);
  if (!created) return 0;
  KickstartStruct *kick = nullptr;
  if (Content_AcceleratorAllowed(content, &kick) && existing == files && Kickstart_LoadBase(kick, content->Base)) {
    checkHashes = 0;
  }
  if (existing > 0) {
    if (checkHashes) {
      if (!Content_CheckBlocks(content)) return 0;
    } else {
      Content_RecountBytesLeft(content);
    }
  }
  // Also without existing files: zero-length files hold no piece and are complete at once.
  Content_MarkCompleted(content, 0, 0);
  Content_Lock(content);
  content->Scanning = 0;
  BitField_SetAll(content->Scanned);
  content->ScanPosition = content->PieceCount;
  int already = 0;
  BitField_GetSetCount(content->Have, &already);
  uint64_t left = content->BytesLeft;
  Content_Unlock(content);
  Content_Log(content, "Already/Total: %d/%d (%d existing/%I64d) (%.2f secs)", already, content->PieceCount, existing,
              static_cast<int64_t>(left), Time_GetSeconds() - started);
  return 1;
}

int Content_SaveAccelerator(ContentStruct *content) {
  if (!Content_IsValid(content)) return 0;
  KickstartStruct *kick = nullptr;
  if (!Content_AcceleratorAllowed(content, &kick)) return 1;
  Content_Lock(content);
  int finished = content->PieceCount >= 1 && content->ScanPosition == content->PieceCount;
  Content_Unlock(content);
  if (!finished) return 1;
  Content_WriteAccelerator(content, kick);
  return 1;
}

int Content_Erase(ContentStruct *content) {
  CORE_CHECK_HANDLE(content, kContentTag);
  return FileList_Erase(content->FileList);
}
