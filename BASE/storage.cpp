// File storage. The file lists create, size and rename member files here and the block cache
// reads and writes them; a member is named by its final path and, while no file exists there,
// lives on disk under that path plus the temporary extension. Files stay open in a few slots,
// the least recently used one being closed for a newcomer. One mutex guards the slots: it is
// the innermost engine lock, and nothing here calls back into the engine.
#include "BASE/storage.h"

#include "BASE/alert.h"
#include "platform/clock.h"
#include "platform/file.h"

static const char kStorageTag[] = "storage.c";

constexpr int kStorageOpenAttempts = 2;
// File_Read and File_Write move at most an int of bytes per call.
constexpr int64_t kStorageChunk = 1 << 30;
// Open modes: read and write (created with its folders, never truncated, no sharing), or read
// while others may read.
constexpr FileMode kStorageModeWrite = kFileRead | kFileWrite;
constexpr uint32_t kStorageRenameRetryMs = 1000;
constexpr FileMode kStorageModeRead = kFileRead | kFileShareRead;

template <typename... Args>
static void PostError(FormatOf<Args...> format, Args... args) {
  Alert_Post(kAlertError, kAlertLevelNormal, format, args...);
}

static void Lock(StorageStruct *storage) { Mutex_Lock(storage->Mutex, -1, CORE_SITE); }
static void Unlock(StorageStruct *storage) { Mutex_Unlock(storage->Mutex, CORE_SITE); }

static uint32_t MemberKey(const char *path) {
  uint32_t key = 0;
  String_Crc32(path, 0, &key);
  return key;
}

// A ".." element could take a member out of its download's folder, whatever the caller joined.
static int PathStaysBelow(const char *path) {
  const char *element = path;
  for (const char *at = path;; at++) {
    if (*at == '/' || *at == 0) {
      if (at - element == 2 && element[0] == '.' && element[1] == '.') {
        PostError("Member path climbs out of its folder (%s)", path);
        return 0;
      }
      if (*at == 0) return 1;
      element = at + 1;
    }
  }
}

// The disk name and whether the extension was appended; 0 (empty name) when it does not fit.
static int MakeDiskName(StorageStruct *storage, const char *path, char *buffer, int *extended) {
  *extended = 0;
  buffer[0] = 0;
  FileInfo info;
  int length = String_Length(path);
  if (length >= kStoragePathSize) {
    PostError("Member path too long (%d) (%.64s...)", length, path);
    return 0;
  }
  if (storage->Extension[0] == 0 || File_GetInfo(path, &info)) {
    String_Copy(buffer, path);
    return 1;
  }
  // A cut name would be some other file; the temporary name must fit whole.
  if (length + String_Length(storage->Extension) >= kStoragePathSize) {
    PostError("Member path too long for its temporary name (%s%s)", path, storage->Extension);
    return 0;
  }
  String_Copy(buffer, path);
  String_Append(buffer, storage->Extension);
  *extended = 1;
  return 1;
}

static StorageSlotStruct *NewSlot() {
  StorageSlotStruct *slot = MEMORY_NEW(StorageSlotStruct);
  File_Create(&slot->File);
  File_SetDebug(slot->File, 1);
  File_SetRetries(slot->File, kStorageOpenAttempts);
  slot->CachedPosition = -1;
  return slot;
}

// ---- slots ------------------------------------------------------------------------------------

static int CloseSlot(StorageStruct *storage, StorageSlotStruct *slot) {
  if (!slot->Open) return 1;
  int closed = File_Close(slot->File);
  if (!closed) PostError("Unable to close member (%s) (%d)", slot->MemberPath, storage->OpenFiles);
  // The descriptor is released even when closing reports an error, so the slot is free either way.
  slot->MemberPath[0] = 0;
  slot->MemberKey = 0;
  slot->Open = 0;
  slot->CachedPosition = -1;
  storage->OpenFiles--;
  return closed;
}

static void FreeSlot(StorageStruct *storage, StorageSlotStruct *slot) {
  CloseSlot(storage, slot);
  File_Destroy(&slot->File);
  MEMORY_DELETE(slot);
}

static int OpenSlot(StorageStruct *storage, StorageSlotStruct *slot, const char *path, uint32_t access) {
  char diskName[kStoragePathSize];
  int extended = 0;
  if (!PathStaysBelow(path) || !MakeDiskName(storage, path, diskName, &extended)) return 0;
  FileMode mode = access == kStorageAccessWrite ? kStorageModeWrite : kStorageModeRead;
  if (!File_Open(slot->File, diskName, mode)) {
    PostError("Unable to open (%d) member (%s [%s]) (%.8X)", storage->OpenFiles, path, diskName, mode);
    return 0;
  }
  String_Copy(slot->MemberPath, path);
  slot->MemberKey = MemberKey(path);
  File_GetSize(slot->File, &slot->Size);
  File_GetTime(slot->File, &slot->Time);
  slot->CachedPosition = -1;
  slot->Access = access;
  slot->Open = 1;
  storage->OpenFiles++;
  return 1;
}

// The open slot serving the member, or null.
static StorageSlotStruct *FindOpenSlot(StorageStruct *storage, const char *path) {
  uint32_t key = MemberKey(path);
  for (StorageSlotStruct *slot = storage->Slots; slot != nullptr; slot = slot->Next) {
    if (slot->Open && slot->MemberKey == key && File_SameName(slot->MemberPath, path)) return slot;
  }
  return nullptr;
}

// Under the lock: the member's slot opened with at least the access, or null.
static StorageSlotStruct *GetSlot(StorageStruct *storage, const char *path, uint32_t access) {
  uint32_t key = MemberKey(path);
  StorageSlotStruct *candidate = storage->Slots;
  StorageSlotStruct *found = nullptr;
  for (StorageSlotStruct *slot = storage->Slots; slot != nullptr; slot = slot->Next) {
    if (slot->LastUse < candidate->LastUse) candidate = slot;
    if (!slot->Open) {
      if (candidate->LastUse > 0) candidate = slot;
    } else if (slot->MemberKey == key && File_SameName(slot->MemberPath, path)) {
      found = slot;
      break;
    }
  }
  if (found == nullptr) {
    if (candidate == nullptr) return nullptr;
    if (candidate->Open && !CloseSlot(storage, candidate)) return nullptr;
    if (!OpenSlot(storage, candidate, path, access)) return nullptr;
    found = candidate;
  } else if (found->Access < access) {
    CloseSlot(storage, found);
    if (!OpenSlot(storage, found, path, access)) return nullptr;
  }
  found->LastUse = Time_GetSeconds();
  return found;
}

static int SeekSlot(StorageSlotStruct *slot, int64_t position) {
  if (slot->CachedPosition == position) return 1;
  if (!File_SeekFromStart(slot->File, position)) {
    PostError("Unable to seek to position (%s) (%I64d)", slot->MemberPath, position);
    slot->CachedPosition = -1;
    return 0;
  }
  slot->CachedPosition = position;
  return 1;
}

// ---- creation and settings ----------------------------------------------------------------

int Storage_Open(StorageStruct **storage) {
  CORE_CHECK_POINTER(storage);
  StorageStruct *made = MEMORY_NEW(StorageStruct);
  made->ClassCheck = kStorageTag;
  Mutex_Create(&made->Mutex);
  File_Create(&made->FileSystem);
  String_CopyN(made->Extension, ".partial", kStorageExtensionSize);
  *storage = made;
  Storage_SetSlotCount(made, kStorageDefaultSlots);
  return 1;
}

int Storage_Close(StorageStruct **storage) {
  CORE_CHECK_POINTER(storage);
  StorageStruct *doomed = *storage;
  CORE_CHECK_HANDLE(doomed, kStorageTag);
  Lock(doomed);
  while (doomed->Slots != nullptr) {
    StorageSlotStruct *slot = doomed->Slots;
    doomed->Slots = slot->Next;
    FreeSlot(doomed, slot);
  }
  Unlock(doomed);
  File_Destroy(&doomed->FileSystem);
  Mutex_Destroy(&doomed->Mutex);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *storage = nullptr;
  return 1;
}

int Storage_SetSlotCount(StorageStruct *storage, int count) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  // The count comes from the client's transfer options: a bad one is refused, never fatal.
  if (count < 1) {
    PostError("Invalid storage slot count (%d)", count);
    return 0;
  }
  if (count == storage->SlotCount && storage->SlotsInList == count) return 1;
  Lock(storage);
  storage->SlotCount = count;
  while (storage->SlotsInList > count) {
    StorageSlotStruct *slot = storage->Slots;
    storage->Slots = slot->Next;
    storage->SlotsInList--;
    FreeSlot(storage, slot);
  }
  while (storage->SlotsInList < count) {
    StorageSlotStruct *slot = NewSlot();
    slot->Next = storage->Slots;
    storage->Slots = slot;
    storage->SlotsInList++;
  }
  Unlock(storage);
  return 1;
}

int Storage_SetExtension(StorageStruct *storage, const char *extension) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  CORE_CHECK_POINTER(extension);
  if (extension[0] == 0 || extension[0] == '.') {
    String_CopyN(storage->Extension, extension, kStorageExtensionSize);
  } else {
    storage->Extension[0] = '.';
    String_CopyN(storage->Extension + 1, extension, kStorageExtensionSize - 1);
  }
  return 1;
}

int Storage_GetExtension(StorageStruct *storage, char *buffer, int size) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  CORE_CHECK_POINTER(buffer);
  if (size > 0) String_CopyN(buffer, storage->Extension, size);
  return 1;
}

int Storage_GetDiskName(StorageStruct *storage, const char *path, char *buffer) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(buffer);
  int extended = 0;
  return MakeDiskName(storage, path, buffer, &extended);
}

int Storage_IsFinal(StorageStruct *storage, const char *path) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  CORE_CHECK_POINTER(path);
  char diskName[kStoragePathSize];
  int extended = 0;
  return MakeDiskName(storage, path, diskName, &extended) && !extended;
}

// ---- data -----------------------------------------------------------------------------------

int Storage_Read(StorageStruct *storage, const char *path, int64_t position, void *buffer, int64_t length) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(buffer);
  Lock(storage);
  StorageSlotStruct *slot = GetSlot(storage, path, kStorageAccessRead);
  int result = slot != nullptr && SeekSlot(slot, position);
  int64_t done = 0;
  if (result && length != 0) {
    char *bytes = static_cast<char *>(buffer);
    while (done < length) {
      int want = static_cast<int>(length - done < kStorageChunk ? length - done : kStorageChunk);
      int got = 0;
      if (want <= 0 || !File_Read(slot->File, bytes + done, want, &got) || got <= 0) break;
      done += got;
    }
    if (done != length) {
      PostError("Read failed (%s) (%I64d / %d)", path, length, static_cast<int>(done));
      result = 0;
    }
    slot->CachedPosition = result ? position + done : -1;
  }
  Unlock(storage);
  return result;
}

int Storage_Write(StorageStruct *storage, const char *path, int64_t position, const void *buffer,
                  int64_t length) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(buffer);
  Lock(storage);
  StorageSlotStruct *slot = GetSlot(storage, path, kStorageAccessWrite);
  int result = slot != nullptr && SeekSlot(slot, position);
  if (result) {
    const char *bytes = static_cast<const char *>(buffer);
    int64_t done = 0;
    int failed = length < 0;
    while (!failed && done < length) {
      int want = static_cast<int>(length - done < kStorageChunk ? length - done : kStorageChunk);
      int written = 0;
      if (!File_Write(slot->File, bytes + done, want, &written) || written != want) {
        failed = 1;
        break;
      }
      done += written;
    }
    if (failed) {
      PostError("Write failed (%s) (%I64d / %d)", path, length, static_cast<int>(done));
      slot->CachedPosition = -1;
      result = 0;
    } else {
      slot->CachedPosition = position + done;
      // The recorded size follows the file as it grows, so size queries on an open member hold.
      if (slot->CachedPosition > slot->Size) slot->Size = slot->CachedPosition;
    }
    Time_GetNowMinutes(&slot->Time);
  }
  Unlock(storage);
  return result;
}

int Storage_Truncate(StorageStruct *storage, const char *path, int64_t length) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  CORE_CHECK_POINTER(path);
  Lock(storage);
  int result = 0;
  StorageSlotStruct *slot = GetSlot(storage, path, kStorageAccessWrite);
  if (slot == nullptr) {
    PostError("Unable to open member (%s) (%I64d)", path, length);
  } else if (!File_SeekFromStart(slot->File, length)) {
    PostError("Unable to seek to position for truncation (%s) (%I64d)", path, length);
    slot->CachedPosition = -1;
  } else {
    slot->CachedPosition = length;
    result = File_Truncate(slot->File);
    if (result) slot->Size = length;
    Time_GetNowMinutes(&slot->Time);
  }
  Unlock(storage);
  return result;
}

int Storage_SetFileSize(StorageStruct *storage, const char *path, int64_t size) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  CORE_CHECK_POINTER(path);
  Lock(storage);
  int result = 0;
  StorageSlotStruct *slot = GetSlot(storage, path, kStorageAccessWrite);
  if (slot != nullptr) {
    result = 1;
    if (slot->Size != size) {
      if (!File_SeekFromStart(slot->File, size)) {
        PostError("Unable to seek to position (%s) (%I64d)", path, size);
        slot->CachedPosition = -1;
        result = 0;
      } else {
        slot->CachedPosition = size;
        if (!File_Truncate(slot->File)) {
          PostError("Unable to seek to truncate (%s)", path);
          result = 0;
        } else {
          File_Flush(slot->File);
          slot->Size = size;
        }
      }
    }
    Time_GetNowMinutes(&slot->Time);
  }
  Unlock(storage);
  return result;
}

int Storage_SetSparse(StorageStruct *storage, const char *path) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  CORE_CHECK_POINTER(path);
  Lock(storage);
  StorageSlotStruct *slot = GetSlot(storage, path, kStorageAccessWrite);
  int result = slot != nullptr && File_SetSparse(slot->File);
  Unlock(storage);
  return result;
}

// ---- completion and queries -----------------------------------------------------------------

int Storage_Rename(StorageStruct *storage, const char *path, int mode) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  CORE_CHECK_POINTER(path);
  Lock(storage);
  StorageSlotStruct *slot = FindOpenSlot(storage, path);
  int found = slot != nullptr;
  // A close that reports an error may have lost written data: the file keeps its temporary name,
  // as it would while its slot stayed open, and the caller sees it incomplete.
  int closed = slot == nullptr || CloseSlot(storage, slot);
  char diskName[kStoragePathSize];
  int extended = 0;
  if (mode == kStorageRenameFinal && closed && storage->Extension[0] != 0 && PathStaysBelow(path) &&
      MakeDiskName(storage, path, diskName, &extended) && extended) {
    // Retried a second apart only where another program may hold the file for a moment
    // (Windows); a Linux rename that fails does not succeed a second later, and the engine thread
    // must not stall on it. The caller sees the temporary name stay and tries again later.
    int retries = PlatformFile_RenameRetries();
    for (int retry = 0; !File_Rename(storage->FileSystem, diskName, path); retry++) {
      if (retry >= retries) {
        if (retries == 0) Alert_Post(kAlertWarning, kAlertLevelNormal, "Rename %s to %s failed", diskName, path);
        break;
      }
      Alert_Post(kAlertWarning, kAlertLevelNormal, "Rename %s to %s failed, retrying [%d:%d]", diskName, path, retry,
                 retries);
      Platform_Sleep(kStorageRenameRetryMs);
    }
  }
  Unlock(storage);
  return found;
}

// Size and time from the member's open slot, else from the file under its disk name.
static int GetMemberInfo(StorageStruct *storage, const char *path, int64_t *size, uint32_t *time) {
  *size = 0;
  *time = 0;
  Lock(storage);
  int result = 0;
  char diskName[kStoragePathSize];
  int extended = 0;
  if (StorageSlotStruct *slot = FindOpenSlot(storage, path)) {
    *size = slot->Size;
    *time = slot->Time;
    result = 1;
  } else if (MakeDiskName(storage, path, diskName, &extended) && File_SetPath(storage->FileSystem, diskName)) {
    File_GetSize(storage->FileSystem, size);
    File_GetTime(storage->FileSystem, time);
    result = 1;
  }
  Unlock(storage);
  return result;
}

int Storage_GetMemberSize(StorageStruct *storage, const char *path, int64_t *size) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(size);
  uint32_t time = 0;
  return GetMemberInfo(storage, path, size, &time);
}

int Storage_GetMemberTime(StorageStruct *storage, const char *path, uint32_t *time) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(time);
  int64_t size = 0;
  return GetMemberInfo(storage, path, &size, time);
}

int Storage_Dump(StorageStruct *storage) {
  CORE_CHECK_HANDLE(storage, kStorageTag);
  Lock(storage);
  double now = Time_GetSeconds();
  Core_Print("Storage active (%d/%d):\n", storage->OpenFiles, storage->SlotCount);
  for (StorageSlotStruct *slot = storage->Slots; slot != nullptr; slot = slot->Next) {
    if (slot->MemberPath[0] == 0) {
      Core_Print(" -- Member Unused\n");
      continue;
    }
    Core_Print(" -- Member [%c:%c] (%.8X:%s) %I64d (%.2f)\n", slot->Open ? 'O' : 'C',
               slot->Access == kStorageAccessWrite ? 'W' : 'R', slot->MemberKey, slot->MemberPath,
               slot->CachedPosition, now - slot->LastUse);
  }
  Unlock(storage);
  return 1;
}
