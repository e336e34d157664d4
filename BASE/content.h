// Content: what one download fetches. Where its metainfo comes from (a file, a URL through the
// HTTP client, bytes in memory, or a plain file on a web server without metainfo), the info
// hash, the piece geometry and hashes, the tracker and web-source lists, the file list, the four
// piece bit fields and the folder and name the data goes under; then block I/O, verification,
// the existing-data check and erasing. The have, scanned and bytes-left state is changed by the
// engine thread and the checking worker at once, so a mutex of its own guards it: innermost,
// never held while calling out, and hashing happens before it is taken.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct BitFieldStruct;
struct FileListStruct;
struct ManagerStruct;
struct MetaFileStruct;
struct SHA1Struct;
struct UrlListStruct;
struct WebGetStruct;

enum ContentSourceType : uint32_t {
  kContentSourceFile = 1,
  kContentSourceFolder = 2,
  kContentSourceURL = 3,
  kContentSourceMemory = 4,
  kContentSourceDownloadURL = 5,
};

constexpr int kContentTextSize = 320;
constexpr int kContentHashSize = 20;
constexpr int kContentMinSliceSize = 4096;
constexpr int kContentMaxSliceSize = 131072;

struct ContentStruct {
  const char *ClassCheck;
  char Status[kContentTextSize];
  uint32_t StatusLines;
  UrlListStruct *AnnounceList;
  UrlListStruct *ReliableList;
  uint32_t Verbose;
  uint32_t Private;
  uint32_t Closed;
  uint8_t InfoHash[kContentHashSize];
  uint8_t InfoHashHash[kContentHashSize];
  char InfoHashText[80];
  char OutputFilename[kContentTextSize];
  char OutputPath[kContentTextSize];
  char Source[kContentTextSize];
  char SourceFilename[kContentTextSize];
  const uint8_t *MemorySource;
  int64_t MemorySourceLength;
  uint32_t SourceType;
  int32_t ScanPosition;
  uint32_t Scanning;
  SHA1Struct *Sha1;
  uint8_t *PieceHashes;
  int64_t PieceHashesLength;
  uint32_t HashFailures;
  uint32_t Verify;
  int32_t SliceSize;
  int32_t PieceLength;
  int32_t PieceCount;
  uint64_t BytesLeft;
  WebGetStruct *Request;
  FileListStruct *FileList;
  BitFieldStruct *Have;
  BitFieldStruct *Wanted;
  BitFieldStruct *Scanned;
  BitFieldStruct *Reserved;
  MetaFileStruct *MetaFile;
  ManagerStruct *Manager;
  BaseStruct *Base;
  // Guards have, scanned, bytes left and the lost-write bookkeeping (see above).
  MutexStruct *Lock;
  // Serialises the completion passes of the engine thread and the checking worker over the
  // file list; taken before the cache's and the storage's locks, never inside them.
  MutexStruct *FilesLock;
  BitFieldStruct *HaveCopy;  // what a completion pass reads, copied under Lock; under FilesLock
  uint32_t PiecesLost;       // verified pieces whose data the cache could not keep on disk
  // Set once data could not be kept on disk (the download must stop), read by every thread;
  // its text changes under Lock.
  std::atomic<uint32_t> WriteFault;
  char WriteFaultText[kContentTextSize];
  struct ContentArrivalStruct *Arrival;  // running hashes of pieces in progress
};

int Content_Open(ContentStruct **content);
// Releases the cache's blocks, writes the resume file when it may, frees everything.
int Content_Close(ContentStruct **content);
int Content_IsValid(const void *pointer);
int Content_SetParent(ContentStruct *content, BaseStruct *base);

int Content_SetSource(ContentStruct *content, uint32_t type, const char *text);
// 0 and nothing copied for a memory source.
int Content_GetSource(ContentStruct *content, uint32_t *type, char *buffer, int size);
// The metainfo in memory (type 4); the bytes must live until Content_Initialize has run.
int Content_SetMemorySource(ContentStruct *content, const void *bytes, int64_t length);
// 4096 to 131072 inclusive, else an error line and 0.
int Content_SetSliceSize(ContentStruct *content, int32_t bytes);
int Content_GetSliceSize(ContentStruct *content, int32_t *bytes);
// Reads the metainfo of the source and lays out the pieces and files; 0 with an error line for
// a source that cannot be read or a metainfo the engine must not act on. No file is touched.
int Content_Initialize(ContentStruct *content);
// A plain file on a web server: only the header is fetched, for the length.
int Content_InitializeFromURL(ContentStruct *content, const char *url, const char *idText);
int Content_SetOutputPath(ContentStruct *content, const char *folder);
int Content_GetOutputPath(ContentStruct *content, char *buffer, int size);
int Content_SetOutputFilename(ContentStruct *content, const char *name);
int Content_GetOutputFilename(ContentStruct *content, char *buffer, int size);
int Content_SetPieceLength(ContentStruct *content, int32_t bytes);
int Content_GetPieceLength(ContentStruct *content, int32_t *bytes);
int Content_SetPrivate(ContentStruct *content, uint32_t flag);
int Content_SetClosed(ContentStruct *content, uint32_t flag);
int Content_SetVerbose(ContentStruct *content, uint32_t flag);
int Content_SetVerify(ContentStruct *content, uint32_t flag);
int Content_IsClosed(ContentStruct *content, uint32_t *flag);

// 0 (nothing copied) when size is below 20.
int Content_GetInfoHash(ContentStruct *content, void *buffer, int size);
int Content_GetInfoHashHash(ContentStruct *content, void *buffer, int size);
int Content_GetInfoHashText(ContentStruct *content, char *buffer, int size);
int Content_HashToText(const void *hash, char *text, int size);
int Content_Hash(ContentStruct *content, const void *data, int64_t length, void *digest, int size);
int Content_GetPieceCount(ContentStruct *content, int32_t *count);
// 0 (bytes 0) for a piece outside the torrent.
int Content_GetPieceSize(ContentStruct *content, int32_t piece, int32_t *bytes);
int Content_GetFileCount(ContentStruct *content, int32_t *count);
int Content_GetTotalSize(ContentStruct *content, uint64_t *size);
int Content_GetSourceFilename(ContentStruct *content, char *buffer, int size);

int Content_GetAnnounceList(ContentStruct *content, UrlListStruct **list);
int Content_GetReliableList(ContentStruct *content, UrlListStruct **list);
int Content_GetMetaFile(ContentStruct *content, MetaFileStruct **metafile);
int Content_GetFileList(ContentStruct *content, FileListStruct **list);
// The bit fields themselves; read them in bulk only inside Content_LockState.
int Content_GetBitfield(ContentStruct *content, BitFieldStruct **bitfield);
int Content_GetWantedPieces(ContentStruct *content, BitFieldStruct **bitfield);
int Content_GetScannedPieces(ContentStruct *content, BitFieldStruct **bitfield);
int Content_GetReservedBitfield(ContentStruct *content, BitFieldStruct **bitfield);
// The content mutex for readers of have and scanned in bulk (picker, interest, bitfield sent).
// Nothing that locks another engine object may be called while it is held.
int Content_LockState(ContentStruct *content);
int Content_UnlockState(ContentStruct *content);
int Content_HasPiece(ContentStruct *content, int32_t piece);
// Copies the have bytes (size must be the bit field's byte size); under the content mutex.
int Content_CopyHaveBytes(ContentStruct *content, void *buffer, int size);
// Replaces the have bits with the bytes of a resume file and recounts the bytes left.
int Content_ApplyHaveBytes(ContentStruct *content, const void *bytes, int size);

int Content_LogUnchecked(ContentStruct *content, const char *format, ...);
template <typename... Args>
inline int Content_Log(ContentStruct *content, FormatOf<Args...> format, Args... args) {
  return Content_LogUnchecked(content, format.Text, orvo_format::Pass(args)...);
}

// ---- block I/O, verification and the existing-data check -------------------------------------

// A block must lie inside its piece (0 with an error line otherwise).
int Content_ReadBlock(ContentStruct *content, void *buffer, int32_t piece, int32_t offset, int32_t length);
int Content_WriteBlock(ContentStruct *content, const void *buffer, int32_t piece, int32_t offset, int32_t length);
int Content_HashPiece(ContentStruct *content, int32_t piece, void *digest, int size);
// 0 when the piece is good or verification is off, 1 when it failed.
int Content_VerifyPiece(ContentStruct *content, int32_t piece);
// 1 when the piece is (now or already) in have; 0 with corrupt 1 when it failed verification.
int Content_AcceptPiece(ContentStruct *content, int32_t piece, uint32_t *corrupt);
// The same for a piece whose whole bytes, as written, are at hand: it is not read back. A piece
// hashed on its way in is verified by that hash, so it is hashed once and by what was stored.
int Content_AcceptPieceBytes(ContentStruct *content, int32_t piece, const void *bytes, uint32_t *corrupt);
int Content_RecountBytesLeft(ContentStruct *content);
int Content_GetBytesLeft(ContentStruct *content, uint64_t *bytes);
int Content_GetHashFailures(ContentStruct *content, uint32_t *count);
// 1 when it ran to its end; 0 when file creation failed or the check was aborted (it then
// continues where it stopped when run again).
int Content_ScanExisting(ContentStruct *content, int checkHashes);
int Content_IsScanning(ContentStruct *content, uint32_t *flag);
int Content_GetScanProgress(ContentStruct *content, int32_t *piece);
// Takes from the cache the ranges whose dirty data it could not write and dropped: every piece
// they touch leaves have and counts in the bytes left again, and the download is marked as
// failing (its data cannot be kept on disk). Returns the number of pieces taken back.
int Content_CheckLostWrites(ContentStruct *content);
// The completion pass of the file list (mode 0: every file, 1: the files holding piece): files
// whose pieces are all verified go to disk under their final names. 0, with the write fault
// noted, when the disk refused a file's data.
int Content_MarkCompleted(ContentStruct *content, int mode, int32_t piece);
// What keeps the download from its disk: nothing, a failed write, or a disk without room.
enum ContentWriteFault : uint32_t {
  kContentWriteFaultNone = 0,
  kContentWriteFaultError = 1,
  kContentWriteFaultDiskFull = 2,
};
// The fault (ContentWriteFault) with its reason; the first one stays until it is cleared.
int Content_GetWriteFault(ContentStruct *content, uint32_t *fault, char *buffer, int size);
// A write of the file list failed: the download must stop. path names the file or folder.
int Content_NoteWriteFault(ContentStruct *content, const char *path);
// Forgets the fault, so that a download switched on again tries its disk once more.
int Content_ClearWriteFault(ContentStruct *content);
int Content_SaveAccelerator(ContentStruct *content);
int Content_Erase(ContentStruct *content);
