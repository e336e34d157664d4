// Engine manager: creates and owns the parts every download shares (open-file storage, block
// cache, resume files, the shared read buffer and a SHA-1 context) and the list of downloads,
// whose slots are reference counted and freed only by a purge once nobody holds them.
#include "BASE/manager.h"

#include <cstring>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/cache.h"
#include "BASE/kickstrt.h"
#include "BASE/storage.h"
#include "runtime/sha1.h"
#include "runtime/winsys.h"

static const char kManagerTag[] = "manager.c";
static const char kManagerProduct[] = "Korvane Core";
static const char kManagerVersion[] = "0.80";

int Manager_Create(ManagerStruct **manager) {
  CORE_CHECK_POINTER(manager);
  ManagerStruct *created = MEMORY_NEW(ManagerStruct);
  created->ClassCheck = kManagerTag;
  Mutex_Create(&created->SettingsMutex);
  Mutex_Create(&created->SharedMutex);
  Mutex_Create(&created->MemberMutex);
  SHA1_Create(&created->Sha1);
  Manager_CreatePeerIdentity(created);
  Kickstart_Create(&created->Kickstart);
  Kickstart_SetEnabled(created->Kickstart, 0);
  char folder[kFilePathSize] = {};
  char cache[kFilePathSize];
  WinSys_GetProgramFolder(folder, sizeof(folder));
  String_Format(cache, sizeof(cache), "%s/cache/", static_cast<const char *>(folder));
  Kickstart_SetPath(created->Kickstart, cache);
  Storage_Open(&created->Storage);
  Cache_Open(&created->Cache);
  Cache_SetParent(created->Cache, created);
  char agent[kManagerTextSize];
  String_Format(agent, sizeof(agent), "%s/%s", kManagerProduct, kManagerVersion);
  Manager_SetUserAgent(created, agent);
  *manager = created;
  return 1;
}

int Manager_IsValid(const void *pointer) {
  return pointer != nullptr && static_cast<const ManagerStruct *>(pointer)->ClassCheck == kManagerTag;
}

int Manager_Destroy(ManagerStruct **manager) {
  CORE_CHECK_POINTER(manager);
  ManagerStruct *doomed = *manager;
  CORE_CHECK_HANDLE(doomed, kManagerTag);
  Kickstart_StopThread(doomed->Kickstart);
  Manager_ForgetPeriphery(doomed);
  Mutex_Lock(doomed->MemberMutex, -1, CORE_SITE);
  for (ManagerMemberStruct *member = doomed->FirstMember; member != nullptr; member = member->Next) {
    if (member->References != 0) {
      Alert_Post(kAlertWarning, kAlertLevelNormal, "Manager member instance still in use (%.8X - %d:%d)",
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(member)), static_cast<int32_t>(member->Closing),
                 member->References);
    }
    member->Closing = 1;
  }
  Mutex_Unlock(doomed->MemberMutex, CORE_SITE);
  Manager_PurgeMembers(doomed, 1);
  if (doomed->FirstMember != nullptr) {
    // A download someone still holds keeps the shared parts it reaches: all is left to the exit.
    return 0;
  }
  Cache_Close(&doomed->Cache);
  Storage_Close(&doomed->Storage);
  Kickstart_Destroy(&doomed->Kickstart);
  SHA1_Destroy(&doomed->Sha1);
  Manager_DestroyPeerIdentity(doomed);
  if (doomed->SharedBuffer != nullptr) Memory_Free(doomed->SharedBuffer, doomed->SharedSize, 1, CORE_SITE);
  Mutex_Destroy(&doomed->SharedMutex);
  Mutex_Destroy(&doomed->SettingsMutex);
  Mutex_Destroy(&doomed->MemberMutex);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *manager = nullptr;
  return 1;
}

#define MANAGER_HANDLE_GETTER(name, Type, field)  \
  int name(ManagerStruct *manager, Type **part) { \
    CORE_CHECK_HANDLE(manager, kManagerTag);      \
    CORE_CHECK_POINTER(part);                     \
    *part = manager->field;                       \
    return 1;                                     \
  }

MANAGER_HANDLE_GETTER(Manager_GetCache, CacheStruct, Cache)
MANAGER_HANDLE_GETTER(Manager_GetStorage, StorageStruct, Storage)
MANAGER_HANDLE_GETTER(Manager_GetKickstart, KickstartStruct, Kickstart)

int Manager_SetUserAgent(ManagerStruct *manager, const char *text) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(text);
  Mutex_Lock(manager->SettingsMutex, -1, CORE_SITE);
  String_CopyN(manager->UserAgent, text, kManagerTextSize);
  Mutex_Unlock(manager->SettingsMutex, CORE_SITE);
  Core_Print("User Agent: %s\n", text);
  return 1;
}

static int Manager_CopySetting(ManagerStruct *manager, const char *setting, char *buffer, int size) {
  Mutex_Lock(manager->SettingsMutex, -1, CORE_SITE);
  String_CopyN(buffer, setting, size);
  Mutex_Unlock(manager->SettingsMutex, CORE_SITE);
  return 1;
}

int Manager_GetUserAgent(ManagerStruct *manager, char *buffer, int size) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(buffer);
  return Manager_CopySetting(manager, manager->UserAgent, buffer, size);
}

int Manager_GetProxy(ManagerStruct *manager, char *buffer, int size) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(buffer);
  return Manager_CopySetting(manager, manager->Proxy, buffer, size);
}

int Manager_LockSharedBuffer(ManagerStruct *manager, uint8_t **buffer, int size) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(buffer);
  *buffer = nullptr;
  if (size < 0 || !Mutex_Lock(manager->SharedMutex, -1, CORE_SITE)) return 0;
  if (size > manager->SharedSize) {
    Alert_Post(kAlertInformation, kAlertLevelNormal, "Resizing shared buffer from %dk to %dk",
               manager->SharedSize / 1024, size / 1024);
    if (manager->SharedBuffer != nullptr) Memory_Free(manager->SharedBuffer, manager->SharedSize, 1, CORE_SITE);
    manager->SharedBuffer = static_cast<uint8_t *>(Memory_Alloc(size, 1, CORE_SITE));
    manager->SharedSize = size;
  }
  *buffer = manager->SharedBuffer;
  return 1;
}

int Manager_UnlockSharedBuffer(ManagerStruct *manager) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  Mutex_Unlock(manager->SharedMutex, CORE_SITE);
  return 1;
}

int Manager_HashSHA1(ManagerStruct *manager, const void *data, int64_t length, void *digest, int size) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(data);
  CORE_CHECK_POINTER(digest);
  uint8_t full[kSHA1DigestSize];
  SHA1_Reset(manager->Sha1);
  SHA1_Update(manager->Sha1, data, length);
  SHA1_Final(manager->Sha1);
  SHA1_GetDigest(manager->Sha1, full, sizeof(full));
  int count = size < kSHA1DigestSize ? size : kSHA1DigestSize;
  if (count > 0) memcpy(digest, full, count);
  return 1;
}

// ---- downloads ------------------------------------------------------------------------------

int Manager_AddMember(ManagerStruct *manager, ManagerMemberStruct **member) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(member);
  ManagerMemberStruct *slot = MEMORY_NEW(ManagerMemberStruct);
  slot->References = 1;
  Base_Open(&slot->Base);
  Base_SetVerbose(slot->Base, 1);
  Base_SetParent(slot->Base, manager);
  Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
  ManagerMemberStruct **tail = &manager->FirstMember;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = slot;
  manager->MemberCount++;
  Mutex_Unlock(manager->MemberMutex, CORE_SITE);
  *member = slot;
  return 1;
}

int Manager_GetMemberBase(ManagerStruct *manager, ManagerMemberStruct *member, BaseStruct **base) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(base);
  *base = member->Base;
  return 1;
}

int Manager_SetMemberUserData(ManagerStruct *manager, ManagerMemberStruct *member, uint32_t word) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(member);
  member->UserData = word;
  return 1;
}

int Manager_GetMemberUserData(ManagerStruct *manager, ManagerMemberStruct *member, uint32_t *word) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(word);
  *word = member->UserData;
  return 1;
}

static void Manager_Release(ManagerMemberStruct *member) {
  member->References--;
  if (member->References < 0) {
    CORE_FAIL("Instance corruption (%d)\n", member->References);
  }
}

static ManagerMemberStruct *Manager_TakeFrom(ManagerMemberStruct *slot) {
  while (slot != nullptr && slot->Closing) slot = slot->Next;
  if (slot != nullptr) slot->References++;
  return slot;
}

int Manager_FirstMember(ManagerStruct *manager, ManagerMemberStruct **member) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(member);
  Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
  *member = Manager_TakeFrom(manager->FirstMember);
  Mutex_Unlock(manager->MemberMutex, CORE_SITE);
  return *member != nullptr;
}

int Manager_NextMember(ManagerStruct *manager, ManagerMemberStruct *member, ManagerMemberStruct **next) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(next);
  Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
  Manager_Release(member);
  *next = Manager_TakeFrom(member->Next);
  Mutex_Unlock(manager->MemberMutex, CORE_SITE);
  return *next != nullptr;
}

int Manager_AddRefMember(ManagerStruct *manager, ManagerMemberStruct *member) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(member);
  Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
  int listed = 0;
  for (ManagerMemberStruct *slot = manager->FirstMember; slot != nullptr && !listed; slot = slot->Next) {
    listed = slot == member;
  }
  if (listed) member->References++;
  Mutex_Unlock(manager->MemberMutex, CORE_SITE);
  return listed;
}

int Manager_ReleaseMember(ManagerStruct *manager, ManagerMemberStruct **member) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(*member);
  Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
  Manager_Release(*member);
  Mutex_Unlock(manager->MemberMutex, CORE_SITE);
  *member = nullptr;
  return 1;
}

int Manager_RemoveMember(ManagerStruct *manager, ManagerMemberStruct *member) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(member);
  Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
  member->Closing = 1;
  Mutex_Unlock(manager->MemberMutex, CORE_SITE);
  EventStruct *abort = nullptr;
  Base_GetAbortEvent(member->Base, &abort);
  Event_Set(abort, 1);
  return 1;
}

int Manager_PurgeMembers(ManagerStruct *manager, int forced) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  (void)forced;  // no tracker can keep a slot busy yet
  // Unlinked under the mutex, closed after it: closing a download writes its files out.
  ManagerMemberStruct *doomed = nullptr;
  Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
  ManagerMemberStruct **link = &manager->FirstMember;
  while (*link != nullptr) {
    ManagerMemberStruct *slot = *link;
    if (slot->Closing && slot->References == 0) {
      *link = slot->Next;
      manager->MemberCount--;
      slot->Next = doomed;
      doomed = slot;
    } else {
      link = &slot->Next;
    }
  }
  Mutex_Unlock(manager->MemberMutex, CORE_SITE);
  while (doomed != nullptr) {
    ManagerMemberStruct *next = doomed->Next;
    Base_Close(&doomed->Base);
    MEMORY_DELETE(doomed);
    doomed = next;
  }
  return 1;
}
