// Resume files ("accelerators"): one XML file per download, "<info hash>.kick" in the resume
// folder, recording where the data lies, how each file looked on disk and which pieces were
// verified. Loading trusts the bit field only when every file of the download still matches
// and none was written after the resume file: before a save the files are written out and
// synced, and the file itself is replaced atomically, so a crash never leaves a record that
// claims more than the disk holds.
#include "BASE/kickstrt.h"

#include <unordered_set>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/manager.h"
#include "BASE/metafile.h"
#include "BASE/storage.h"
#include "platform/winsys.h"
#include "runtime/base64.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/winsys.h"
#include "runtime/xml.h"

// Create stores this pointer in ClassCheck and the public functions pass it to their handle check,
// which is how a live KickstartStruct is told from some other object or from one already
// destroyed.
static const char kKickstartTag[] = "kickstrt.c";
// Room for one value, terminator included. The loader decodes names, times, sizes and paths into
// buffers of this size, and the save side formats its hexadecimal and decimal texts in one.
constexpr int kKickstartValueSize = 320;
constexpr int kKickstartHashTextSize = 64;

// Posts at normal level, so callers choose only the kind of alert. Each argument goes through
// orvo_format::Pass before it reaches the unchecked post.
template <typename... Args>
static void Kickstart_Post(int kind, FormatOf<Args...> format, Args... args) {
  Alert_PostUnchecked(kind, kAlertLevelNormal, format.Text, orvo_format::Pass(args)...);
}

// A new object has both documents switched on through Flags and erases a download's record after
// use, unless the content turned out complete. The folder is still unset at this point:
// Kickstart_SetPath has to run before the first save or load, because Kickstart_PrivateFolder
// refuses an empty folder.
int Kickstart_Create(KickstartStruct **kick) {
  CORE_CHECK_POINTER(kick);
  KickstartStruct *created = MEMORY_NEW(KickstartStruct);
  created->ClassCheck = kKickstartTag;
  created->DeleteAfterUse = 1;
  created->Flags = kKickstartPerDownload | kKickstartManagerDocument;
  // Two locks keep the two kinds of record independent. DocumentLock covers Document and also File
  // and Scratch, which both saving and loading of a download use; ManagerLock covers
  // ManagerDocument alone, so Kickstart_SaveManager must not touch File or Scratch.
  Mutex_Create(&created->DocumentLock);
  Mutex_Create(&created->ManagerLock);
  Xml_Create(&created->Document);
  Xml_Create(&created->ManagerDocument);
  File_Create(&created->File);
  created->ScratchSize = kKickstartScratchSize;
  created->Scratch = static_cast<uint8_t *>(Memory_Alloc(created->ScratchSize, 1, CORE_SITE));
  *kick = created;
  return 1;
}

// Takes neither lock before destroying both, so the caller must make sure that no save or load is
// running or can still start. The caller's pointer is cleared at the end.
int Kickstart_Destroy(KickstartStruct **kick) {
  CORE_CHECK_POINTER(kick);
  KickstartStruct *doomed = *kick;
  CORE_CHECK_HANDLE(doomed, kKickstartTag);
  Kickstart_StopThread(doomed);
  Xml_Destroy(&doomed->Document);
  Xml_Destroy(&doomed->ManagerDocument);
  Mutex_Destroy(&doomed->DocumentLock);
  Mutex_Destroy(&doomed->ManagerLock);
  File_Destroy(&doomed->File);
  // Memory_Free is given the size of the block, so ScratchSize has to be updated whenever Scratch
  // is replaced, as Kickstart_Build and Kickstart_CheckBits do.
  Memory_Free(doomed->Scratch, doomed->ScratchSize, 1, CORE_SITE);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *kick = nullptr;
  return 1;
}

int Kickstart_SetPath(KickstartStruct *kick, const char *folder) {
  CORE_CHECK_HANDLE(kick, kKickstartTag);
  CORE_CHECK_POINTER(folder);
  // The longest folder accepted has 318 characters: with the trailing separator and the terminator
  // it fills the 320 bytes of Folder exactly. A longer one is refused before the copy, so the
  // folder set earlier stays in force.
  if (String_Length(folder) >= kKickstartPathSize - 1) {
    Kickstart_Post(kAlertError, "Resume folder too long [%s]", folder);
    return 0;
  }
  String_CopyN(kick->Folder, folder, kKickstartPathSize);
  File_NormalizePath(kick->Folder, 1);
  return 1;
}

int Kickstart_GetPath(KickstartStruct *kick, char *buffer, int size) {
  CORE_CHECK_HANDLE(kick, kKickstartTag);
  CORE_CHECK_POINTER(buffer);
  String_CopyN(buffer, kick->Folder, size);
  return 1;
}

int Kickstart_SetEnabled(KickstartStruct *kick, int on) {
  CORE_CHECK_HANDLE(kick, kKickstartTag);
  // Only the value 1 switches it on; 2 or -1 is stored as 0.
  kick->Enabled = on == 1 ? 1 : 0;
  return 1;
}

int Kickstart_IsEnabled(KickstartStruct *kick, uint32_t *enabled) {
  CORE_CHECK_HANDLE(kick, kKickstartTag);
  CORE_CHECK_POINTER(enabled);
  *enabled = kick->Enabled;
  return 1;
}

int Kickstart_SetFlags(KickstartStruct *kick, uint32_t flags) {
  CORE_CHECK_HANDLE(kick, kKickstartTag);
  kick->Flags = flags;
  return 1;
}

int Kickstart_StopThread(KickstartStruct *kick) {
  CORE_CHECK_HANDLE(kick, kKickstartTag);
  return 1;
}

// The resume folder is made 0700 when missing and used only while it is the user's own real
// folder, closed to others: a record planted there by someone else must never be trusted.
static int Kickstart_PrivateFolder(KickstartStruct *kick) {
  char folder[kKickstartPathSize];
  String_CopyN(folder, kick->Folder, sizeof(folder));
  int length = String_Length(folder);
  // A path that ends in '/' makes the system follow a symbolic link, so the separator is cut off
  // to have the check look at the folder's own name. The length test keeps the root "/" from
  // becoming an empty string. The cut is made on a copy, since Kickstart_GetFileName relies on the
  // separator in Folder.
  if (length > 1 && folder[length - 1] == '/') folder[length - 1] = 0;
  int error = 0;
  // An empty folder is refused before the platform call, in which case the alert shows error 0.
  if (folder[0] == 0 || !Platform_PreparePrivateFolder(folder, &error)) {
    Kickstart_Post(kAlertError, "Resume folder is not private [%s] (%d)", static_cast<const char *>(kick->Folder),
                   error);
    return 0;
  }
  return 1;
}

static ContentStruct *Kickstart_ContentOf(BaseStruct *download) {
  ContentStruct *content = nullptr;
  Base_GetContent(download, &content);
  CORE_CHECK_POINTER(content);
  return content;
}

// The info hash makes the name unique to a torrent, so saving and loading arrive at the same file
// without any index. The buffer is filled even when 0 is returned, and Kickstart_SaveBase shows
// that text in its alert.
int Kickstart_GetFileName(KickstartStruct *kick, BaseStruct *download, char *buffer, int size) {
  CORE_CHECK_HANDLE(kick, kKickstartTag);
  CORE_CHECK_POINTER(buffer);
  char hash[kKickstartHashTextSize];
  Content_GetInfoHashText(Kickstart_ContentOf(download), hash, sizeof(hash));
  int length = String_Format(buffer, size, "%s%s.kick", static_cast<const char *>(kick->Folder),
                             static_cast<const char *>(hash));
  // A name that reaches size - 1 characters may have been cut and is refused: with a buffer of
  // 320, 318 characters pass and 319 do not. An empty hash is refused as well, as downloads
  // without one would all share the file ".kick".
  return length < size - 1 && hash[0] != 0;
}

// ---- saving ---------------------------------------------------------------------------------

static int Kickstart_AddText(XMLStruct *document, XMLNodeStruct *parent, XMLNodeStruct **node, const char *name,
                             const char *text) {
  XMLNodeStruct *added = nullptr;
  if (!Xml_AddChild(document, parent, nullptr, &added, name)) return 0;
  Xml_SetValue(document, added, text);
  if (node != nullptr) *node = added;
  return 1;
}

// Fills the cleared Document with the whole record; the caller holds DocumentLock and has already
// synced the files. On 0 the document may be half built, so Kickstart_SaveBase saves it only after
// a 1 and clears it either way.
static int Kickstart_Build(KickstartStruct *kick, ContentStruct *content, const char *name) {
  XMLStruct *document = kick->Document;
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(content, &have);
  int byteCount = 0;
  BitField_GetByteSize(have, &byteCount);
  // Scratch only grows. The old bytes needn't be kept, because the bit field is copied in afresh
  // further down. The block is freed with its old size before ScratchSize changes.
  if (byteCount > kick->ScratchSize) {
    Memory_Free(kick->Scratch, kick->ScratchSize, 1, CORE_SITE);
    kick->ScratchSize = byteCount;
    kick->Scratch = static_cast<uint8_t *>(Memory_Alloc(kick->ScratchSize, 1, CORE_SITE));
  }
  uint8_t infoHash[kContentHashSize];
  Content_GetInfoHash(content, infoHash, sizeof(infoHash));
  XMLNodeStruct *declaration = nullptr;
  Xml_AddChild(document, nullptr, nullptr, &declaration, "xml");
  Xml_SetType(document, declaration, kXmlProcessingInstruction);
  Xml_AddAttribute(document, declaration, "version", "1.0");
  XMLNodeStruct *base = nullptr;
  // XML wants the declaration ahead of everything else, so it is added first and Base comes after
  // it as a second node at the top level.
  Xml_AddChild(document, nullptr, declaration, &base, "Base");
  char outputPath[kContentTextSize];
  Content_GetOutputPath(content, outputPath, sizeof(outputPath));
  Kickstart_AddText(document, base, nullptr, "OutputPath", outputPath);
  FileListStruct *list = nullptr;
  Content_GetFileList(content, &list);
  StorageStruct *storage = nullptr;
  ManagerStruct *manager = nullptr;
  Base_GetManager(content->Base, &manager);
  Manager_GetStorage(manager, &storage);
  FileListMemberStruct *entry = nullptr;
  // A download without files has nothing to vouch for, so no record is made of it.
  if (!FileList_GetFirstMember(list, &entry)) {
    Kickstart_Post(kAlertError, "Unable to find any files");
    return 0;
  }
  for (; entry != nullptr; FileList_GetNextMember(list, entry, &entry)) {
    XMLNodeStruct *file = nullptr;
    Xml_AddChild(document, base, nullptr, &file, "File");
    Kickstart_AddText(document, file, nullptr, "Name", entry->Name);
    Core_Print("Add '%s' to '%s'\n", static_cast<const char *>(entry->Name), name);
    char path[kFileListNameSize];
    char diskName[kStoragePathSize];
    char text[kKickstartValueSize];
    FileList_GetMemberPath(list, entry, path, sizeof(path));
    // Kickstart_CheckFile derives the disk name by the same two calls, so both sides look at the
    // same file. If one of them changes, the other has to follow, or saved times would be compared
    // with those of another file.
    Storage_GetDiskName(storage, path, diskName);
    // A file that can't be found is still listed, but without "Modified". On loading that refuses
    // the record if the file is selected, while a deselected one passes, since its state on disk
    // isn't looked at.
    if (!File_SetPath(kick->File, diskName)) {
      Kickstart_Post(kAlertWarning, "Unable to stat [%s]", static_cast<const char *>(diskName));
    } else {
      uint32_t minutes = 0;
      int64_t size = 0;
      File_GetTime(kick->File, &minutes);
      File_GetSize(kick->File, &size);
      // Kickstart_ReadHex accepts exactly eight digits after the prefix, so the padding matters:
      // 0x1A2B has to be written as "0x00001A2B", not as "0x1A2B".
      String_Format(text, sizeof(text), "0x%.8X", minutes);
      Kickstart_AddText(document, file, nullptr, "Modified", text);
      // A difference is only reported here. The record gets the size from the file list, and the
      // loader compares that with the real size on disk, so a file still of the wrong size then
      // makes it refuse the record.
      if (size != entry->Size) {
        Kickstart_Post(kAlertWarning, "Filesizes do NOT match (%I64d != %I64d)", size, entry->Size);
      }
    }
    String_Format(text, sizeof(text), "%I64d", entry->Size);
    Kickstart_AddText(document, file, nullptr, "Size", text);
    Kickstart_AddText(document, file, nullptr, "Include", entry->Include ? "TRUE" : "FALSE");
  }
  Content_CopyHaveBytes(content, kick->Scratch, byteCount);
  int room = 0;
  Base64_EncodedSize(byteCount, &room);
  // The ten extra bytes leave the encoder some slack beyond the computed size. The text is encoded
  // straight into a string taken from the document and attached to the node by pointer, which
  // saves a second buffer for a large bit field.
  room += 10;
  char *encoded = nullptr;
  Xml_AllocString(document, &encoded, room);
  int written = 0;
  if (!Base64_Encode(kick->Scratch, byteCount, encoded, room, &written)) {
    Kickstart_Post(kAlertError, "Unable to encode bitfield (%d / %d / %d)", byteCount, room, written);
    return 0;
  }
  XMLNodeStruct *bits = nullptr;
  Xml_AddChild(document, base, nullptr, &bits, "BitField");
  Xml_SetValuePointer(document, bits, encoded);
  char sizeText[16];
  String_Format(sizeText, sizeof(sizeText), "%d", byteCount);
  // The byte count goes along with the text so that the loader can compare it with the download's
  // own bit field before it decodes anything.
  Xml_AddAttribute(document, bits, "Size", sizeText);
  char hashText[kKickstartHashTextSize];
  if (!Base64_Encode(infoHash, kContentHashSize, hashText, sizeof(hashText), &written)) {
    Kickstart_Post(kAlertWarning, "Unable to encode InfoHash");
  } else {
    Kickstart_AddText(document, base, nullptr, "InfoHash", hashText);
  }
  return 1;
}

// Control runs through sync, folder check, build and write, and the first failure skips the rest.
// With per-download records switched off it reports success, so callers needn't treat that as an
// error.
int Kickstart_SaveBase(KickstartStruct *kick, BaseStruct *download) {
  CORE_CHECK_HANDLE(kick, kKickstartTag);
  CORE_CHECK_POINTER(download);
  if (!(kick->Flags & kKickstartPerDownload)) return 1;
  ContentStruct *content = Kickstart_ContentOf(download);
  char name[kKickstartPathSize];
  if (!Kickstart_GetFileName(kick, download, name, sizeof(name))) {
    Kickstart_Post(kAlertError, "Unable to save base file %s", static_cast<const char *>(name));
    return 0;
  }
  // The record may claim only what is durably on disk: every file is written out and synced first.
  FileListStruct *list = nullptr;
  Content_GetFileList(content, &list);
  // The order matters twice. The times that Kickstart_Build reads already include the last writes,
  // and the record is written later than the files, so on loading no file looks newer than its
  // record. If the sync fails, the folder isn't even touched.
  int result = FileList_SyncAll(list) && Kickstart_PrivateFolder(kick);
  Mutex_Lock(kick->DocumentLock, -1, CORE_SITE);
  Xml_Clear(kick->Document);
  if (result) result = Kickstart_Build(kick, content, name);
  if (result) {
    Core_Print("Save '%s'\n", static_cast<const char *>(name));
    result = Xml_SaveFile(kick->Document, name);
  }
  // Cleared on success and on failure alike while the lock is still held, so that the next user
  // starts from an empty document and no large bit field text stays in memory.
  Xml_Clear(kick->Document);
  Mutex_Unlock(kick->DocumentLock, CORE_SITE);
  if (result) {
    Kickstart_Post(kAlertInformation, "Base accelerator saved");
  } else {
    Kickstart_Post(kAlertError, "Unable to save base file %s", static_cast<const char *>(name));
  }
  return result;
}

// ---- loading --------------------------------------------------------------------------------

static void Kickstart_Value(XMLStruct *document, XMLNodeStruct *node, char *buffer, int size) {
  buffer[0] = 0;
  const char *raw = nullptr;
  if (Xml_GetValue(document, node, &raw) && raw != nullptr) Xml_DecodeEntities(raw, buffer, size);
}

// State of a single load. It lives on the stack of Kickstart_LoadBase and is filled by the check
// functions as they meet elements in whatever order the file has them; the verdict on completeness
// falls only after the last one.
struct KickstartCheck {
  KickstartStruct *Kick;
  ContentStruct *Content;
  FileListStruct *List;
  StorageStruct *Storage;
  int64_t RecordTime;  // seconds: the resume file's own modification time
  // Set once the decoded bits lie in Kick->Scratch with the right length. They are not applied at
  // that moment, because a later element may still refuse the record.
  int BitsSeen;
  int HashSeen;
  int FilesChecked;
  std::unordered_set<const FileListMemberStruct *> Seen;  // files checked, each counted once
};

// Eight hexadecimal digits, as "Modified" is written.
static int Kickstart_ReadHex(const char *digits, uint32_t *value) {
  *value = 0;
  if (String_Length(digits) != 8) return 0;
  for (int i = 0; i < 8; i++) {
    char c = digits[i];
    // A character that is no hexadecimal digit becomes 16, which the next test refuses. Each good
    // digit moves the value up by four bits: "0000001F" gives 1 and then 1 * 16 + 15 = 31. Eight
    // digits fill 32 bits exactly, so nothing can overflow.
    uint32_t nibble = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : 16;
    if (nibble > 15) return 0;
    *value = (*value << 4) | nibble;
  }
  return 1;
}

// Collects the children of one File element first and judges them afterwards, so their order
// doesn't matter. 0 refuses the whole record, not just this file.
static int Kickstart_CheckFile(KickstartCheck *check, XMLNodeStruct *fileNode) {
  XMLStruct *document = check->Kick->Document;
  XMLNodeStruct *child = nullptr;
  // An empty File element is passed over without being counted, so unless the file is listed
  // properly elsewhere, the count in Kickstart_CheckDocument comes out short and the record is
  // refused.
  if (!Xml_GetFirstChild(document, fileNode, &child)) {
    Kickstart_Post(kAlertError, "Unable to child for file");
    return 1;
  }
  char name[kKickstartValueSize] = {};
  uint32_t modified = 0;
  int haveModified = 0;
  // The starting values decide what a missing element means: no size is -1 and matches no real
  // file, no "Modified" leaves haveModified at 0 and fails a selected file, and no "Include"
  // counts as selected.
  int64_t size = -1;
  uint32_t include = 1;
  for (; child != nullptr; Xml_GetNext(document, child, &child)) {
    const char *tag = nullptr;
    Xml_GetName(document, child, &tag);
    char value[kKickstartValueSize];
    Kickstart_Value(document, child, value, sizeof(value));
    if (String_EqualNoCase(tag, "Name")) {
      String_CopyN(name, value, sizeof(name));
    } else if (String_EqualNoCase(tag, "Modified")) {
      const char *digits = String_StartsWithNoCase(value, "0x") ? value + 2 : value;
      haveModified = Kickstart_ReadHex(digits, &modified);
    } else if (String_EqualNoCase(tag, "Size")) {
      if (!String_ToInt64(value, &size)) size = -1;
    } else if (String_EqualNoCase(tag, "Include")) {
      String_ToBool(value, &include, 1);
    } else {
      Kickstart_Post(kAlertWarning, "Unknown base accelerator member [%s]", tag);
    }
  }
  FileListMemberStruct *entry = nullptr;
  if (!FileList_FindMemberByName(check->List, name, &entry)) {
    Kickstart_Post(kAlertError, "Unable to find list member for [%s]", static_cast<const char *>(name));
    return 0;
  }
  // A file listed twice would count for one the record never looked at.
  if (!check->Seen.insert(entry).second) {
    Kickstart_Post(kAlertError, "Accelerator lists a file twice [%s] - skipping accelerator",
                   static_cast<const char *>(name));
    return 0;
  }
  // A changed selection refuses the record, even if the data on disk is the same.
  if (entry->Include != include) {
    Kickstart_Post(kAlertError, "Include does not match on [%s] [%d != %d]", static_cast<const char *>(name),
                   entry->Include, include);
    return 0;
  }
  // Counted before the disk is looked at, so deselected files count too. With three files of which
  // one is deselected, the count still has to reach 3.
  check->FilesChecked++;
  if (!entry->Include) return 1;
  if (entry->Size != size) {
    Kickstart_Post(kAlertError, "Filesizes do not match [%s] (%I64d != %I64d)", static_cast<const char *>(name),
                   entry->Size, size);
    return 0;
  }
  char path[kFileListNameSize];
  char diskName[kStoragePathSize];
  if (!FileList_GetMemberPath(check->List, entry, path, sizeof(path))) return 0;
  Storage_GetDiskName(check->Storage, path, diskName);
  FileInfo info{};
  if (!File_SetPath(check->Kick->File, diskName) || !File_GetInfo(diskName, &info)) {
    Kickstart_Post(kAlertError, "Unable to stat [%s]", static_cast<const char *>(diskName));
    return 0;
  }
  uint32_t diskTime = 0;
  File_GetTime(check->Kick->File, &diskTime);
  // Both times are unsigned, so the smaller is taken from the larger; the other way round the
  // result would wrap to a huge number. With a slack of 5, a recorded 1000 accepts 995 to 1005 on
  // disk and refuses 1006.
  uint32_t difference = diskTime > modified ? diskTime - modified : modified - diskTime;
  if (!haveModified || difference > kKickstartTimeSlack) {
    Kickstart_Post(kAlertError, "Last modified does not match on [%s] [%.8X != %.8X]",
                   static_cast<const char *>(diskName), diskTime, modified);
    return 0;
  }
  // Written after the record was: what the record says of it may no longer hold.
  if (info.ModifyTime > check->RecordTime) {
    Kickstart_Post(kAlertError, "File changed after its accelerator was written [%s]",
                   static_cast<const char *>(diskName));
    return 0;
  }
  if (info.Size != size) {
    Kickstart_Post(kAlertError, "Actual filesizes don't match [%s] (%I64d != %I64d)",
                   static_cast<const char *>(diskName), info.Size, size);
    return 0;
  }
  return 1;
}

// Three lengths have to agree: the "Size" attribute, the decoded text and the download's own bit
// field. If the field takes 125 bytes, the attribute must say 125 and the text must decode to
// exactly 125.
static int Kickstart_CheckBits(KickstartCheck *check, XMLNodeStruct *node) {
  XMLStruct *document = check->Kick->Document;
  const char *sizeText = nullptr;
  if (!Xml_GetAttributeValue(document, node, "Size", &sizeText) || sizeText == nullptr) {
    Kickstart_Post(kAlertError, "Unable to locate BitField size");
    return 0;
  }
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(check->Content, &have);
  int byteCount = 0;
  BitField_GetByteSize(have, &byteCount);
  int64_t declared = -1;
  String_ToInt64(sizeText, &declared);
  if (declared != byteCount) {
    Kickstart_Post(kAlertError, "Bit sizes do not match (%d != %d)", static_cast<int32_t>(declared), byteCount);
    return 0;
  }
  const char *raw = nullptr;
  // The raw text is used without decoding entities, since the Base64 alphabet has no character
  // that XML needs to escape.
  Xml_GetValue(document, node, &raw);
  int textLength = raw != nullptr ? String_Length(raw) : 0;
  int room = 0;
  Base64_DecodedSize(textLength, &room);
  room += 8;
  // The buffer may grow here as well. ScratchSize is set to the new size at once, because the
  // decoder takes it as its limit and the next free needs it.
  if (room > check->Kick->ScratchSize) {
    Memory_Free(check->Kick->Scratch, check->Kick->ScratchSize, 1, CORE_SITE);
    check->Kick->ScratchSize = room;
    check->Kick->Scratch = static_cast<uint8_t *>(Memory_Alloc(room, 1, CORE_SITE));
  }
  int count = 0;
  if (raw == nullptr || !Base64_Decode(raw, textLength, check->Kick->Scratch, check->Kick->ScratchSize, &count)) {
    Kickstart_Post(kAlertError, "Unable to decode bitfield (%d / %d)", textLength, count);
    return 0;
  }
  if (count != byteCount) {
    Kickstart_Post(kAlertError, "Unable to read bitfield");
    return 0;
  }
  check->BitsSeen = 1;
  return 1;
}

static int Kickstart_CheckHash(KickstartCheck *check, XMLNodeStruct *node) {
  char text[kKickstartHashTextSize];
  Kickstart_Value(check->Kick->Document, node, text, sizeof(text));
  // The text buffer holds at most 63 characters, which decode to no more than 47 bytes, so the 64
  // bytes here suffice. As the buffer isn't cut to the hash size, a hash that is too long shows up
  // in count instead of passing as its first bytes.
  uint8_t hash[kKickstartHashTextSize];
  int count = 0;
  if (!Base64_Decode(text, String_Length(text), hash, sizeof(hash), &count) || count != kContentHashSize) {
    Kickstart_Post(kAlertError, "Unable to decode hash - skipping accelerator");
    return 0;
  }
  uint8_t own[kContentHashSize];
  Content_GetInfoHash(check->Content, own, sizeof(own));
  // Memory_Compare is used here as an equality test: zero means that the hashes differ.
  if (!Memory_Compare(hash, own, kContentHashSize)) {
    Kickstart_Post(kAlertWarning, "Info hash mismatch - skipping accelerator");
    return 0;
  }
  Kickstart_Post(kAlertInformation, "Hash check passed on accelerator");
  check->HashSeen = 1;
  return 1;
}

// Walks the children of Base and stops at the first one that fails. Unknown elements only raise a
// warning, so a record with additional members can still be used.
static int Kickstart_CheckDocument(KickstartCheck *check) {
  XMLStruct *document = check->Kick->Document;
  XMLNodeStruct *base = nullptr;
  if (!Xml_FindSibling(document, "Base", 0, 0, nullptr, &base)) {
    Kickstart_Post(kAlertError, "Unable to locate base member");
    return 0;
  }
  XMLNodeStruct *child = nullptr;
  Xml_GetFirstChild(document, base, &child);
  for (; child != nullptr; Xml_GetNext(document, child, &child)) {
    const char *tag = nullptr;
    Xml_GetName(document, child, &tag);
    if (String_EqualNoCase(tag, "OutputPath")) {
      char value[kKickstartValueSize];
      char own[kContentTextSize];
      Kickstart_Value(document, child, value, sizeof(value));
      Content_GetOutputPath(check->Content, own, sizeof(own));
      Core_Print("Accelerator Save Path [%s]\n", static_cast<const char *>(value));
      if (!File_SameName(value, own)) {
        Kickstart_Post(kAlertError, "Save path mismatch [%s != %s] - skipping accelerator",
                       static_cast<const char *>(value), static_cast<const char *>(own));
        return 0;
      }
    } else if (String_EqualNoCase(tag, "File")) {
      if (!Kickstart_CheckFile(check, child)) return 0;
    } else if (String_EqualNoCase(tag, "BitField")) {
      if (!Kickstart_CheckBits(check, child)) return 0;
    } else if (String_EqualNoCase(tag, "InfoHash")) {
      if (!Kickstart_CheckHash(check, child)) return 0;
    } else {
      Kickstart_Post(kAlertWarning, "Unknown base accelerator member [%s]", tag);
    }
  }
  // A record that leaves a file unchecked or names no torrent vouches for nothing.
  int32_t files = 0;
  FileList_GetCount(check->List, &files);
  // Since no file is counted twice, an equal count means that every file of the list was checked.
  // If the list has three files and the record names two, 2 != 3 refuses it.
  if (check->FilesChecked != files || !check->HashSeen) {
    Kickstart_Post(kAlertError, "Accelerator incomplete (%d of %d files) - skipping accelerator", check->FilesChecked,
                   files);
    return 0;
  }
  return 1;
}

// Nothing in the download changes until the entire record has passed; only then are the bits
// handed over. The lock is held from the load to the end, because the decoded bits wait in the
// shared Scratch in between.
int Kickstart_LoadBase(KickstartStruct *kick, BaseStruct *download) {
  CORE_CHECK_HANDLE(kick, kKickstartTag);
  CORE_CHECK_POINTER(download);
  if (!(kick->Flags & kKickstartPerDownload)) return 0;
  ContentStruct *content = Kickstart_ContentOf(download);
  char name[kKickstartPathSize];
  if (!Kickstart_GetFileName(kick, download, name, sizeof(name))) return 0;
  Core_Print("Load accelerator '%s'\n", static_cast<const char *>(name));
  ManagerStruct *manager = nullptr;
  Base_GetManager(download, &manager);
  KickstartCheck check{};
  check.Kick = kick;
  check.Content = content;
  Content_GetFileList(content, &check.List);
  Manager_GetStorage(manager, &check.Storage);
  Mutex_Lock(kick->DocumentLock, -1, CORE_SITE);
  Xml_Clear(kick->Document);
  FileInfo record{};
  // The record's time is read before its content. Should the file be replaced between the two, the
  // older time applies, which can only make the comparison with the data files stricter.
  int result = Kickstart_PrivateFolder(kick) && File_GetInfo(name, &record) && Xml_LoadFile(kick->Document, name);
  if (!result) {
    Kickstart_Post(kAlertWarning, "Unable to load base file %s - skipping accelerator",
                   static_cast<const char *>(name));
  } else {
    check.RecordTime = record.ModifyTime;
    result = Kickstart_CheckDocument(&check);
  }
  if (result && check.BitsSeen) {
    BitFieldStruct *have = nullptr;
    Content_GetBitfield(content, &have);
    int byteCount = 0;
    BitField_GetByteSize(have, &byteCount);
    // byteCount is the length that Kickstart_CheckBits demanded of the decoded data, so exactly
    // the bytes left in Scratch by this load are applied.
    result = Content_ApplyHaveBytes(content, kick->Scratch, byteCount);
  }
  if (result) {
    Kickstart_Post(kAlertInformation, "Base accelerator used");
    int missing = 0;
    // The missing pieces are counted under the content's state lock, so that the bit field can't
    // change halfway through the count.
    Content_LockState(content);
    BitFieldStruct *have = nullptr;
    Content_GetBitfield(content, &have);
    BitField_GetClearCount(have, &missing);
    Content_UnlockState(content);
    if (kick->DeleteAfterUse) {
      // A record of complete content is kept for the next start. With 12 pieces missing, say, it
      // is erased, and until the next save a new start finds no record.
      if (missing == 0) {
        Kickstart_Post(kAlertInformation, "Autodeletion skipped due to completed content");
      } else {
        File_Erase(kick->File, name);
        Kickstart_Post(kAlertInformation, "Base accelerator cleared (%d pieces remaining)", missing);
      }
    }
  }
  Xml_Clear(kick->Document);
  Mutex_Unlock(kick->DocumentLock, CORE_SITE);
  return result;
}

// Reads the folder alone and checks neither hash, files nor times. Success therefore says nothing
// about the data on disk; that is left to Kickstart_LoadBase.
int Kickstart_LoadOutputPath(KickstartStruct *kick, BaseStruct *download, char *buffer, int size) {
  CORE_CHECK_HANDLE(kick, kKickstartTag);
  CORE_CHECK_POINTER(download);
  CORE_CHECK_POINTER(buffer);
  // Emptied before the first early return, so that the caller never reads old text after a 0.
  if (size > 0) buffer[0] = 0;
  if (!(kick->Flags & kKickstartPerDownload)) return 0;
  char name[kKickstartPathSize];
  if (!Kickstart_GetFileName(kick, download, name, sizeof(name))) return 0;
  Core_Print("Load accelerator output path'%s'\n", static_cast<const char *>(name));
  Mutex_Lock(kick->DocumentLock, -1, CORE_SITE);
  Xml_Clear(kick->Document);
  // The folder a download is reopened in is taken only from a record no one else could plant.
  int result = Kickstart_PrivateFolder(kick) && Xml_LoadFile(kick->Document, name);
  XMLNodeStruct *node = nullptr;
  if (!result) {
    Kickstart_Post(kAlertWarning, "Unable to load base file %s - skipping accelerator",
                   static_cast<const char *>(name));
  } else if (!Xml_FindPath(kick->Document, "Base.OutputPath", &node)) {
    Kickstart_Post(kAlertError, "Unable to locate base member");
    result = 0;
  } else {
    Kickstart_Value(kick->Document, node, buffer, size);
  }
  Xml_Clear(kick->Document);
  Mutex_Unlock(kick->DocumentLock, CORE_SITE);
  return result;
}

// Writes one document that lists all downloads not being closed, each with its metafile, folder
// and files. It keeps no bit fields and no file times, so the data files are neither synced nor
// looked at.
int Kickstart_SaveManager(KickstartStruct *kick, ManagerStruct *manager) {
  CORE_CHECK_HANDLE(kick, kKickstartTag);
  CORE_CHECK_POINTER(manager);
  if (!(kick->Flags & kKickstartManagerDocument)) return 1;
  char name[kKickstartPathSize];
  String_Format(name, sizeof(name), "%smanager.kick", static_cast<const char *>(kick->Folder));
  Mutex_Lock(kick->ManagerLock, -1, CORE_SITE);
  XMLStruct *document = kick->ManagerDocument;
  Xml_Clear(document);
  XMLNodeStruct *declaration = nullptr;
  Xml_AddChild(document, nullptr, nullptr, &declaration, "xml");
  Xml_SetType(document, declaration, kXmlProcessingInstruction);
  Xml_AddAttribute(document, declaration, "version", "1.0");
  XMLNodeStruct *root = nullptr;
  XMLNodeStruct *objects = nullptr;
  Xml_AddChild(document, nullptr, declaration, &root, "Manager");
  Xml_AddChild(document, root, nullptr, &objects, "Objects");
  int result = 1;
  ManagerMemberStruct *member = nullptr;
  // The walk holds a reference on the current download, which keeps it from being freed while it
  // is read without the member mutex. Stepping on drops that reference and takes one on the next.
  for (Manager_FirstMember(manager, &member); member != nullptr && result;
       Manager_NextMember(manager, member, &member)) {
    BaseStruct *download = nullptr;
    Manager_GetMemberBase(manager, member, &download);
    ContentStruct *content = Kickstart_ContentOf(download);
    XMLNodeStruct *node = nullptr;
    Xml_AddChild(document, objects, nullptr, &node, "Base");
    char text[kContentTextSize];
    MetaFileStruct *metafile = nullptr;
    Content_GetMetaFile(content, &metafile);
    MetaFile_GetName(metafile, text, sizeof(text));
    Kickstart_AddText(document, node, nullptr, "MetaFile", text);
    Content_GetOutputPath(content, text, sizeof(text));
    Kickstart_AddText(document, node, nullptr, "Path", text);
    FileListStruct *list = nullptr;
    Content_GetFileList(content, &list);
    FileListMemberStruct *entry = nullptr;
    if (!FileList_GetFirstMember(list, &entry)) {
      Kickstart_Post(kAlertError, "Unable to find any files");
      // The failure takes effect only at the loop's next test. By then the walk has already
      // stepped on and may hold a reference on the following download.
      result = 0;
    }
    for (; entry != nullptr; FileList_GetNextMember(list, entry, &entry)) {
      XMLNodeStruct *file = nullptr;
      Xml_AddChild(document, node, nullptr, &file, "File");
      Kickstart_AddText(document, file, nullptr, "OriginalName", entry->OriginalName);
      // "Name" is written only for a renamed file; without it, the original name is the current
      // one.
      if (!String_Equal(entry->OriginalName, entry->Name))
        Kickstart_AddText(document, file, nullptr, "Name", entry->Name);
      Kickstart_AddText(document, file, nullptr, "Include", entry->Include ? "TRUE" : "FALSE");
    }
    Kickstart_AddText(document, node, nullptr, "Active", "FALSE");
  }
  // After a full walk member is null and nothing is held. After an early end it still holds a
  // reference, which would keep that download from ever being purged if it weren't given back
  // here.
  if (member != nullptr) Manager_ReleaseMember(manager, &member);
  if (result) result = Kickstart_PrivateFolder(kick) && Xml_SaveFile(document, name);
  Xml_Clear(document);
  Mutex_Unlock(kick->ManagerLock, CORE_SITE);
  if (result) {
    Kickstart_Post(kAlertInformation, "Manager accelerator saved");
  } else {
    Kickstart_Post(kAlertError, "Unable to save manager file %s", static_cast<const char *>(name));
  }
  return result;
}
