// Engine manager: the one top-level object of the torrent engine. It owns what every download
// shares (the open-file storage, the block cache, the resume files, the shared read buffer, a
// SHA-1 context) and the list of downloads. The disk side of the engine reaches all of these
// through the getters below.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct CacheStruct;
struct KickstartStruct;
struct SHA1Struct;
struct StorageStruct;
struct WebServerStruct;

constexpr int kManagerTextSize = 80;
constexpr int kManagerProxySize = 320;

struct ManagerMemberStruct {
  int32_t References;  // below 0 is "Instance corruption"
  uint8_t Closing;
  BaseStruct *Base;
  uint32_t UserData;
  ManagerMemberStruct *Next;
};

struct ManagerStruct {
  const char *ClassCheck;
  std::atomic<int32_t> Active;
  SHA1Struct *Sha1;
  CacheStruct *Cache;
  StorageStruct *Storage;
  KickstartStruct *Kickstart;
  // The texts are copied in and out under their own lock, never held while waiting.
  MutexStruct *SettingsMutex;
  char Proxy[kManagerProxySize];
  char UserAgent[kManagerTextSize];
  // The shared read buffer: its lock is taken before the cache's and the storage's.
  MutexStruct *SharedMutex;
  uint8_t *SharedBuffer;
  int32_t SharedSize;
  // Downloads in the order they were added; the mutex guards the list, counts and references.
  MutexStruct *MemberMutex;
  ManagerMemberStruct *FirstMember;
  int32_t MemberCount;
};

// Creates the manager with its storage, cache (off until sized) and resume files (off, folder
// "cache/" under the program's folder).
int Manager_Create(ManagerStruct **manager);
// Removes every member, frees what is unreferenced and the shared parts; a member still
// referenced is reported and left allocated.
int Manager_Destroy(ManagerStruct **manager);
int Manager_IsValid(const void *pointer);

// Never fail for a valid handle.
int Manager_GetCache(ManagerStruct *manager, CacheStruct **cache);
int Manager_GetStorage(ManagerStruct *manager, StorageStruct **storage);
int Manager_GetKickstart(ManagerStruct *manager, KickstartStruct **kickstart);

// Copies at most 79 characters and prints "User Agent: %s\n".
int Manager_SetUserAgent(ManagerStruct *manager, const char *text);
// Copy the text, cut to the buffer (size bytes with the terminator).
int Manager_GetUserAgent(ManagerStruct *manager, char *buffer, int size);
int Manager_GetProxy(ManagerStruct *manager, char *buffer, int size);

// Locks the shared read buffer (waiting without limit) and hands it out at least size bytes
// large; a smaller buffer is replaced (its contents lost). 0 only when the lock cannot be taken
// or size is negative. The caller must unlock.
int Manager_LockSharedBuffer(ManagerStruct *manager, uint8_t **buffer, int size);
int Manager_UnlockSharedBuffer(ManagerStruct *manager);
// SHA-1 with the manager's own context; digest gets at most size bytes. Engine thread only.
int Manager_HashSHA1(ManagerStruct *manager, const void *data, int64_t length, void *digest, int size);

// ---- downloads ------------------------------------------------------------------------------

// Creates a download and its slot with one reference, owned by the caller.
int Manager_AddMember(ManagerStruct *manager, ManagerMemberStruct **member);
int Manager_GetMemberBase(ManagerStruct *manager, ManagerMemberStruct *member, BaseStruct **base);
int Manager_SetMemberUserData(ManagerStruct *manager, ManagerMemberStruct *member, uint32_t word);
int Manager_GetMemberUserData(ManagerStruct *manager, ManagerMemberStruct *member, uint32_t *word);
// The first slot that is not closing, with a reference taken; 0 and null when there is none.
int Manager_FirstMember(ManagerStruct *manager, ManagerMemberStruct **member);
// Gives back the reference on member, then takes one on the next slot that is not closing.
int Manager_NextMember(ManagerStruct *manager, ManagerMemberStruct *member, ManagerMemberStruct **next);
// 0 when the slot is no longer listed.
int Manager_AddRefMember(ManagerStruct *manager, ManagerMemberStruct *member);
int Manager_ReleaseMember(ManagerStruct *manager, ManagerMemberStruct **member);
// Marks the slot closing; it is freed by a purge once no reference is held.
int Manager_RemoveMember(ManagerStruct *manager, ManagerMemberStruct *member);
// Frees every closing slot that nobody references.
int Manager_PurgeMembers(ManagerStruct *manager, int forced);

// ---- periphery: the embedded HTTP server and the listen and mapped ports -------------------

// The HTTP server the streaming callbacks are registered on; null until one is set. The manager
// does not own it.
int Manager_SetWebServer(ManagerStruct *manager, WebServerStruct *server);
int Manager_GetWebServer(ManagerStruct *manager, WebServerStruct **server);
// The local TCP listen port (0 while not listening). The listener never moves for a mapping.
int Manager_SetLocalPort(ManagerStruct *manager, uint32_t port);
int Manager_GetLocalPort(ManagerStruct *manager, uint32_t *port);
// The public port a gateway granted when it differs from the listen port; 0 when none is held.
int Manager_SetMappedPort(ManagerStruct *manager, uint32_t port);
int Manager_GetMappedPort(ManagerStruct *manager, uint32_t *port);
// Forgets the periphery settings of a manager that is going away.
int Manager_ForgetPeriphery(ManagerStruct *manager);
