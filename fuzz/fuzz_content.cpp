// Content setup from arbitrary bencode: whatever the metainfo says, setup either refuses it or
// leaves a torrent whose geometry adds up (at least one piece, every piece inside the files, the
// sizes summing to the total) and whose file names cannot leave the download's folder. Nothing
// touches a file: the check of existing data is never run here.
#include <cstdint>
#include <cstring>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/manager.h"
#include "fuzz/fuzz_start.h"
#include "runtime/core.h"

namespace {

ManagerStruct *Manager() {
  static ManagerStruct *manager = [] {
    ManagerStruct *created = nullptr;
    Manager_Create(&created);
    return created;
  }();
  return manager;
}

bool NameIsSafe(const char *name) {
  if (name[0] == 0 || name[0] == '/') return false;
  for (const char *part = name; *part;) {
    const char *end = strchr(part, '/');
    size_t length = end ? static_cast<size_t>(end - part) : strlen(part);
    if (length == 0 || (length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.')) {
      return false;
    }
    if (memchr(part, '\\', length) != nullptr) return false;
    part += length + (end ? 1 : 0);
  }
  return true;
}

void CheckGeometry(ContentStruct *content) {
  int32_t count = 0;
  int32_t pieceLength = 0;
  uint64_t total = 0;
  Content_GetPieceCount(content, &count);
  Content_GetPieceLength(content, &pieceLength);
  FileListStruct *list = nullptr;
  Content_GetFileList(content, &list);
  FileList_GetTotalSize(list, &total);
  if (count < 1 || pieceLength < 1) __builtin_trap();
  uint64_t sum = 0;
  for (int32_t piece = 0; piece < count; piece++) {
    int32_t size = 0;
    if (!Content_GetPieceSize(content, piece, &size) || size < 0 || size > pieceLength) __builtin_trap();
    sum += static_cast<uint64_t>(size);
  }
  if (sum != total) __builtin_trap();
  uint64_t offsets = 0;
  FileListMemberStruct *entry = nullptr;
  for (FileList_GetFirstMember(list, &entry); entry != nullptr; FileList_GetNextMember(list, entry, &entry)) {
    if (entry->Size < 0 || !NameIsSafe(entry->Name)) __builtin_trap();
    offsets += static_cast<uint64_t>(entry->Size);
  }
  if (offsets != total) __builtin_trap();
  char root[kFileListNameSize];
  FileList_GetRootPath(list, root, sizeof(root));
  if (root[0] != 0 && !NameIsSafe(root)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // As the tests start the runtime; the error lines are formatted and posted, then go nowhere.
  Fuzz_StartQuietRuntime();
  Alert_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  ManagerStruct *manager = Manager();
  ManagerMemberStruct *member = nullptr;
  Manager_AddMember(manager, &member);
  BaseStruct *base = nullptr;
  ContentStruct *content = nullptr;
  Manager_GetMemberBase(manager, member, &base);
  Base_GetContent(base, &content);
  // The resume file is never written here: the check of existing data has not run.
  Content_SetSource(content, kContentSourceMemory, "fuzz");
  Content_SetMemorySource(content, data, static_cast<int64_t>(size));
  if (Content_Initialize(content)) CheckGeometry(content);
  Manager_RemoveMember(manager, member);
  Manager_ReleaseMember(manager, &member);
  Manager_PurgeMembers(manager, 1);
  return 0;
}
