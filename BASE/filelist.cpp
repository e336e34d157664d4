// File list of one download: the table of its files in metainfo order, the split of torrent
// byte ranges at file boundaries, and the disk side (creating and sizing files, final names,
// erasing). Every file is named to the cache and the storage by root + name; only the storage
// adds the temporary extension on disk. Names from the metainfo are checked before anything is
// built from them, so no file outside the download's folder is ever created, sized or erased.
#include "BASE/filelist.h"

#include <climits>
#include <string>
#include <unordered_set>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/cache.h"
#include "BASE/manager.h"
#include "BASE/metafile.h"
#include "BASE/storage.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/pool.h"

// Stored in ClassCheck of a live list and handed to CORE_CHECK_HANDLE by the functions that take
// one. FileList_Destroy clears the field before the memory is released.
static const char kFileListTag[] = "filelist.c";
constexpr int kFileListChunkMembers = 10;
// Lower bound in bytes for the block of zeros that FileList_CreateFiles allocates; the upper bound
// is the list's ZeroFillLimit.
constexpr int kFileListMinZeroFill = 1024;
// Decimal digits of a length that certainly fits a signed 64-bit value.
constexpr int kFileListMaxLengthDigits = 18;

// Sends an alert at normal level. The format type is tied to the argument types, and only its Text
// is passed on with the converted arguments.
template <typename... Args>
static void FileList_Post(int kind, FormatOf<Args...> format, Args... args) {
  Alert_PostUnchecked(kind, kAlertLevelNormal, format.Text, orvo_format::Pass(args)...);
}

// Builds root + name, the key by which the cache and the storage know a file. A path that does not
// fit is refused instead of cut, because a shortened path could name another file. With size 10, a
// root of 4 and a name of 5 characters fit with the closing zero, while a name of 6 gives needed =
// 10 and fails. On failure the buffer is the empty string. The second limit holds even for a
// caller with a larger buffer.
static int FileList_FullPath(FileListStruct *list, FileListMemberStruct *entry, char *buffer, int size) {
  int needed = String_Length(list->Root) + String_Length(entry->Name);
  if (needed >= size || needed >= kFileListNameSize) {
    FileList_Post(kAlertError, "Path too long for file [%s%s]", list->Root, entry->Name);
    buffer[0] = 0;
    return 0;
  }
  String_Format(buffer, size, "%s%s", list->Root, entry->Name);
  return 1;
}

// ---- life -----------------------------------------------------------------------------------

int FileList_Create(FileListStruct **list) {
  CORE_CHECK_POINTER(list);
  FileListStruct *created = MEMORY_NEW(FileListStruct);
  created->ClassCheck = kFileListTag;
  created->ZeroFillLimit = kFileListZeroFillLimit;
  File_Create(&created->File);
  Pool_Create(&created->EntryPool, CORE_SITE);
  Pool_SetMemberSize(created->EntryPool, sizeof(FileListMemberStruct));
  Pool_SetChunkMembers(created->EntryPool, kFileListChunkMembers);
  // Clear doubles as the initialiser: it sets the default piece length, the locked state and the
  // empty root. It uses File, so it has to follow File_Create.
  FileList_Clear(created);
  *list = created;
  return 1;
}

// Clear runs first because it still needs the pool for the entries and the File object. The
// caller's handle ends up null.
int FileList_Destroy(FileListStruct **list) {
  CORE_CHECK_POINTER(list);
  FileListStruct *doomed = *list;
  CORE_CHECK_HANDLE(doomed, kFileListTag);
  FileList_Clear(doomed);
  File_Destroy(&doomed->File);
  Pool_Destroy(&doomed->EntryPool);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *list = nullptr;
  return 1;
}

// Binds the list to its download, once; a second call is a failure. Storage and Cache are taken
// over only when the base already has a manager, otherwise they keep their values and
// FileList_Clear skips the disk side while Cache is null.
int FileList_SetBase(FileListStruct *list, BaseStruct *base) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(base);
  if (list->Base != nullptr) {
    CORE_FAIL("Base handle already set\n");
  }
  list->Base = base;
  ManagerStruct *manager = nullptr;
  Base_GetManager(base, &manager);
  if (manager != nullptr) {
    Manager_GetStorage(manager, &list->Storage);
    Manager_GetCache(manager, &list->Cache);
  }
  return 1;
}

// Empties the table and resets it to its defaults, while Base, Storage and Cache stay bound. Each
// file is flushed from the cache and closed in the storage before its entry is freed, since the
// path is built from that entry. Root is emptied only after the loop for the same reason: the
// paths need it.
int FileList_Clear(FileListStruct *list) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  FileListMemberStruct *entry = list->First;
  while (entry != nullptr) {
    // Read before Pool_Free, because the entry may not be touched afterwards.
    FileListMemberStruct *next = entry->Next;
    char path[kFileListNameSize];
    if (list->Cache != nullptr && FileList_FullPath(list, entry, path, sizeof(path))) {
      Cache_FlushFile(list->Cache, path);
      Storage_Rename(list->Storage, path, kStorageCloseOnly);
    }
    Pool_Free(list->EntryPool, &entry, sizeof(FileListMemberStruct), CORE_SITE);
    entry = next;
  }
  list->First = nullptr;
  list->Last = nullptr;
  list->Count = 0;
  list->TotalSize = 0;
  list->MultiFile = 0;
  list->Locked = 1;
  list->PieceLength = kFileListDefaultPieceLength;
  list->Root[0] = 0;
  File_SetCreateDirectories(list->File, 1);
  return 1;
}

// Stores the value as given. FileList_LoadMetaFile and FileList_UpdateOffsets divide by it and
// refuse zero or less, so it has to be set before either is called; existing entries keep their
// piece numbers until FileList_UpdateOffsets runs.
int FileList_SetPieceLength(FileListStruct *list, int32_t bytes) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  list->PieceLength = bytes;
  return 1;
}

// Replaces the folder in front of every name, and with it every path built from now on. Files
// already known to the cache under the old root are not flushed or closed here.
int FileList_SetRootPath(FileListStruct *list, const char *path) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(path);
  // One byte stays free for the separator the normalisation may add.
  if (String_Length(path) >= kFileListNameSize - 1) {
    FileList_Post(kAlertError, "Root path too long [%s]", path);
    return 0;
  }
  String_CopyN(list->Root, path, kFileListNameSize);
  // An empty root stays empty, so that paths are then just the names.
  if (list->Root[0] != 0) File_NormalizePath(list->Root, 1);
  // A plain root folder is assumed until someone says otherwise, so a caller that wants MultiFile
  // set must set it after this call, as FileList_LoadMetaFile does.
  list->MultiFile = 0;
  return 1;
}

int FileList_GetRootPath(FileListStruct *list, char *buffer, int size) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(buffer);
  String_CopyN(buffer, list->Root, size);
  return 1;
}

// ---- building the table ---------------------------------------------------------------------

int FileList_AddMember(FileListStruct *list, FileListMemberStruct **entry) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(entry);
  auto *fresh =
      static_cast<FileListMemberStruct *>(Pool_Alloc(list->EntryPool, sizeof(FileListMemberStruct), CORE_SITE));
  *fresh = FileListMemberStruct{};
  // Files are wanted by default; FileList_MarkCompleted passes over entries whose Include is 0.
  fresh->Include = 1;
  // Appending at the tail keeps the entries in metainfo order, which the offsets rely on: a file's
  // place in the torrent is the sum of the sizes before it.
  if (list->Last == nullptr) {
    list->First = fresh;
  } else {
    list->Last->Next = fresh;
  }
  list->Last = fresh;
  list->Count++;
  *entry = fresh;
  return 1;
}

// Index of the piece that holds a byte: offset 70000 with pieces of 32768 lies in piece 2. The
// piece length must be positive. A quotient beyond 32 bits is held at INT32_MAX instead of
// wrapping to a negative number.
static int32_t FileList_PieceOf(uint64_t offset, int32_t pieceLength) {
  uint64_t piece = offset / static_cast<uint64_t>(pieceLength);
  return piece > INT32_MAX ? INT32_MAX : static_cast<int32_t>(piece);
}

// Recomputes offsets, piece ranges and the total from the sizes alone, so it is the call to make
// after sizes or the piece length change. With pieces of 100 and sizes 250 and 50, the first file
// gets offset 0 and pieces 0 to 2, the second offset 250 and pieces 2 to 2, and the total is 300.
// The shared piece 2 belongs to both ranges.
int FileList_UpdateOffsets(FileListStruct *list) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_ASSERT(list->PieceLength > 0, "The piece length is set before the offsets");
  uint64_t total = 0;
  for (FileListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    entry->Offset = static_cast<int64_t>(total);
    entry->FirstPiece = FileList_PieceOf(total, list->PieceLength);
    // As the formula stands: a zero-length file at a piece boundary ends one piece before it.
    entry->LastPiece = entry->Size > 0 ? FileList_PieceOf(total + entry->Size - 1, list->PieceLength)
                                       : entry->FirstPiece - (total % list->PieceLength == 0 ? 1 : 0);
    total += static_cast<uint64_t>(entry->Size);
  }
  list->TotalSize = total;
  return 1;
}

// A member's bytes; a list or dictionary (which has none) reads as the empty text.
static void FileList_Text(MetaFileStruct *metafile, MetaFileMemberStruct *member, const char **data, int *length) {
  *data = nullptr;
  *length = 0;
  MetaFile_GetData(metafile, member, data, length);
  if (*data == nullptr) {
    *data = "";
    *length = 0;
  }
}

// A name or path element from the metainfo must name one entry inside its folder.
static int FileList_CheckElement(const char *data, int length, const char *what) {
  // Refusing both kinds of slash keeps one element from opening a folder of its own, and refusing
  // "." and ".." keeps it from pointing at the folder itself or above it. An inner zero byte is
  // refused because the name would end there for string functions while the length says more. The
  // length limit lets the callers copy a passed name whole.
  int bad = length == 0 || length >= kFileListNameSize || (length == 1 && data[0] == '.') ||
            (length == 2 && data[0] == '.' && data[1] == '.');
  for (int i = 0; i < length && !bad; i++) {
    bad = data[i] == '/' || data[i] == '\\' || data[i] == 0;
  }
  if (bad) {
    FileList_Post(kAlertError, "Refused %s in metainfo %d:[%s]", what, length, data);
    return 0;
  }
  return 1;
}

// Reads one dictionary entry, where the value is the sibling right after its key. Returns 0 when a
// key has no value, which ends the loops that walk a dictionary. Those loops step on from
// pair.Value, not from the key, to land on the next key.
int FileList_ReadPair(MetaFileStruct *metafile, MetaFileMemberStruct *key, FileListPair *pair) {
  CORE_CHECK_POINTER(metafile);
  CORE_CHECK_POINTER(key);
  CORE_CHECK_POINTER(pair);
  *pair = FileListPair{};
  if (!MetaFile_GetNext(metafile, key, &pair->Value) || pair->Value == nullptr) return 0;
  MetaFile_GetType(metafile, key, &pair->KeyType);
  MetaFile_GetType(metafile, pair->Value, &pair->ValueType);
  FileList_Text(metafile, key, &pair->Key, &pair->KeyLength);
  FileList_Text(metafile, pair->Value, &pair->Data, &pair->Length);
  return 1;
}

// Finds the first key of the outermost dictionary, the start for a walk with FileList_ReadPair.
// Any other root type is refused, and the key is null whenever a step before the last one fails.
int FileList_FirstRootKey(MetaFileStruct *metafile, MetaFileMemberStruct **key) {
  CORE_CHECK_POINTER(metafile);
  CORE_CHECK_POINTER(key);
  *key = nullptr;
  MetaFileMemberStruct *root = nullptr;
  if (!MetaFile_GetRoot(metafile, &root) || root == nullptr) {
    FileList_Post(kAlertError, "Unable to get first member from buffer");
    return 0;
  }
  int type = 0;
  MetaFile_GetType(metafile, root, &type);
  if (type != kMetaFileDictionary) {
    FileList_Post(kAlertError, "Unexpected first member type [%d]", type);
    return 0;
  }
  if (!MetaFile_GetChild(metafile, root, key)) {
    FileList_Post(kAlertError, "Unable to get child");
    return 0;
  }
  return 1;
}

int FileList_CheckName(const char *name) {
  CORE_CHECK_POINTER(name);
  return FileList_CheckElement(name, String_Length(name), "name");
}

// A "length" value: decimal digits only, small enough that a sum can be checked.
static int FileList_ReadLength(const char *data, int length, int64_t *value) {
  *value = 0;
  // Eighteen digits give at most 999999999999999999, below the signed 64-bit limit of about
  // 9.22e18, so the conversion cannot overflow. The digit test also refuses signs and blanks, as
  // in "-1" or " 5", and an empty value fails on length.
  int ok = length > 0 && length <= kFileListMaxLengthDigits;
  for (int i = 0; i < length && ok; i++) ok = data[i] >= '0' && data[i] <= '9';
  if (ok) ok = String_ToInt64(data, value);
  if (!ok || *value < 0) {
    FileList_Post(kAlertError, "Invalid file length %d:[%s]", length, data);
    return 0;
  }
  return 1;
}

// Adds a size to the total unless the sum would pass INT64_MAX. The test subtracts from the limit
// instead of adding, so it cannot overflow itself; size must not be negative, which
// FileList_ReadLength ensures. Keeping the total in the signed range is what lets offsets be
// stored as int64_t.
static int FileList_AddToTotal(FileListStruct *list, int64_t size) {
  if (list->TotalSize > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(size)) {
    FileList_Post(kAlertError, "Total size of files overflows (%I64d + %I64d)", static_cast<int64_t>(list->TotalSize),
                  size);
    return 0;
  }
  list->TotalSize += static_cast<uint64_t>(size);
  return 1;
}

// Joins the elements of a "path" list with '/' after checking each one.
static int FileList_JoinPath(MetaFileStruct *metafile, MetaFileMemberStruct *pathList, char *buffer, int size) {
  buffer[0] = 0;
  int type = 0;
  MetaFile_GetType(metafile, pathList, &type);
  if (type != kMetaFileList) {
    FileList_Post(kAlertError, "Member is not a list");
    return 0;
  }
  MetaFileMemberStruct *element = nullptr;
  if (!MetaFile_GetChild(metafile, pathList, &element)) {
    FileList_Post(kAlertError, "Empty path in metainfo");
    return 0;
  }
  int used = 0;
  for (; element != nullptr; MetaFile_GetNext(metafile, element, &element)) {
    const char *data = nullptr;
    int length = 0;
    // The type has to be looked at as well as the text: a list or dictionary reads as empty text,
    // and the type gives the fitting alert.
    MetaFile_GetType(metafile, element, &type);
    FileList_Text(metafile, element, &data, &length);
    if (type != kMetaFileString) {
      FileList_Post(kAlertError, "Invalid member type in path [%d]", type);
      return 0;
    }
    if (!FileList_CheckElement(data, length, "path element")) return 0;
    // The separator counts only from the second element on. With size 10, "abc" and then "defgh"
    // give used = 3 and extra = 6; the sum 9 passes and leaves the last byte for the closing zero.
    // One more character would be refused.
    int extra = (used > 0 ? 1 : 0) + length;
    if (used + extra >= size) {
      FileList_Post(kAlertError, "Out of path space");
      return 0;
    }
    if (used > 0) buffer[used++] = '/';
    for (int i = 0; i < length; i++) buffer[used++] = data[i];
    buffer[used] = 0;
  }
  return 1;
}

// Turns one dictionary of the "files" list into an entry. The entry is appended before its keys
// are read, so a failed read leaves it in the table. Keys may come in either order, and both a
// length and a path must have been seen at the end.
static int FileList_LoadFilesEntry(FileListStruct *list, MetaFileStruct *metafile, MetaFileMemberStruct *element) {
  MetaFileMemberStruct *key = nullptr;
  if (!MetaFile_GetChild(metafile, element, &key)) {
    FileList_Post(kAlertError, "Unable to get child for file list");
    return 0;
  }
  FileListMemberStruct *entry = nullptr;
  FileList_AddMember(list, &entry);
  int sawLength = 0;
  for (FileListPair pair; key != nullptr && FileList_ReadPair(metafile, key, &pair);
       MetaFile_GetNext(metafile, pair.Value, &key)) {
    if (String_EqualNoCase(pair.Key, "length")) {
      FileList_Post(kAlertInformation, "File Length %d:[%s]", pair.Length, pair.Data);
      int64_t size = 0;
      // A flag is needed because 0 is a valid length, so Size cannot tell whether one was read. A
      // repeated length would be added to the total twice.
      if (sawLength) {
        FileList_Post(kAlertError, "File entry holds more than one length");
        return 0;
      }
      if (!FileList_ReadLength(pair.Data, pair.Length, &size)) return 0;
      entry->Size = size;
      // The total before this file is added is where the file starts. After files of 5 and 7 bytes
      // the next one begins at 12. This must stay ahead of FileList_AddToTotal.
      entry->Offset = static_cast<int64_t>(list->TotalSize);
      if (!FileList_AddToTotal(list, size)) return 0;
      sawLength = 1;
    } else if (String_EqualNoCase(pair.Key, "md5sum")) {
      FileList_Post(kAlertInformation, "MD5 Sum %d:[%s]", pair.Length, pair.Data);
    } else if (String_EqualNoCase(pair.Key, "path")) {
      char joined[kFileListNameSize];
      if (!FileList_JoinPath(metafile, pair.Value, joined, sizeof(joined))) return 0;
      FileList_Post(kAlertInformation, "Path name [%s]", joined);
      // OriginalName keeps the name from the metainfo, while Name is the one paths are built from
      // and can be changed later through FileList_SetMemberName.
      String_CopyN(entry->OriginalName, joined, kFileListNameSize);
      String_CopyN(entry->Name, joined, kFileListNameSize);
    } else {
      FileList_Post(kAlertWarning, "Unknown files field [T:%d] %d:[%s]", pair.KeyType, pair.KeyLength, pair.Key);
    }
  }
  if (!sawLength || entry->Name[0] == 0) {
    FileList_Post(kAlertError, "File entry without %s", sawLength ? "path" : "length");
    return 0;
  }
  // LastPiece is taken from the last byte, not from the end: with pieces of 100, a file from 100
  // to 200 ends in piece 1, since 199 / 100 = 1. A file without bytes has no last byte, so both
  // ends get its start piece.
  uint64_t end = static_cast<uint64_t>(entry->Offset) + static_cast<uint64_t>(entry->Size);
  entry->FirstPiece = FileList_PieceOf(static_cast<uint64_t>(entry->Offset), list->PieceLength);
  entry->LastPiece = entry->Size > 0 ? FileList_PieceOf(end - 1, list->PieceLength) : entry->FirstPiece;
  return 1;
}

// Counts the tables met so far in one info dictionary and refuses the second one, whichever of
// "length" and "files" came first.
static int FileList_OneTable(int *tables) {
  if (++*tables > 1) {
    FileList_Post(kAlertError, "Metainfo holds more than one table of files");
    return 0;
  }
  return 1;
}

// Walks the "info" dictionary. A multi-file torrent fills the list right here, entry by entry,
// while the single length and the name are only handed back, because what the name means depends
// on whether files were found: it is a file name or the root folder.
static int FileList_LoadInfo(FileListStruct *list, MetaFileStruct *metafile, MetaFileMemberStruct *info,
                             int64_t *singleLength, char *name, int *sawName) {
  MetaFileMemberStruct *key = nullptr;
  if (!MetaFile_GetChild(metafile, info, &key)) {
    FileList_Post(kAlertError, "Unable to get child for peer list");
    return 0;
  }
  // One table of files: a second "length", or "length" beside "files", would give a total
  // that no file holds.
  int tables = 0;
  for (FileListPair pair; key != nullptr && FileList_ReadPair(metafile, key, &pair);
       MetaFile_GetNext(metafile, pair.Value, &key)) {
    if (String_EqualNoCase(pair.Key, "piece length") || String_EqualNoCase(pair.Key, "pieces") ||
        String_EqualNoCase(pair.Key, "private") || String_EqualNoCase(pair.Key, "closed")) {
      // read by the content
    } else if (String_EqualNoCase(pair.Key, "length")) {
      FileList_Post(kAlertInformation, "File Length %d:[%s]", pair.Length, pair.Data);
      int64_t size = 0;
      // The order matters: the table is counted first, so a second length is refused before it can
      // reach the total, and the size is checked before it is added.
      if (!FileList_OneTable(&tables) || !FileList_ReadLength(pair.Data, pair.Length, &size) ||
          !FileList_AddToTotal(list, size)) {
        return 0;
      }
      *singleLength = size;
    } else if (String_EqualNoCase(pair.Key, "md5sum")) {
      FileList_Post(kAlertInformation, "MD5 Sum %d:[%s]", pair.Length, pair.Data);
    } else if (String_EqualNoCase(pair.Key, "name")) {
      FileList_Post(kAlertInformation, "File name %d:[%s]", pair.Length, pair.Data);
      if (pair.ValueType != kMetaFileString || !FileList_CheckElement(pair.Data, pair.Length, "name")) return 0;
      String_CopyN(name, pair.Data, kFileListNameSize);
      *sawName = 1;
    } else if (String_EqualNoCase(pair.Key, "files")) {
      // A "files" value of another type is passed over without an alert and does not count as a
      // table.
      if (pair.ValueType == kMetaFileList) {
        if (!FileList_OneTable(&tables)) return 0;
        MetaFileMemberStruct *element = nullptr;
        if (!MetaFile_GetChild(metafile, pair.Value, &element)) {
          FileList_Post(kAlertError, "Unable to get child for file list");
          return 0;
        }
        for (; element != nullptr; MetaFile_GetNext(metafile, element, &element)) {
          if (!FileList_LoadFilesEntry(list, metafile, element)) return 0;
        }
      }
    } else {
      FileList_Post(kAlertWarning, "Unknown info field [T:%d] %d:[%s]", pair.KeyType, pair.KeyLength, pair.Key);
    }
  }
  return 1;
}

// Every file of a torrent must be a file of its own on disk: no path twice, no file where
// another needs a folder, and no final name that is another file's temporary name. Otherwise
// two entries share bytes and the download can never complete.
static int FileList_CheckDistinct(FileListStruct *list) {
  char extension[kStorageExtensionSize] = {};
  // Without a storage the extension stays empty and the check against temporary names further down
  // is skipped.
  if (list->Storage != nullptr) Storage_GetExtension(list->Storage, extension, sizeof(extension));
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> folders;
  for (FileListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    std::string path = entry->Name;
    // Catches a repeated path, and a file whose path an earlier entry used as a folder: "a/b" puts
    // "a" into folders, so a later "a" clashes.
    bool clash = files.count(path) > 0 || folders.count(path) > 0;
    // Walks the parent folders from the top: "a/b/c" yields "a" and then "a/b". If one of them is
    // already a file, as when "a" came before "a/b", the paths clash. A folder shared by many
    // files is fine, as inserting it again changes nothing.
    for (size_t slash = path.find('/'); !clash && slash != std::string::npos; slash = path.find('/', slash + 1)) {
      clash = files.count(path.substr(0, slash)) > 0;
      folders.insert(path.substr(0, slash));
    }
    files.insert(path);
    if (clash) {
      FileList_Post(kAlertError, "Metainfo names one path for two files [%s]", entry->Name);
      return 0;
    }
  }
  // Done only after all names are collected, so the order of the two files does not matter. If the
  // extension were ".tmp", the pair "x" and "x.tmp" would be refused, because "x" lives on disk as
  // "x.tmp" until it is complete.
  if (extension[0] != 0) {
    for (const std::string &path : files) {
      if (files.count(path + extension) > 0) {
        FileList_Post(kAlertError, "Metainfo names a file after another's temporary name [%s%s]", path.c_str(),
                      static_cast<const char *>(extension));
        return 0;
      }
    }
  }
  return 1;
}

// Fills the table from a parsed metainfo. The piece length must be set beforehand, because piece
// ranges are worked out while reading. A failure returns 0 and leaves what was added so far in the
// list.
int FileList_LoadMetaFile(FileListStruct *list, MetaFileStruct *metafile) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(metafile);
  if (list->PieceLength <= 0) {
    FileList_Post(kAlertError, "Piece length is invalid (%d)", list->PieceLength);
    return 0;
  }
  // The running total supplies the offsets of the new entries, so it has to start from zero.
  list->TotalSize = 0;
  MetaFileMemberStruct *key = nullptr;
  if (!FileList_FirstRootKey(metafile, &key)) return 0;
  static const char *const kContentKeys[] = {"announce",    "creation date", "comment",
                                             "created by",  "announce-list", "reliable",
                                             "reliable-id", "reliable-list", "reliable-list-id"};
  int64_t singleLength = 0;
  char name[kFileListNameSize] = {};
  int sawName = 0;
  // Tells the two layouts apart afterwards: if the count has not moved, no "files" list added
  // anything and the torrent is a single file.
  int32_t countBefore = list->Count;
  for (FileListPair pair; key != nullptr && FileList_ReadPair(metafile, key, &pair);
       MetaFile_GetNext(metafile, pair.Value, &key)) {
    int known = 0;
    // These keys are only recognised to keep them from being reported as unknown; their values are
    // not read here.
    for (const char *candidate : kContentKeys) known = known || String_EqualNoCase(pair.Key, candidate);
    if (String_EqualNoCase(pair.Key, "info")) {
      if (pair.ValueType == kMetaFileDictionary &&
          !FileList_LoadInfo(list, metafile, pair.Value, &singleLength, name, &sawName)) {
        return 0;
      }
    } else if (!known) {
      FileList_Post(kAlertWarning, "Unknown root field [T:%d] %d:[%s]", pair.KeyType, pair.KeyLength, pair.Key);
    }
  }
  if (!sawName) {
    FileList_Post(kAlertError, "Metainfo names no file");
    return 0;
  }
  // Single file: the name from the metainfo becomes the one entry and the root is left as it was.
  if (list->Count == countBefore) {
    FileListMemberStruct *entry = nullptr;
    FileList_AddMember(list, &entry);
    String_CopyN(entry->OriginalName, name, kFileListNameSize);
    String_CopyN(entry->Name, name, kFileListNameSize);
    entry->Size = singleLength;
    entry->FirstPiece = 0;
    entry->LastPiece =
        singleLength > 0 ? FileList_PieceOf(static_cast<uint64_t>(singleLength - 1), list->PieceLength) : 0;
  } else {
    // Several files: the name becomes the root folder above them. MultiFile is set last because
    // FileList_SetRootPath resets it.
    if (!FileList_CheckDistinct(list)) return 0;
    FileList_SetRootPath(list, name);
    list->MultiFile = 1;
  }
  return 1;
}

// ---- entries --------------------------------------------------------------------------------

int FileList_GetFirstMember(FileListStruct *list, FileListMemberStruct **entry) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(entry);
  *entry = list->First;
  return *entry != nullptr;
}

int FileList_GetNextMember(FileListStruct *list, FileListMemberStruct *entry, FileListMemberStruct **next) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(next);
  *next = entry->Next;
  return *next != nullptr;
}

// Like FileList_GetNextMember, but steps over zero-length files. Returns 0 and a null entry when
// no later file holds data.
int FileList_GetNextDataMember(FileListStruct *list, FileListMemberStruct *entry, FileListMemberStruct **next) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(next);
  FileListMemberStruct *candidate = entry->Next;
  while (candidate != nullptr && candidate->Size == 0) candidate = candidate->Next;
  *next = candidate;
  return candidate != nullptr;
}

int FileList_MemberHasData(FileListStruct *list, FileListMemberStruct *entry) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(entry);
  return entry->Size != 0;
}

// Returns the first file in order that overlaps the piece. A piece can be shared: with pieces of
// 100 and sizes 250 and 50, piece 2 lies in both files and the first is returned. Zero-length
// files are skipped, since their piece numbers stand for no bytes.
int FileList_FindMemberByPiece(FileListStruct *list, int32_t piece, FileListMemberStruct **entry) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(entry);
  for (FileListMemberStruct *candidate = list->First; candidate != nullptr; candidate = candidate->Next) {
    if (candidate->Size != 0 && candidate->FirstPiece <= piece && piece <= candidate->LastPiece) {
      *entry = candidate;
      return 1;
    }
  }
  *entry = nullptr;
  return 0;
}

// Compares with the current Name, without the root; OriginalName plays no part.
int FileList_FindMemberByName(FileListStruct *list, const char *name, FileListMemberStruct **entry) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(entry);
  for (FileListMemberStruct *candidate = list->First; candidate != nullptr; candidate = candidate->Next) {
    if (File_SameName(candidate->Name, name)) {
      *entry = candidate;
      return 1;
    }
  }
  *entry = nullptr;
  return 0;
}

// Expands to two statements, so it must stand on its own and not be the body of an if without
// braces.
#define FILELIST_CHECK_ENTRY(list, entry) \
  CORE_CHECK_HANDLE(list, kFileListTag);  \
  CORE_CHECK_POINTER(entry)

// Changes the path under which the cache and the storage are asked for this file from now on.
// Nothing on disk is renamed, and data cached under the old path is not flushed here.
int FileList_SetMemberName(FileListStruct *list, FileListMemberStruct *entry, const char *name) {
  FILELIST_CHECK_ENTRY(list, entry);
  CORE_CHECK_POINTER(name);
  String_CopyN(entry->Name, name, kFileListNameSize);
  return 1;
}

int FileList_GetMemberName(FileListStruct *list, FileListMemberStruct *entry, char *buffer, int size) {
  FILELIST_CHECK_ENTRY(list, entry);
  CORE_CHECK_POINTER(buffer);
  String_CopyN(buffer, entry->Name, size);
  return 1;
}

int FileList_SetMemberOriginalName(FileListStruct *list, FileListMemberStruct *entry, const char *name) {
  FILELIST_CHECK_ENTRY(list, entry);
  CORE_CHECK_POINTER(name);
  String_CopyN(entry->OriginalName, name, kFileListNameSize);
  return 1;
}

int FileList_GetMemberOriginalName(FileListStruct *list, FileListMemberStruct *entry, char *buffer, int size) {
  FILELIST_CHECK_ENTRY(list, entry);
  CORE_CHECK_POINTER(buffer);
  String_CopyN(buffer, entry->OriginalName, size);
  return 1;
}

// Changes this one field. Later offsets, piece ranges and the total keep their old values until
// FileList_UpdateOffsets is called, and range I/O relies on them agreeing.
int FileList_SetMemberSize(FileListStruct *list, FileListMemberStruct *entry, int64_t size) {
  FILELIST_CHECK_ENTRY(list, entry);
  entry->Size = size;
  return 1;
}

int FileList_GetMemberSize(FileListStruct *list, FileListMemberStruct *entry, int64_t *size) {
  FILELIST_CHECK_ENTRY(list, entry);
  CORE_CHECK_POINTER(size);
  *size = entry->Size;
  return 1;
}

int FileList_SetMemberOffset(FileListStruct *list, FileListMemberStruct *entry, int64_t offset) {
  FILELIST_CHECK_ENTRY(list, entry);
  entry->Offset = offset;
  return 1;
}

int FileList_GetMemberOffset(FileListStruct *list, FileListMemberStruct *entry, int64_t *offset) {
  FILELIST_CHECK_ENTRY(list, entry);
  CORE_CHECK_POINTER(offset);
  *offset = entry->Offset;
  return 1;
}

int FileList_SetMemberPieces(FileListStruct *list, FileListMemberStruct *entry, int32_t first, int32_t last) {
  FILELIST_CHECK_ENTRY(list, entry);
  entry->FirstPiece = first;
  entry->LastPiece = last;
  return 1;
}

int FileList_GetMemberPieces(FileListStruct *list, FileListMemberStruct *entry, int32_t *first, int32_t *last) {
  FILELIST_CHECK_ENTRY(list, entry);
  CORE_CHECK_POINTER(first);
  CORE_CHECK_POINTER(last);
  *first = entry->FirstPiece;
  *last = entry->LastPiece;
  return 1;
}

int FileList_GetMemberInclude(FileListStruct *list, FileListMemberStruct *entry, uint32_t *flag) {
  FILELIST_CHECK_ENTRY(list, entry);
  CORE_CHECK_POINTER(flag);
  *flag = entry->Include;
  return 1;
}

// The flag is raised by FileList_MarkCompleted, once the file has its final name, and dropped
// again by FileList_Erase.
int FileList_GetMemberComplete(FileListStruct *list, FileListMemberStruct *entry, uint32_t *flag) {
  FILELIST_CHECK_ENTRY(list, entry);
  CORE_CHECK_POINTER(flag);
  *flag = entry->Complete;
  return 1;
}

int FileList_GetMemberPath(FileListStruct *list, FileListMemberStruct *entry, char *buffer, int size) {
  FILELIST_CHECK_ENTRY(list, entry);
  CORE_CHECK_POINTER(buffer);
  return FileList_FullPath(list, entry, buffer, size);
}

int FileList_GetCount(FileListStruct *list, int32_t *count) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(count);
  *count = list->Count;
  return 1;
}

int FileList_GetTotalSize(FileListStruct *list, uint64_t *size) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(size);
  *size = list->TotalSize;
  return 1;
}

// Counts files that are not included too, so one excluded and unfinished file makes the answer 0.
// An empty table counts as complete.
int FileList_IsComplete(FileListStruct *list, uint32_t *flag) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(flag);
  *flag = 1;
  for (FileListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    if (!entry->Complete) *flag = 0;
  }
  return 1;
}

// ---- range I/O ------------------------------------------------------------------------------

int FileList_Locate(FileListStruct *list, uint64_t offset, uint64_t length, uint64_t *fileOffset,
                    FileListMemberStruct **entry) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(fileOffset);
  CORE_CHECK_POINTER(entry);
  *entry = nullptr;
  // The test avoids offset + length, which could wrap. With a total of 300, offset 250 and length
  // 60 fail because 250 > 240. Testing length first keeps the subtraction from going below zero.
  if (length > list->TotalSize || offset > list->TotalSize - length) {
    FileList_Post(kAlertError, "Location exceeds total size (%I64d > %I64d)", static_cast<int64_t>(offset + length),
                  static_cast<int64_t>(list->TotalSize));
    return 0;
  }
  uint64_t end = 0;
  // Finds the file by adding up sizes until the running end passes the offset. With sizes 250, 0
  // and 50, offset 250 is not below the ends 250 and 250 but is below 300, so the third file is
  // returned with a file offset of 250 - (300 - 50) = 0. Files without data can never match.
  for (FileListMemberStruct *candidate = list->First; candidate != nullptr; candidate = candidate->Next) {
    end += static_cast<uint64_t>(candidate->Size);
    if (end > offset) {
      *fileOffset = offset - (end - static_cast<uint64_t>(candidate->Size));
      *entry = candidate;
      return 1;
    }
  }
  FileList_Post(kAlertError, "Unable to find member for IO (%I64d:%I64d)", static_cast<int64_t>(offset),
                static_cast<int64_t>(length));
  return 0;
}

// Shared body of reading and writing: a source means write, otherwise the bytes go into buffer.
// The range is cut at file boundaries. With files of 250 and 50, offset 240 and length 30 become
// 10 bytes at 240 in the first file and 20 bytes at 0 in the second. A failure stops at once, and
// parts already moved stay moved.
static int FileList_Transfer(FileListStruct *list, uint8_t *buffer, const uint8_t *source, uint64_t offset,
                             uint64_t length) {
  uint64_t fileOffset = 0;
  FileListMemberStruct *entry = nullptr;
  if (!FileList_Locate(list, offset, length, &fileOffset, &entry)) return 0;
  if (length == 0) return 1;
  CORE_ASSERT(list->Cache != nullptr, "The file list is bound to a download before any I/O");
  uint64_t left = length;
  for (;;) {
    // Bytes from the position to the end of this file. It is 0 for a zero-length file in the
    // middle of a range, which is then passed without a cache call.
    uint64_t room = static_cast<uint64_t>(entry->Size) - fileOffset;
    uint64_t chunk = left < room ? left : room;
    if (chunk > 0) {
      char path[kFileListNameSize];
      int ok = FileList_FullPath(list, entry, path, sizeof(path));
      if (ok) {
        ok = source != nullptr ? Cache_Write(list->Cache, path, fileOffset, source, static_cast<int64_t>(chunk))
                               : Cache_Read(list->Cache, path, fileOffset, buffer, static_cast<int64_t>(chunk));
      }
      if (!ok) {
        FileList_Post(kAlertError, "I/O failed (%s) (%d)", entry->Name, static_cast<int32_t>(chunk));
        return 0;
      }
    }
    left -= chunk;
    if (source != nullptr) {
      source += chunk;
    } else {
      buffer += chunk;
    }
    if (left == 0) return 1;
    entry = entry->Next;
    fileOffset = 0;
    // The range was checked against TotalSize, so the list can only run out here if the total is
    // larger than the sum of the sizes.
    if (entry == nullptr) {
      FileList_Post(kAlertError, "Unable to move to next member (%I64d)", static_cast<int64_t>(left));
      return 0;
    }
  }
}

int FileList_Write(FileListStruct *list, const void *buffer, uint64_t offset, uint64_t length) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(buffer);
  return FileList_Transfer(list, nullptr, static_cast<const uint8_t *>(buffer), offset, length);
}

int FileList_Read(FileListStruct *list, void *buffer, uint64_t offset, uint64_t length) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(buffer);
  return FileList_Transfer(list, static_cast<uint8_t *>(buffer), nullptr, offset, length);
}

// Reads relative to one file by adding its Offset and going through the range reader, so Offset
// must be up to date.
int FileList_ReadMember(FileListStruct *list, FileListMemberStruct *entry, void *buffer, uint64_t fileOffset,
                        uint64_t length) {
  FILELIST_CHECK_ENTRY(list, entry);
  CORE_CHECK_POINTER(buffer);
  uint64_t size = static_cast<uint64_t>(entry->Size);
  // Keeps the read inside this file; without it a long read would run on into the next one.
  // Testing fileOffset first keeps size - fileOffset from wrapping.
  if (fileOffset > size || length > size - fileOffset) {
    FileList_Post(kAlertError, "Length beyond file size (%I64d > (%I64d - %I64d)", static_cast<int64_t>(length),
                  entry->Size, static_cast<int64_t>(fileOffset));
    return 0;
  }
  return FileList_Read(list, buffer, static_cast<uint64_t>(entry->Offset) + fileOffset, length);
}

int FileList_Print(FileListStruct *list) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  if (list->Root[0] != 0) Core_Print("Active path: %s\n", list->Root);
  Core_Print("Files:\n");
  int number = 1;
  for (FileListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next, number++) {
    // The third figure is the number of pieces touched. It is 0 for an empty file whose range is
    // reversed, as 3 to 2.
    Core_Print("%3d %d:[%6d - %6d] [%6d] [%I64d] %s\n", number, static_cast<int32_t>(entry->Include), entry->FirstPiece,
               entry->LastPiece, entry->LastPiece - entry->FirstPiece + 1, entry->Size, entry->Name);
  }
  Core_Print("Total: %I64dM (%d files)\n\n", static_cast<int64_t>(list->TotalSize >> 20), list->Count);
  return 1;
}

// ---- files on disk --------------------------------------------------------------------------

static void FileList_SetScanned(BitFieldStruct *scanned, int64_t piece) {
  int bits = 0;
  BitField_GetSize(scanned, &bits);
  if (piece >= 0 && piece < bits) BitField_Set(scanned, static_cast<int>(piece));
}

// Zero-fills one file where the file system refuses sparse files; 0 after an abort or a failed
// write. Pieces are marked scanned as the fill passes them.
static int FileList_ZeroFill(FileListStruct *list, const char *path, const char *diskPath, FileListMemberStruct *entry,
                             const uint8_t *zeros, int64_t zeroSize, EventStruct *abort, BitFieldStruct *scanned,
                             int32_t *currentPiece, int64_t *lastPiece) {
  int64_t position = 0;
  // The body runs once even for an empty file, which then gets one write of zero bytes.
  do {
    int64_t piece = (entry->Offset + position) / list->PieceLength;
    *currentPiece = static_cast<int32_t>(piece);
    // A piece is marked only once the fill has moved on to another, because it may continue in the
    // next file. lastPiece therefore lives with the caller across files, and FileList_CreateFiles
    // marks the final one.
    if (*lastPiece != -1 && *lastPiece != piece) FileList_SetScanned(scanned, *lastPiece);
    *lastPiece = piece;
    int signalled = 0;
    // A wait of zero only polls. A wait that fails is treated like an abort. The event is looked
    // at before each block, so the block size decides how soon an abort takes effect.
    if (abort != nullptr && (!Event_Wait(abort, &signalled, 0, CORE_SITE) || signalled)) {
      FileList_Post(kAlertError, "FileList creation aborted");
      return 0;
    }
    int64_t chunk = entry->Size - position;
    if (chunk > zeroSize) chunk = zeroSize;
    if (chunk < 0) chunk = 0;
    if (!Storage_Write(list->Storage, path, position, zeros, chunk)) {
      FileList_Post(kAlertError, "Failure writing to [%s/%s]", path, diskPath);
      return 0;
    }
    position += chunk;
  } while (position < entry->Size);
  int64_t found = 0;
  // The fill never shortens a file, so one that was longer before is cut to its size here.
  if (File_SetPath(list->File, diskPath) && File_GetSize(list->File, &found) && found > entry->Size) {
    Storage_Truncate(list->Storage, path, entry->Size);
  }
  return 1;
}

// Brings every file to its full size on disk and announces it to the cache. A file of the right
// size is kept and counted; otherwise the size is set on a sparse file, or zeros are written where
// sparse files are refused. The first failure stops further creation but not the loop, so existing
// files are still counted.
int FileList_CreateFiles(FileListStruct *list, BitFieldStruct *scanned, int32_t *currentPiece, int32_t *existingCount) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(scanned);
  CORE_CHECK_POINTER(currentPiece);
  CORE_CHECK_POINTER(existingCount);
  CORE_ASSERT(list->Storage != nullptr, "The file list is bound to a download before files are made");
  EventStruct *abort = nullptr;
  Base_GetAbortEvent(list->Base, &abort);
  // The zero block is a hundredth of the torrent, held between the two limits. A total of 50000
  // gives 500 and is raised to 1024; 10000000 gives 100000 if ZeroFillLimit allows that much. One
  // block serves all files.
  int64_t hundredth = static_cast<int64_t>(static_cast<double>(list->TotalSize) / 100.0);
  int64_t zeroSize = hundredth > kFileListMinZeroFill ? hundredth : kFileListMinZeroFill;
  if (zeroSize >= list->ZeroFillLimit) zeroSize = list->ZeroFillLimit;
  auto *zeros = static_cast<uint8_t *>(Memory_Alloc(zeroSize, 1, CORE_SITE));
  *existingCount = 0;
  int64_t lastPiece = -1;
  int result = 1;
  for (FileListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    char path[kFileListNameSize];
    if (!FileList_FullPath(list, entry, path, sizeof(path))) {
      result = 0;
      continue;
    }
    char diskPath[kStoragePathSize];
    Storage_GetDiskName(list->Storage, path, diskPath);
    int64_t found = 0;
    // The size is read under the name the file has on disk now, temporary or final. An exact match
    // is left untouched and this branch marks none of its pieces as scanned. Empty files are
    // excluded, so they go through creation each time.
    if (File_SetPath(list->File, diskPath) && File_GetSize(list->File, &found) && found == entry->Size && found > 0) {
      (*existingCount)++;
    } else if (result && Storage_SetSparse(list->Storage, path)) {
      if (!Storage_SetFileSize(list->Storage, path, entry->Size)) {
        FileList_Post(kAlertError, "Failure writing to [%s/%s]", path, diskPath);
        result = 0;
      } else {
        // Rounds up: with pieces of 100, a size of 250 gives 349 / 100 = 3, and an empty file
        // gives 99 / 100 = 0 and marks nothing.
        int64_t pieces = (entry->Size + list->PieceLength - 1) / list->PieceLength;
        int64_t first = entry->Offset / list->PieceLength;
        for (int64_t i = 0; i < pieces; i++) FileList_SetScanned(scanned, first + i);
      }
    } else if (result) {
      result =
          FileList_ZeroFill(list, path, diskPath, entry, zeros, zeroSize, abort, scanned, currentPiece, &lastPiece);
    }
    // After an abort or a failure the remaining files are only announced to the cache.
    Cache_SetFileInfo(list->Cache, path, static_cast<uint64_t>(entry->Size), static_cast<uint32_t>(list->PieceLength));
  }
  // The fill marks a piece only when it leaves it, so the last one is still open here.
  if (lastPiece != -1) FileList_SetScanned(scanned, lastPiece);
  Memory_Free(zeros, zeroSize, 1, CORE_SITE);
  return result;
}

// 1 when every piece of first..last that exists is in have (a file holding no piece has all).
static int FileList_HasPieces(BitFieldStruct *have, int32_t first, int32_t last) {
  int bits = 0;
  BitField_GetSize(have, &bits);
  // Clamping leaves only pieces that exist. A reversed range, such as 3 to 2 for an empty file on
  // a piece boundary, never enters the loop and yields 1.
  if (first < 0) first = 0;
  if (last > bits - 1) last = bits - 1;
  for (int32_t piece = first; piece <= last; piece++) {
    if (!BitField_IsSet(have, piece)) return 0;
  }
  return 1;
}

// Finishes each included file whose pieces are all in have: flush, rename to the final name, set
// the flag, notify. Mode 1 looks only at the files that overlap the given piece; any other mode
// looks at all of them and ignores piece. The result is 0 only when a flush failed; a missed
// rename leaves it at 1.
int FileList_MarkCompleted(FileListStruct *list, BitFieldStruct *have, int mode, int32_t piece) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(have);
  int written = 1;
  for (FileListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    if (!entry->Include || entry->Complete) continue;
    // A piece can finish several files at once, so every overlapping file is tried, not just the
    // first.
    if (mode == 1 && (piece < entry->FirstPiece || piece > entry->LastPiece)) continue;
    if (!FileList_HasPieces(have, entry->FirstPiece, entry->LastPiece)) continue;
    char path[kFileListNameSize];
    if (!FileList_FullPath(list, entry, path, sizeof(path))) continue;
    // A file is complete only once its data is on disk under its final name; otherwise it
    // keeps its temporary name and the next completion pass tries again.
    if (!Cache_FlushFile(list->Cache, path)) {
      FileList_Post(kAlertError, "File [%s] could not be written out - left incomplete", entry->Name);
      written = 0;
      continue;
    }
    Storage_Rename(list->Storage, path, kStorageRenameFinal);
    // The outcome is asked from the storage, since the result of the rename call is not used.
    if (!Storage_IsFinal(list->Storage, path)) {
      FileList_Post(kAlertError, "File [%s] could not take its final name - left incomplete", entry->Name);
      continue;
    }
    FileList_Post(kAlertInformation, "File [%s] now marked as completed", entry->Name);
    entry->Complete = 1;
    Base_NotifyFileComplete(list->Base, entry->Name);
  }
  return written;
}

// Flushes the cache at the place where a piece begins, in the first file that holds it. If no file
// does, there is nothing to flush and the call succeeds.
int FileList_CachePiece(FileListStruct *list, int32_t piece) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  FileListMemberStruct *entry = nullptr;
  if (!FileList_FindMemberByPiece(list, piece, &entry)) return 1;
  char path[kFileListNameSize];
  if (!FileList_FullPath(list, entry, path, sizeof(path))) return 0;
  // Turns the start of the piece into a position in the file. With pieces of 100 and a file at
  // offset 250, piece 3 begins at 50, while piece 2 begins 50 bytes before the file and is moved
  // to 0.
  int64_t start = static_cast<int64_t>(piece) * list->PieceLength - entry->Offset;
  if (start < 0) start = 0;
  return Cache_FlushRange(list->Cache, path, static_cast<uint64_t>(start), static_cast<uint64_t>(start) + 1);
}

// Removes the files first and the folders afterwards, since a folder has to be empty before it can
// go. Results of single erasures are not collected; the function returns 1 in any case.
int FileList_Erase(FileListStruct *list) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  for (FileListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    char path[kFileListNameSize];
    if (!FileList_FullPath(list, entry, path, sizeof(path))) continue;
    // The cache is flushed and the storage's slot closed before the erase, so that neither is
    // still working on the file. The disk name is asked for afterwards, because it may carry the
    // temporary extension.
    Cache_FlushFile(list->Cache, path);
    Storage_Rename(list->Storage, path, kStorageCloseOnly);
    char diskPath[kStoragePathSize];
    Storage_GetDiskName(list->Storage, path, diskPath);
    FileList_Post(kAlertInformation, "Erase file [%s]", diskPath);
    if (File_SetPath(list->File, diskPath)) File_Erase(list->File, diskPath);
    entry->Complete = 0;
  }
  int rootLength = String_Length(list->Root);
  char previous[kFileListNameSize] = {};
  for (FileListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    char dir[kFileListNameSize];
    if (!FileList_FullPath(list, entry, dir, sizeof(dir))) continue;
    const char *cut = nullptr;
    // From here dir is the folder of the file. A path without a slash has no folder to remove.
    if (!String_FindLastChar(dir, '/', &cut)) continue;
    dir[cut - dir] = 0;
    // A folder no longer than the root is the root or lies above it and must not be touched here.
    // The comparison with previous saves repeated work for files that follow each other in one
    // folder.
    if (String_Length(dir) <= rootLength || String_Equal(dir, previous)) continue;
    String_CopyN(previous, dir, sizeof(previous));
    // Climbs from the deepest folder towards the root. With the root "dl/name/" and the file
    // "a/b/c.bin", it erases "dl/name/a/b" and "dl/name/a"; then "dl/name" is shorter than the
    // root and the loop ends. A parent shared by several folders is tried again for each, and the
    // last try can succeed once it is empty.
    while (String_Length(dir) > rootLength) {
      FileList_Post(kAlertInformation, "Erase path [%s]", dir);
      if (File_SetPath(list->File, dir)) File_Erase(list->File, dir);
      if (!String_FindLastChar(dir, '/', &cut)) break;
      dir[cut - dir] = 0;
    }
  }
  // The root folder goes only when MultiFile was set after the last FileList_SetRootPath, as
  // FileList_LoadMetaFile does. For a single file the root is just the folder it was put in and
  // may hold other things.
  if (list->MultiFile && list->Root[0] != 0) {
    FileList_Post(kAlertInformation, "Erase directory [%s]", list->Root);
    if (File_SetPath(list->File, list->Root)) File_Erase(list->File, list->Root);
  }
  return 1;
}

// Changes the lock state of all files. They are flushed and closed before the flag changes, so no
// slot opened under the old state is carried over. Setting the present state again does nothing.
int FileList_SetLocked(FileListStruct *list, uint32_t locked) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  if (locked == list->Locked) return 1;
  for (FileListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    char path[kFileListNameSize];
    if (!FileList_FullPath(list, entry, path, sizeof(path))) continue;
    Cache_FlushFile(list->Cache, path);
    Storage_Rename(list->Storage, path, kStorageCloseOnly);
  }
  list->Locked = locked;
  FileList_Post(kAlertInformation, "All files %s", locked == 1 ? "Locked" : "Unlocked");
  return 1;
}

// Pushes each file through to the disk: cached data goes to the file first, and then the file
// itself is flushed. In the other order the cached part would be missed. One failing file makes
// the result 0, but the rest are still synced.
int FileList_SyncAll(FileListStruct *list) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  // A file object of its own: the checking worker may be using the list's one meanwhile.
  FileStruct *file = nullptr;
  File_Create(&file);
  int result = 1;
  for (FileListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    char path[kFileListNameSize];
    if (!FileList_FullPath(list, entry, path, sizeof(path)) || !Cache_FlushFile(list->Cache, path)) {
      result = 0;
      continue;
    }
    // The storage's slot is closed so that the file can be opened here to be synced.
    Storage_Rename(list->Storage, path, kStorageCloseOnly);
    char diskPath[kStoragePathSize];
    Storage_GetDiskName(list->Storage, path, diskPath);
    // Opened for reading and shared both ways, so the file may be open elsewhere at the same time.
    if (!File_Open(file, diskPath, kFileRead | kFileShareRead | kFileShareWrite)) {
      result = 0;
      continue;
    }
    if (!File_Flush(file)) result = 0;
    File_Close(file);
  }
  File_Destroy(&file);
  if (!result) FileList_Post(kAlertWarning, "Unable to sync the files of [%s]", list->Root);
  return result;
}

// ---- cache companions -----------------------------------------------------------------------

int FileList_SumCacheTotals(FileListStruct *list, double *efficiency, uint64_t *usage) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(efficiency);
  CORE_CHECK_POINTER(usage);
  *efficiency = 0;
  *usage = 0;
  for (FileListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    char path[kFileListNameSize];
    if (!FileList_FullPath(list, entry, path, sizeof(path))) continue;
    double fileEfficiency = 0;
    uint64_t fileUsage = 0;
    Cache_GetFileTotals(list->Cache, path, &fileEfficiency, &fileUsage);
    *efficiency += fileEfficiency;
    *usage += fileUsage;
  }
  return 1;
}

// Sums the write failures the cache reports for each file; files whose path cannot be built are
// left out.
int FileList_SumCacheFailures(FileListStruct *list, int32_t *count) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  CORE_CHECK_POINTER(count);
  *count = 0;
  for (FileListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    char path[kFileListNameSize];
    if (!FileList_FullPath(list, entry, path, sizeof(path))) continue;
    int failures = 0;
    Cache_GetFileWriteFailures(list->Cache, path, &failures);
    *count += failures;
  }
  return 1;
}

// Applies one cache operation to every file.
static int FileList_ForEachPath(FileListStruct *list, int (*operation)(CacheStruct *, const char *)) {
  // One failure is remembered but does not stop the loop. A file whose path is too long is skipped
  // without changing the result.
  int result = 1;
  for (FileListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    char path[kFileListNameSize];
    if (!FileList_FullPath(list, entry, path, sizeof(path))) continue;
    if (!operation(list->Cache, path)) result = 0;
  }
  return result;
}

int FileList_CacheReleaseAll(FileListStruct *list) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  return FileList_ForEachPath(list, Cache_ReleaseFile);
}

// Flushes every file from the cache; the storage's slots are not closed here, unlike in
// FileList_SetLocked.
int FileList_CacheCloseAll(FileListStruct *list) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  return FileList_ForEachPath(list, Cache_FlushFile);
}

int FileList_CacheFinishAll(FileListStruct *list) {
  CORE_CHECK_HANDLE(list, kFileListTag);
  // The reports are informative only, so their result is dropped.
  FileList_ForEachPath(list, Cache_ReportFile);
  return 1;
}
