// Content, setup half: the source of a download's metainfo (a file, a URL fetched through the
// HTTP client, bytes in memory, or a plain file on a web server), the reading of the metainfo
// into URL lists, identity and piece geometry, and the file table. Nothing of the metainfo is
// acted on before its geometry and names are checked: a metainfo that could make the engine
// divide by zero, count no pieces or name a path outside its folder is refused here.
#include "BASE/content.h"

#include <climits>
#include <cstring>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/content_internal.h"
#include "BASE/filelist.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/metafile.h"
#include "BASE/storage.h"
#include "BASE/urllist.h"
#include "net/webget.h"
#include "platform/process.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/sha1.h"

// Takes a download from its source to a checked piece layout. Content_SetSource and the other
// setters record what to load; Content_Initialize then loads it into the MetaFile tree, reads that
// tree into URL lists, hash table and piece length, and lets the file list lay out the files.
// Content_InitializeFromURL is the other way in: it builds a one-file layout from a server's
// announced length, with no metainfo. Content_SetParent must come before Content_Initialize, which
// reaches the manager, storage and address list through the base. Bit fields, status text and
// remaining bytes are shared with other threads and change under the content's Lock.
const char kContentTag[] = "content.c";
constexpr int32_t kContentDefaultPieceLength = 262144;
constexpr int32_t kContentDefaultSliceSize = 16384;
// The piece length that a URL download starts from; it stays in force for files below 65,536,000
// bytes.
constexpr int32_t kContentMinURLPieceLength = 32768;
// Each piece is hashed and checked in one buffer of its length: beyond this, a hostile metainfo
// would make that buffer exceed the memory limit, which ends the process.
constexpr int64_t kContentMaxPieceLength = 256 * 1024 * 1024;
// The doubling in Content_InitializeFromURL stops once another step would exceed the file length
// divided by this, which aims at about a thousand pieces or somewhat more for large files.
constexpr int kContentURLPieceDivisor = 1000;

// ---- life -----------------------------------------------------------------------------------

int Content_Open(ContentStruct **content) {
  CORE_CHECK_POINTER(content);
  ContentStruct *created = MEMORY_NEW(ContentStruct);
  created->ClassCheck = kContentTag;
  // These defaults stand until a setter or the metainfo replaces them. The slice size may also be
  // lowered later, when Content_SetupFiles finds it larger than a piece.
  created->PieceLength = kContentDefaultPieceLength;
  created->SliceSize = kContentDefaultSliceSize;
  created->Verify = 1;
  WebGet_Create(&created->Request);
  MetaFile_Create(&created->MetaFile);
  FileList_Create(&created->FileList);
  SHA1_Create(&created->Sha1);
  BitField_Create(&created->Have);
  BitField_Create(&created->Wanted);
  BitField_Create(&created->Scanned);
  BitField_Create(&created->Reserved);
  BitField_Create(&created->HaveCopy);
  UrlList_Open(&created->AnnounceList);
  UrlList_Open(&created->ReliableList);
  Mutex_Create(&created->Lock);
  Mutex_Create(&created->FilesLock);
  Content_OpenArrival(&created->Arrival);
  // The client's controls paint these while the engine and the check change them.
  BitField_SetOwnerLock(created->Have, created->Lock);
  BitField_SetOwnerLock(created->Scanned, created->Lock);
  *content = created;
  return 1;
}

int Content_IsValid(const void *pointer) {
  // Compares the address of the tag, not its text, so ClassCheck must be set from this very
  // constant. Null is answered with 0.
  return pointer != nullptr && static_cast<const ContentStruct *>(pointer)->ClassCheck == kContentTag;
}

int Content_SetParent(ContentStruct *content, BaseStruct *base) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(base);
  // A content belongs to one download for its whole life; even binding the same base again counts
  // as an error.
  if (content->Base != nullptr) {
    CORE_FAIL("Parent handle already set\n");
  }
  content->Base = base;
  // The manager is taken from the base once and kept, so the base must already know its manager
  // when this is called.
  Base_GetManager(base, &content->Manager);
  FileList_SetBase(content->FileList, base);
  return 1;
}

int Content_Close(ContentStruct **content) {
  CORE_CHECK_POINTER(content);
  ContentStruct *doomed = *content;
  CORE_CHECK_HANDLE(doomed, kContentTag);
  // These steps come before anything is destroyed. Releasing the cached blocks goes first because
  // that is where dirty data that cannot be written is given up; a look for lost writes before it
  // would miss those ranges, and the accelerator is saved after both.
  if (doomed->Base != nullptr) {
    FileList_CacheReleaseAll(doomed->FileList);
    Content_CheckLostWrites(doomed);
    Content_SaveAccelerator(doomed);
  }
  // Memory_Free is told the size, so PieceHashesLength must always be the length the table was
  // allocated with. Change the two together.
  if (doomed->PieceHashes != nullptr) Memory_Free(doomed->PieceHashes, doomed->PieceHashesLength, 1, CORE_SITE);
  UrlList_Close(&doomed->AnnounceList);
  UrlList_Close(&doomed->ReliableList);
  BitField_Destroy(&doomed->Have);
  BitField_Destroy(&doomed->Wanted);
  BitField_Destroy(&doomed->Scanned);
  BitField_Destroy(&doomed->Reserved);
  BitField_Destroy(&doomed->HaveCopy);
  SHA1_Destroy(&doomed->Sha1);
  Content_CloseArrival(&doomed->Arrival);
  FileList_Destroy(&doomed->FileList);
  MetaFile_Destroy(&doomed->MetaFile);
  WebGet_Destroy(&doomed->Request);
  // The mutexes go after the bit fields, because Have and Scanned were given Lock as their owner
  // lock in Content_Open.
  Mutex_Destroy(&doomed->Lock);
  Mutex_Destroy(&doomed->FilesLock);
  // Without the tag the object no longer passes Content_IsValid.
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *content = nullptr;
  return 1;
}

// ---- source and settings --------------------------------------------------------------------

int Content_SetSource(ContentStruct *content, uint32_t type, const char *text) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(text);
  content->SourceType = type;
  // One byte stays free for the separator the normalisation may add.
  String_CopyN(content->Source, text, kContentTextSize - 1);
  content->SourceFilename[0] = 0;
  // Setting a source forgets any bytes in memory, so for a memory source Content_SetMemorySource
  // has to be called after this and not before.
  content->MemorySource = nullptr;
  content->MemorySourceLength = 0;
  if (type == kContentSourceFolder) File_NormalizePath(content->Source, 1);
  if (type == kContentSourceFile) File_NormalizePath(content->Source, 0);
  return 1;
}

int Content_GetSource(ContentStruct *content, uint32_t *type, char *buffer, int size) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(type);
  CORE_CHECK_POINTER(buffer);
  *type = content->SourceType;
  // A memory source has no text to hand out: the type is still filled in, but the buffer is left
  // untouched and the result is 0.
  if (content->SourceType == kContentSourceMemory) return 0;
  String_CopyN(buffer, content->Source, size);
  return 1;
}

int Content_SetMemorySource(ContentStruct *content, const void *bytes, int64_t length) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(bytes);
  // Only the pointer is kept, so the caller owns the bytes and must keep them unchanged until
  // Content_Initialize has parsed them. The source type is not set here; it comes from
  // Content_SetSource.
  content->MemorySource = static_cast<const uint8_t *>(bytes);
  content->MemorySourceLength = length;
  return 1;
}

int Content_SetSliceSize(ContentStruct *content, int32_t bytes) {
  CORE_CHECK_HANDLE(content, kContentTag);
  // Both bounds are allowed values. A refused size leaves the old one in place.
  if (bytes < kContentMinSliceSize || bytes > kContentMaxSliceSize) {
    Content_Post(kAlertError, "Slice size is invalid (%d | %d | %d)", kContentMinSliceSize, bytes,
                 kContentMaxSliceSize);
    return 0;
  }
  content->SliceSize = bytes;
  return 1;
}

int Content_GetSliceSize(ContentStruct *content, int32_t *bytes) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(bytes);
  *bytes = content->SliceSize;
  return 1;
}

int Content_SetOutputPath(ContentStruct *content, const char *folder) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(folder);
  String_CopyN(content->OutputPath, folder, kContentTextSize - 1);
  // An empty folder stays empty, so that a separator added by the normalisation cannot turn "no
  // folder" into a path.
  if (content->OutputPath[0] != 0) File_NormalizePath(content->OutputPath, 1);
  return 1;
}

int Content_GetOutputPath(ContentStruct *content, char *buffer, int size) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(buffer);
  String_CopyN(buffer, content->OutputPath, size);
  return 1;
}

int Content_SetOutputFilename(ContentStruct *content, const char *name) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(name);
  // Content_SetupFiles writes this field again: it clears the name when there are several files
  // and takes the file's own name when there is one.
  String_CopyN(content->OutputFilename, name, kContentTextSize);
  return 1;
}

int Content_GetOutputFilename(ContentStruct *content, char *buffer, int size) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(buffer);
  String_CopyN(buffer, content->OutputFilename, size);
  return 1;
}

int Content_SetPieceLength(ContentStruct *content, int32_t bytes) {
  CORE_CHECK_HANDLE(content, kContentTag);
  // The piece length is held twice, here and in the file list, and the two must agree. No range is
  // checked at this point; Content_ReadInfo checks the value from a metainfo before it calls this.
  content->PieceLength = bytes;
  FileList_SetPieceLength(content->FileList, bytes);
  return 1;
}

int Content_GetPieceLength(ContentStruct *content, int32_t *bytes) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(bytes);
  *bytes = content->PieceLength;
  return 1;
}

int Content_SetPrivate(ContentStruct *content, uint32_t flag) {
  CORE_CHECK_HANDLE(content, kContentTag);
  content->Private = flag;
  return 1;
}

int Content_SetClosed(ContentStruct *content, uint32_t flag) {
  CORE_CHECK_HANDLE(content, kContentTag);
  content->Closed = flag;
  return 1;
}

int Content_SetVerbose(ContentStruct *content, uint32_t flag) {
  CORE_CHECK_HANDLE(content, kContentTag);
  content->Verbose = flag;
  return 1;
}

int Content_SetVerify(ContentStruct *content, uint32_t flag) {
  CORE_CHECK_HANDLE(content, kContentTag);
  content->Verify = flag;
  return 1;
}

int Content_IsClosed(ContentStruct *content, uint32_t *flag) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(flag);
  *flag = content->Closed;
  return 1;
}

// ---- identity and geometry ------------------------------------------------------------------

int Content_GetInfoHash(ContentStruct *content, void *buffer, int size) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(buffer);
  // A buffer too small for the whole hash is refused rather than given a shortened one, since part
  // of a hash would not identify the download.
  if (size < kContentHashSize) return 0;
  memcpy(buffer, content->InfoHash, kContentHashSize);
  return 1;
}

int Content_GetInfoHashHash(ContentStruct *content, void *buffer, int size) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(buffer);
  if (size < kContentHashSize) return 0;
  memcpy(buffer, content->InfoHashHash, kContentHashSize);
  return 1;
}

int Content_GetInfoHashText(ContentStruct *content, char *buffer, int size) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(buffer);
  String_CopyN(buffer, content->InfoHashText, size);
  return 1;
}

int Content_HashToText(const void *hash, char *text, int size) {
  CORE_CHECK_POINTER(hash);
  CORE_CHECK_POINTER(text);
  return String_BytesToHex(hash, kContentHashSize, text, size);
}

int Content_Hash(ContentStruct *content, const void *data, int64_t length, void *digest, int size) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(data);
  CORE_CHECK_POINTER(digest);
  // The digest is made in full and then cut to what the caller asked for: a smaller size gets the
  // leading bytes, a size of 0 or below gets none, and a larger buffer keeps its old bytes past
  // the digest.
  uint8_t full[kSHA1DigestSize];
  // The content has a single SHA-1 object, reset for each call, so one hash must be finished
  // before the next is started.
  SHA1_Reset(content->Sha1);
  SHA1_Update(content->Sha1, data, length);
  SHA1_Final(content->Sha1);
  SHA1_GetDigest(content->Sha1, full, sizeof(full));
  memcpy(digest, full, size < kSHA1DigestSize ? (size > 0 ? size : 0) : kSHA1DigestSize);
  return 1;
}

int Content_GetPieceCount(ContentStruct *content, int32_t *count) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(count);
  *count = content->PieceCount;
  return 1;
}

int Content_GetPieceSize(ContentStruct *content, int32_t piece, int32_t *bytes) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(bytes);
  *bytes = 0;
  // The length test keeps the division below from dividing by zero, because Content_SetPieceLength
  // accepts any value.
  if (piece < 0 || piece >= content->PieceCount || content->PieceLength <= 0) return 0;
  uint64_t total = 0;
  FileList_GetTotalSize(content->FileList, &total);
  uint64_t length = static_cast<uint64_t>(content->PieceLength);
  // Only the last piece can be short. With 100000 bytes and pieces of 32768, q is 3 and r is 1696:
  // pieces 0 to 2 are full and piece 3 has 1696 bytes. With 98304 bytes r is 0, but there are only
  // three pieces, so piece 3 was already refused above.
  uint64_t q = total / length;
  uint64_t r = total % length;
  *bytes = static_cast<uint64_t>(piece) == q ? static_cast<int32_t>(r) : content->PieceLength;
  return 1;
}

int Content_GetFileCount(ContentStruct *content, int32_t *count) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(count);
  FileList_GetCount(content->FileList, count);
  // The count is filled in either way; the result tells whether there are any files, so 0 also
  // means that nothing has been set up yet.
  return *count > 0;
}

int Content_GetTotalSize(ContentStruct *content, uint64_t *size) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(size);
  FileList_GetTotalSize(content->FileList, size);
  // As with the file count, a result of 0 means an empty layout, not a failed call.
  return *size > 0;
}

int Content_GetSourceFilename(ContentStruct *content, char *buffer, int size) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(buffer);
  String_CopyN(buffer, content->SourceFilename, size);
  return 1;
}

// Generates the getters for the parts of a content. Each hands out the content's own object, not a
// copy: the caller must not destroy it and must not use it after Content_Close.
#define CONTENT_HANDLE_GETTER(name, Type, field)    \
  int name(ContentStruct *content, Type **handle) { \
    CORE_CHECK_HANDLE(content, kContentTag);        \
    CORE_CHECK_POINTER(handle);                     \
    *handle = content->field;                       \
    return 1;                                       \
  }

CONTENT_HANDLE_GETTER(Content_GetAnnounceList, UrlListStruct, AnnounceList)
CONTENT_HANDLE_GETTER(Content_GetReliableList, UrlListStruct, ReliableList)
CONTENT_HANDLE_GETTER(Content_GetMetaFile, MetaFileStruct, MetaFile)
CONTENT_HANDLE_GETTER(Content_GetFileList, FileListStruct, FileList)
CONTENT_HANDLE_GETTER(Content_GetBitfield, BitFieldStruct, Have)
CONTENT_HANDLE_GETTER(Content_GetWantedPieces, BitFieldStruct, Wanted)
CONTENT_HANDLE_GETTER(Content_GetScannedPieces, BitFieldStruct, Scanned)
CONTENT_HANDLE_GETTER(Content_GetReservedBitfield, BitFieldStruct, Reserved)

// ---- logging --------------------------------------------------------------------------------

int Content_LogUnchecked(ContentStruct *content, const char *format, ...) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(format);
  // Both the engine thread and the checking worker log here: the line is made apart and only
  // stored under the content mutex, and posted after it.
  char line[kContentTextSize];
  // Formatting happens before the lock is taken, which keeps the time under the mutex down to one
  // copy.
  va_list arguments;
  va_start(arguments, format);
  String_FormatV(line, sizeof(line), format, arguments);
  va_end(arguments);
  Mutex_Lock(content->Lock, -1, CORE_SITE);
  String_CopyN(content->Status, line, kContentTextSize);
  // Changed under the same lock as the text, so a reader holding the lock sees a line and the
  // count that belongs to it.
  content->StatusLines++;
  Mutex_Unlock(content->Lock, CORE_SITE);
  // Only the value 1 posts the line; other values still store it as the status.
  if (content->Verbose == 1) {
    // Ten bytes leave room for nine characters of the source name and the ending zero, so long
    // names are shortened in the log.
    char shortName[10];
    String_CopyN(shortName, content->SourceFilename, sizeof(shortName));
    Alert_Post(kAlertInformation, kAlertLevelNormal, "%10s: %s", static_cast<const char *>(shortName),
               static_cast<const char *>(line));
  }
  return 1;
}

// ---- reading the metainfo -------------------------------------------------------------------

static int Content_MemberText(MetaFileStruct *metafile, MetaFileMemberStruct *member, const char **data, int *length,
                              int *type) {
  // Type and bytes are fetched separately because containers have a type but no bytes. Callers may
  // use the data without a null test.
  MetaFile_GetType(metafile, member, type);
  *data = nullptr;
  *length = 0;
  MetaFile_GetData(metafile, member, data, length);
  // A list or dictionary has no bytes: it reads as the empty text.
  if (*data == nullptr) {
    *data = "";
    *length = 0;
  }
  return 1;
}

// Adds the strings of a list of lists (announce tiers, web-source tiers) to a URL list. Empty
// tiers are passed over: other clients open such torrents.
static void Content_AddTiers(MetaFileStruct *metafile, MetaFileMemberStruct *value, UrlListStruct *list,
                             const char *line) {
  MetaFileMemberStruct *tier = nullptr;
  if (!MetaFile_GetChild(metafile, value, &tier)) return;
  for (; tier != nullptr; MetaFile_GetNext(metafile, tier, &tier)) {
    int type = 0;
    MetaFile_GetType(metafile, tier, &type);
    MetaFileMemberStruct *element = nullptr;
    // A tier that is not a list, or is a list with nothing in it, is skipped without failing the
    // metainfo.
    if (type != kMetaFileList || !MetaFile_GetChild(metafile, tier, &element)) continue;
    for (; element != nullptr; MetaFile_GetNext(metafile, element, &element)) {
      const char *data = nullptr;
      int length = 0;
      Content_MemberText(metafile, element, &data, &length, &type);
      if (type != kMetaFileString || length == 0) continue;
      // The format arrives as a parameter, hence the unchecked variant. It has to take an int and
      // then a string, in that order, as both callers' texts do.
      Alert_PostUnchecked(kAlertInformation, kAlertLevelNormal, line, length, data);
      UrlList_Add(list, data);
    }
  }
}

// Gives ids to entries already in ReliableList, by position from the head of the list. The URLs
// must therefore have been read before their ids. Where a tier and the list differ in length, the
// surplus on either side is left alone. Unlike Content_AddTiers, a tier without elements fails the
// whole metainfo.
static int Content_ReadIdTiers(ContentStruct *content, MetaFileStruct *metafile, MetaFileMemberStruct *value) {
  MetaFileMemberStruct *tier = nullptr;
  if (!MetaFile_GetChild(metafile, value, &tier)) {
    Content_Post(kAlertError, "Unable to get child for id list");
    return 0;
  }
  for (; tier != nullptr; MetaFile_GetNext(metafile, tier, &tier)) {
    MetaFileMemberStruct *element = nullptr;
    if (!MetaFile_GetChild(metafile, tier, &element)) {
      Content_Post(kAlertError, "Unable to get child for id list");
      return 0;
    }
    UrlListMemberStruct *entry = nullptr;
    UrlList_First(content->ReliableList, &entry);
    for (; element != nullptr && entry != nullptr; MetaFile_GetNext(metafile, element, &element)) {
      const char *data = nullptr;
      int length = 0;
      int type = 0;
      Content_MemberText(metafile, element, &data, &length, &type);
      UrlList_SetText(content->ReliableList, entry, data);
      UrlList_Next(content->ReliableList, entry, &entry);
    }
  }
  return 1;
}

static int Content_ReadInfo(ContentStruct *content, MetaFileStruct *metafile, MetaFileMemberStruct *info) {
  MetaFileMemberStruct *key = nullptr;
  if (!MetaFile_GetChild(metafile, info, &key)) {
    Content_Post(kAlertError, "Unable to get child for peer list");
    return 0;
  }
  // Keys and values are siblings in one chain: FileList_ReadPair takes a key together with the
  // value behind it, and the member after that value is the next key. Stepping on from the key
  // instead would read the value as a key.
  for (FileListPair pair; key != nullptr && FileList_ReadPair(metafile, key, &pair);
       MetaFile_GetNext(metafile, pair.Value, &key)) {
    if (String_EqualNoCase(pair.Key, "length") || String_EqualNoCase(pair.Key, "md5sum") ||
        String_EqualNoCase(pair.Key, "name") || String_EqualNoCase(pair.Key, "files")) {
      // read by the file list
    } else if (String_EqualNoCase(pair.Key, "piece length")) {
      Content_Post(kAlertInformation, "Piece Length %d:[%s]", pair.Length, pair.Data);
      int64_t pieceLength = 0;
      // Anything the engine could divide by zero with, or not hold in one piece buffer, is refused.
      if (pair.ValueType != kMetaFileInteger || !String_ToInt64(pair.Data, &pieceLength) || pieceLength <= 0 ||
          pieceLength > kContentMaxPieceLength) {
        Content_Post(kAlertError, "Piece length is invalid %d:[%s]", pair.Length, pair.Data);
        return 0;
      }
      // The check above caps the value at 268435456, so the cast to 32 bits loses nothing.
      Content_SetPieceLength(content, static_cast<int32_t>(pieceLength));
    } else if (String_EqualNoCase(pair.Key, "pieces")) {
      Content_Post(kAlertInformation, "Hash (%d pieces)", pair.Length / kContentHashSize);
      // The value is all piece hashes joined end to end, so a length that is not a whole multiple
      // of the hash size means a cut or damaged table.
      if (pair.Length % kContentHashSize != 0) {
        Content_Post(kAlertError, "Hash lookup size invalid (%d mod %d)", pair.Length, kContentHashSize);
        return 0;
      }
      // A table from an earlier load or a repeated key is freed with its old length before that
      // length is overwritten. The pointer is cleared first, so an empty value leaves no table and
      // a length of 0, which Content_SetupFiles refuses.
      if (content->PieceHashes != nullptr) Memory_Free(content->PieceHashes, content->PieceHashesLength, 1, CORE_SITE);
      content->PieceHashes = nullptr;
      content->PieceHashesLength = pair.Length;
      if (pair.Length > 0) {
        content->PieceHashes = static_cast<uint8_t *>(Memory_Alloc(pair.Length, 1, CORE_SITE));
        memcpy(content->PieceHashes, pair.Data, pair.Length);
      }
    } else if (String_EqualNoCase(pair.Key, "private") || String_EqualNoCase(pair.Key, "closed")) {
      // Both flags are read from the value's text in the same way, and the key decides which one
      // is stored. A metainfo without the key keeps what Content_SetPrivate or Content_SetClosed
      // stored.
      int isPrivate = String_EqualNoCase(pair.Key, "private");
      uint32_t flag = 0;
      String_ToBool(pair.Data, &flag, 0);
      if (isPrivate) {
        Content_Post(kAlertInformation, "Private %d:[%s (%d)]", pair.Length, pair.Data, flag);
        content->Private = flag;
      } else {
        Content_Post(kAlertInformation, "Closed %d:[%s (%d)]", pair.Length, pair.Data, flag);
        content->Closed = flag;
      }
    } else {
      // An unknown key is only reported, so that a metainfo with additional fields still loads.
      Content_Post(kAlertWarning, "Unknown info field [T:%d] %d:[%s]", pair.KeyType, pair.KeyLength, pair.Key);
    }
  }
  return 1;
}

static void Content_PostCreationDate(const char *data) {
  int64_t seconds = 0;
  String_ToInt64(data, &seconds);
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Stays in the message when the time cannot be converted, or when the weekday or month would
  // index outside the tables.
  char text[64] = "?\n";
  PlatformLocalTime local;
  // The calendar's own text form ("Thu Dec 17 09:30:00 2026").
  if (Platform_GetLocalTimeOf(seconds, &local) && local.Weekday >= 0 && local.Weekday < 7 && local.Month >= 1 &&
      local.Month <= 12) {
    // Months count from 1 and the table from 0, so December (12) reads entry 11. Weekdays already
    // count from 0, with Sunday first.
    String_Format(text, sizeof(text), "%s %s %2d %.2d:%.2d:%.2d %d\n", kDays[local.Weekday], kMonths[local.Month - 1],
                  local.Day, local.Hour, local.Minute, local.Second, local.Year);
  }
  Content_Post(kAlertInformation, "Creation date set to %d (%s)", static_cast<int32_t>(seconds),
               static_cast<const char *>(text));
}

// Walks the root dictionary and fills the URL lists, the info hash and, through Content_ReadInfo,
// the piece data. The file names and sizes are not read here; the file list takes them from the
// same tree in Content_SetupFiles.
static int Content_ParseMetaInfo(ContentStruct *content) {
  CORE_CHECK_HANDLE(content, kContentTag);
  MetaFileStruct *metafile = content->MetaFile;
  // Both lists start empty, so setting up the same content again does not pile up the URLs of the
  // earlier metainfo.
  UrlList_Clear(content->AnnounceList);
  UrlList_Clear(content->ReliableList);
  MetaFileMemberStruct *key = nullptr;
  if (!FileList_FirstRootKey(metafile, &key)) return 0;
  int sawInfo = 0;
  for (FileListPair pair; key != nullptr && FileList_ReadPair(metafile, key, &pair);
       MetaFile_GetNext(metafile, pair.Value, &key)) {
    if (String_EqualNoCase(pair.Key, "announce")) {
      if (pair.ValueType == kMetaFileString && pair.Length > 0) {
        UrlList_Add(content->AnnounceList, pair.Data);
        Content_Post(kAlertInformation, "Announce URL %d:[%s]", pair.Length, pair.Data);
      }
    } else if (String_EqualNoCase(pair.Key, "reliable")) {
      UrlList_Add(content->ReliableList, pair.Data);
      Content_Post(kAlertInformation, "Reliable URL %d:[%s]", pair.Length, pair.Data);
    } else if (String_EqualNoCase(pair.Key, "reliable-id")) {
      // The id belongs to the entry that is last in the list at this moment, so it has to follow
      // its "reliable" key. Sorted dictionary keys give that order: "reliable", "reliable-id",
      // "reliable-list", "reliable-list-id".
      UrlListMemberStruct *last = nullptr;
      if (pair.Length > 0 && UrlList_Last(content->ReliableList, &last)) {
        UrlList_SetText(content->ReliableList, last, pair.Data);
        Content_Post(kAlertInformation, "Reliable URL %d:[%s] id[%s]", pair.Length,
                     static_cast<const char *>(last->Url), pair.Data);
      }
    } else if (String_EqualNoCase(pair.Key, "creation date")) {
      Content_PostCreationDate(pair.Data);
    } else if (String_EqualNoCase(pair.Key, "comment")) {
      Content_Post(kAlertInformation, "Comment %d:[%s]", pair.Length, pair.Data);
    } else if (String_EqualNoCase(pair.Key, "created by")) {
      Content_Post(kAlertInformation, "Created By %d:[%s]", pair.Length, pair.Data);
    } else if (String_EqualNoCase(pair.Key, "announce-list")) {
      if (pair.ValueType == kMetaFileList) {
        Content_AddTiers(metafile, pair.Value, content->AnnounceList, "Announcement List URL %d:[%s]");
      }
    } else if (String_EqualNoCase(pair.Key, "reliable-list")) {
      if (pair.ValueType == kMetaFileList) {
        Content_AddTiers(metafile, pair.Value, content->ReliableList, "Reliable List URL %d:[%s]");
      }
    } else if (String_EqualNoCase(pair.Key, "reliable-list-id")) {
      if (pair.ValueType == kMetaFileList && !Content_ReadIdTiers(content, metafile, pair.Value)) return 0;
    } else if (String_EqualNoCase(pair.Key, "info")) {
      // The info hash must name the very dictionary the pieces and files come from.
      if (sawInfo) {
        Content_Post(kAlertError, "Metainfo holds more than one info dictionary");
        return 0;
      }
      // The hash is taken from the info member itself, before its fields are read. Its text form
      // is made at once so that the two forms always match.
      if (!MetaFile_GetHash(metafile, pair.Value, content->InfoHash, kContentHashSize)) return 0;
      Content_HashToText(content->InfoHash, content->InfoHashText, sizeof(content->InfoHashText));
      sawInfo = 1;
      if (pair.ValueType == kMetaFileDictionary && !Content_ReadInfo(content, metafile, pair.Value)) return 0;
    } else {
      Content_Post(kAlertWarning, "Unknown root field [T:%d] %d:[%s]", pair.KeyType, pair.KeyLength, pair.Key);
    }
  }
  // Without an info dictionary there is neither an identity nor a piece table, so nothing after
  // this could work.
  if (!sawInfo) {
    Content_Post(kAlertError, "Metainfo holds no info dictionary");
    return 0;
  }
  return 1;
}

// Sizes the four bit fields for the pieces: wanted all set, the others clear.
static void Content_SizeBitfields(ContentStruct *content) {
  // One hold of the lock covers all the resizing and filling, so a thread that takes the lock
  // never finds fields of different sizes or old bits in a new size. PieceCount must be set before
  // the call.
  Mutex_Lock(content->Lock, -1, CORE_SITE);
  BitField_SetSize(content->Have, content->PieceCount);
  BitField_SetSize(content->Wanted, content->PieceCount);
  BitField_SetSize(content->Scanned, content->PieceCount);
  BitField_SetSize(content->Reserved, content->PieceCount);
  BitField_SetAll(content->Wanted);
  BitField_ClearAll(content->Have);
  BitField_ClearAll(content->Scanned);
  BitField_ClearAll(content->Reserved);
  Mutex_Unlock(content->Lock, CORE_SITE);
}

// Turns the parsed metainfo into the final layout. The piece count comes from the hash table and
// is then compared with the count that the file sizes give, so a table and files that do not
// belong together are refused.
static int Content_SetupFiles(ContentStruct *content) {
  CORE_CHECK_HANDLE(content, kContentTag);
  int64_t count = content->PieceHashesLength / kContentHashSize;
  // Tested as a 64-bit number before the cast below. A table shorter than one hash divides to 0
  // and is refused as well.
  if (count <= 0 || count > INT32_MAX) {
    Content_Post(kAlertError, "Metainfo holds no pieces (%I64d)", count);
    return 0;
  }
  content->PieceCount = static_cast<int32_t>(count);
  // A slice is a part of a piece and cannot be larger than one: with a slice of 16384 and pieces
  // of 8192, the slice becomes 8192.
  if (content->SliceSize > content->PieceLength) {
    content->SliceSize = content->PieceLength;
    Content_Post(kAlertInformation, "Slice size set to %d", content->SliceSize);
  }
  // Emptying the file list reset its piece length; the files are laid out with the content's own,
  // also when the metainfo named none and the default stands.
  FileList_SetPieceLength(content->FileList, content->PieceLength);
  if (!FileList_LoadMetaFile(content->FileList, content->MetaFile)) return 0;
  FileList_Print(content->FileList);
  uint64_t total = 0;
  FileList_GetTotalSize(content->FileList, &total);
  uint64_t length = static_cast<uint64_t>(content->PieceLength);
  // Rounds up, so a short last piece counts: 100000 bytes in pieces of 32768 give 3 + 1 = 4, while
  // 98304 bytes give exactly 3. Any difference from the hash count would leave pieces without a
  // hash or hashes without data.
  uint64_t fromSize = total / length + (total % length != 0 ? 1 : 0);
  if (fromSize != static_cast<uint64_t>(content->PieceCount)) {
    Content_Post(kAlertError, "Mismatch on partial left [%I64d != %d]", static_cast<int64_t>(fromSize),
                 content->PieceCount);
    return 0;
  }
  Content_SizeBitfields(content);
  int32_t files = 0;
  FileList_GetCount(content->FileList, &files);
  // A single file is described by its name alone, with no folder. Several files share a root
  // folder, and then the single name is emptied.
  if (files < 2) {
    FileListMemberStruct *entry = nullptr;
    FileList_GetFirstMember(content->FileList, &entry);
    if (entry != nullptr) FileList_GetMemberName(content->FileList, entry, content->OutputFilename, kContentTextSize);
    content->OutputPath[0] = 0;
  } else {
    FileList_GetRootPath(content->FileList, content->OutputPath, kContentTextSize);
    // When the file list names no root, the folder is named after the source. One byte is held
    // back for the separator that the normalisation may add.
    if (content->OutputPath[0] == 0) {
      File_GetFileName(content->Source, content->OutputPath, kContentTextSize - 1, 1);
      File_NormalizePath(content->OutputPath, 1);
    }
    content->OutputFilename[0] = 0;
  }
  Content_RecountBytesLeft(content);
  return 1;
}

// Runs a fetch to its end unless the download's abort event is set meanwhile: a server that
// accepts and never answers would otherwise hold a stopping program for the fetch's own
// time-outs. Passes run unblocked, each followed by a short wait on the event. 0 when aborted.
static int Content_Fetch(ContentStruct *content, WebGetStruct *request, uint32_t *ok) {
  EventStruct *abort = nullptr;
  if (content->Base != nullptr) Base_GetAbortEvent(content->Base, &abort);
  // With an event to watch, a pass must not block, or the event would not be looked at while the
  // server stays silent. Without one, the request may simply block.
  WebGet_SetBlocking(request, abort == nullptr ? 1 : 0);
  *ok = 0;
  while (WebGet_Process(request, ok)) {
    if (abort == nullptr) continue;
    int signalled = 0;
    // A wait that fails counts as an abort too, so the loop cannot go on with an event it is
    // unable to read.
    if (!Event_Wait(abort, &signalled, 1, CORE_SITE) || signalled) {
      WebGet_CloseConnection(request, 1);
      *ok = 0;
      Content_Post(kAlertWarning, "Meta info fetch aborted");
      return 0;
    }
  }
  // A result of 1 says only that the fetch ran to its end; whether it succeeded is in ok, which
  // callers must test separately.
  return 1;
}

// Whatever the source, success leaves the parsed tree in MetaFile, and a failure has already
// posted its reason. A memory source sets no SourceFilename, so the name stays as
// Content_SetSource left it, empty.
static int Content_LoadSource(ContentStruct *content) {
  switch (content->SourceType) {
    case kContentSourceFile:
      File_GetFileName(content->Source, content->SourceFilename, kContentTextSize, 0);
      if (!MetaFile_Load(content->MetaFile, content->Source)) {
        Content_Post(kAlertError, "Unable to load meta file [%s]", static_cast<const char *>(content->Source));
        return 0;
      }
      return 1;
    case kContentSourceFolder:
      Content_Post(kAlertError, "You cannot initialize from a directory");
      return 0;
    case kContentSourceURL: {
      WebGetStruct *request = content->Request;
      WebGet_SetDebug(request, content->Verbose);
      // The request object is reused for every fetch of this content, so headers from an earlier
      // one are removed first.
      WebGet_ClearHeaders(request);
      char text[kManagerProxySize];
      Manager_GetUserAgent(content->Manager, text, sizeof(text));
      if (text[0] != 0) WebGet_SetHeader(request, "User-Agent", text);
      Manager_GetProxy(content->Manager, text, sizeof(text));
      // Passed on even when empty, unlike the user agent: the request is reused, and skipping the
      // call could leave an earlier proxy in place. The same buffer serves both texts, one after
      // the other.
      WebGet_SetProxy(request, text);
      WebGet_SetURL(request, content->Source);
      WebGet_SetMethod(request, kWebGetGet);
      uint32_t ok = 0;
      // An abort has already posted its own warning, so it returns without the retrieval error
      // below.
      if (!Content_Fetch(content, request, &ok)) return 0;
      if (!ok) {
        int32_t status = 0;
        char statusText[80];
        WebGet_GetStatus(request, &status);
        WebGet_GetStatusText(request, statusText, sizeof(statusText));
        Content_Post(kAlertError, "Unable to retrieve URL [%s] [%d:%s]", static_cast<const char *>(content->Source),
                     status, static_cast<const char *>(statusText));
        return 0;
      }
      WebGet_GetFileName(request, content->SourceFilename, kContentTextSize);
      MetaFile_SetName(content->MetaFile, content->SourceFilename);
      const uint8_t *body = nullptr;
      uint64_t length = 0;
      WebGet_GetContent(request, &body, &length);
      // The body is fetched by pointer from the request, so it is parsed here, before the request
      // is used again.
      if (body == nullptr || !MetaFile_Parse(content->MetaFile, body, static_cast<int64_t>(length))) {
        Content_Post(kAlertError, "Unable to load meta buffer");
        return 0;
      }
      return 1;
    }
    case kContentSourceMemory:
      if (content->MemorySource == nullptr ||
          !MetaFile_Parse(content->MetaFile, content->MemorySource, content->MemorySourceLength)) {
        // The address is cut to 32 bits for the message only.
        Content_Post(kAlertError, "Unable to load meta file buffer[%x]",
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(content->MemorySource)));
        return 0;
      }
      return 1;
    default:
      Content_Post(kAlertError, "Unknown source type (%d)", content->SourceType);
      return 0;
  }
}

// Runs the setup in a fixed order: clear the old state, load the source, parse it, lay out the
// files. Each step uses the results of the one before, and the first failure ends the call with 0.
// What earlier steps changed is not restored, so a failed content should be set up again before
// use.
int Content_Initialize(ContentStruct *content) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_ASSERT(content->Base != nullptr, "The content is bound to its download before it is set up");
  content->ScanPosition = 0;
  // Also resets the file list's piece length, which is why Content_SetupFiles sets it again before
  // the layout.
  FileList_Clear(content->FileList);
  IPListStruct *addresses = nullptr;
  Base_GetIPList(content->Base, &addresses);
  // Addresses gathered for an earlier setup are dropped, since the new metainfo may name another
  // download.
  if (addresses != nullptr) IPList_Clear(addresses);
  StorageStruct *storage = nullptr;
  Manager_GetStorage(content->Manager, &storage);
  if (!Content_LoadSource(content)) return 0;
  Content_Post(kAlertInformation, "Source filename set to %d:[%s]", content->SourceType,
               static_cast<const char *>(content->SourceFilename));
  char extension[kStorageExtensionSize] = {};
  Storage_GetExtension(storage, extension, sizeof(extension));
  if (extension[0] != 0) {
    Content_Post(kAlertInformation, "Partial files will have extension [%s]", static_cast<const char *>(extension));
  }
  if (!Content_ParseMetaInfo(content)) {
    Content_Post(kAlertError, "Unable to process meta info");
    return 0;
  }
  if (!Content_SetupFiles(content)) {
    Content_Post(kAlertError, "Unable to setup filesystem");
    return 0;
  }
  // Comes last because it hashes the info hash itself, which Content_ParseMetaInfo has only just
  // filled in.
  Content_Hash(content, content->InfoHash, kContentHashSize, content->InfoHashHash, kContentHashSize);
  return 1;
}

// Stores the announced length of a 2xx reply and refuses the body: only the header is wanted.
static int Content_OnContentLength(WebGetStruct *webget, echandle context) {
  // The context is the address of the caller's counter, so that variable must outlive the
  // request's processing.
  auto *length = reinterpret_cast<uint64_t *>(context);
  int32_t status = 0;
  WebGet_GetStatus(webget, &status);
  *length = 0;
  if (status >= 200 && status < 300) WebGet_GetContentLength(webget, length);
  // Refusing the body ends the fetch as not ok, with the user-abort status that
  // Content_InitializeFromURL accepts.
  return 0;
}

// Sets up a one-file download straight from a web address, without metainfo: the last path part is
// the file name, the rest is the web source, and the identity comes from idText. Only the size is
// asked of the server, and piece length and count are derived from it.
int Content_InitializeFromURL(ContentStruct *content, const char *url, const char *idText) {
  CORE_CHECK_HANDLE(content, kContentTag);
  CORE_CHECK_POINTER(url);
  CORE_CHECK_POINTER(idText);
  const char *slash = nullptr;
  if (!String_FindLastChar(url, '/', &slash)) {
    Core_Print("Invalid URL %s\n", url);
    return 0;
  }
  char fileName[kContentTextSize];
  String_CopyN(fileName, slash + 1, sizeof(fileName));
  char base[kContentTextSize];
  // The slash stays with the folder part. For "dir/file.bin" the slash is at index 3, so
  // baseLength is 4 and the copy gets 5 bytes: "dir/" and the ending zero.
  int baseLength = static_cast<int>(slash - url) + 1;
  String_CopyN(base, url, baseLength + 1 < kContentTextSize ? baseLength + 1 : kContentTextSize);
  // The name becomes a file on disk, so it is checked before anything is fetched or changed.
  if (!FileList_CheckName(fileName)) return 0;
  WebGetStruct *request = nullptr;
  WebGet_Create(&request);
  uint64_t length = 0;
  // The callback writes to a local variable, so every return after this point destroys the request
  // first.
  WebGet_SetAcceptCallback(request, reinterpret_cast<echandle>(&length), Content_OnContentLength);
  WebGet_SetURL(request, url);
  WebGet_SetMethod(request, kWebGetGet);
  uint32_t ok = 0;
  if (!Content_Fetch(content, request, &ok)) {
    WebGet_Destroy(&request);
    return 0;
  }
  int32_t status = 0;
  WebGet_GetStatus(request, &status);
  // The user-abort status is the normal outcome here, because the callback turned the body away.
  // Any other failure is a real one.
  if (!ok && status != kWebGetStatusUserAbort) {
    Core_Print("Unable to retrieve URL %s\n", url);
    WebGet_Destroy(&request);
    return 0;
  }
  UrlList_Clear(content->ReliableList);
  UrlList_Add(content->ReliableList, base);
  // Covers a reply without a length as well as an empty file. It also keeps length - 1 further
  // down from wrapping around.
  if (length == 0) {
    Core_Print("Unable to retrieve content length from URL %s!\n", url);
    WebGet_Destroy(&request);
    return 0;
  }
  // The piece length is the largest doubling of 32768 that stays within a thousandth of the size.
  // For 100,000,000 bytes the quotient is 100000: 65536 fits, 131072 does not, so pieces are 65536
  // bytes and the count is 1526.
  uint64_t quotient = length / kContentURLPieceDivisor;
  uint64_t pieceLength = kContentMinURLPieceLength;
  while (pieceLength * 2 <= quotient && pieceLength * 2 <= static_cast<uint64_t>(1) << 30) pieceLength *= 2;
  uint64_t count = length / pieceLength + (length % pieceLength != 0 ? 1 : 0);
  // Bounds the count so that the length of the hash table, count times the hash size, also fits in
  // 32 bits, and the file size so that it fits the signed value the file list takes.
  if (count > INT32_MAX / kContentHashSize || length > static_cast<uint64_t>(INT64_MAX)) {
    Core_Print("Content too large at URL %s\n", url);
    WebGet_Destroy(&request);
    return 0;
  }
  Content_SetPieceLength(content, static_cast<int32_t>(pieceLength));
  content->PieceCount = static_cast<int32_t>(count);
  if (content->PieceHashes != nullptr) Memory_Free(content->PieceHashes, content->PieceHashesLength, 1, CORE_SITE);
  content->PieceHashesLength = static_cast<int64_t>(count) * kContentHashSize;
  content->PieceHashes = static_cast<uint8_t *>(Memory_Alloc(content->PieceHashesLength, 1, CORE_SITE));
  // With no info dictionary to hash, the identity is the hash of the given text: equal texts give
  // equal info hashes, whatever the address or the size.
  Content_Hash(content, idText, String_Length(idText), content->InfoHash, kContentHashSize);
  Content_HashToText(content->InfoHash, content->InfoHashText, sizeof(content->InfoHashText));
  FileList_Clear(content->FileList);
  // Set again because the clear just above reset it, undoing what Content_SetPieceLength passed to
  // the file list.
  FileList_SetPieceLength(content->FileList, static_cast<int32_t>(pieceLength));
  FileListMemberStruct *entry = nullptr;
  FileList_AddMember(content->FileList, &entry);
  FileList_SetMemberOriginalName(content->FileList, entry, fileName);
  FileList_SetMemberName(content->FileList, entry, fileName);
  FileList_SetMemberSize(content->FileList, entry, static_cast<int64_t>(length));
  FileList_SetMemberOffset(content->FileList, entry, 0);
  // Piece bounds are inclusive, hence length - 1: 100,000,000 bytes in pieces of 65536 end in
  // piece 1525, the last of 1526. An exact multiple works too: 131072 bytes in pieces of 32768 end
  // in piece 3 of 4.
  FileList_SetMemberPieces(content->FileList, entry, 0, static_cast<int32_t>((length - 1) / pieceLength));
  FileList_UpdateOffsets(content->FileList);
  Content_SizeBitfields(content);
  // Nothing is held yet, as Have was just cleared, so the whole length is left. The lock is the
  // one that guards the bit fields.
  Mutex_Lock(content->Lock, -1, CORE_SITE);
  content->BytesLeft = length;
  Mutex_Unlock(content->Lock, CORE_SITE);
  // The server supplied no piece hashes, so there is nothing to compare the data with and
  // verification is switched off.
  content->Verify = 0;
  WebGet_Destroy(&request);
  String_CopyN(content->OutputFilename, fileName, kContentTextSize);
  return 1;
}
