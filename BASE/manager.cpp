// Engine manager: creates and owns the parts every download shares (open-file storage, block
// cache, resume files, IP filter, port mapping, hole punching, DHT node, global traffic shaper,
// local HTTP server, the shared read buffer and a SHA-1 context) and the list of downloads,
// whose slots are reference counted and freed only by a purge once nobody holds them. The
// engine thread that runs them all lives in manager_thread.cpp.
#include "BASE/manager.h"

#include <cstring>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/cache.h"
#include "BASE/dht.h"
#include "BASE/holepnch.h"
#include "BASE/ipfilter.h"
#include "BASE/iplist.h"
#include "BASE/kickstrt.h"
#include "BASE/storage.h"
#include "BASE/tracker.h"
#include "BASE/trafshap.h"
#include "BASE/traverse.h"
#include "BASE/trnsport.h"
#include "BASE/webstrm.h"
#include "net/webget.h"
#include "net/websrv.h"
#include "runtime/log.h"
#include "runtime/pool.h"
#include "runtime/sha1.h"
#include "runtime/winsys.h"

// Manager_IsValid compares the address of this array, not its text, so an equal string elsewhere
// would not pass. Code outside this file has to ask that function.
static const char kManagerTag[] = "manager.c";
static const char kManagerProduct[] = "Korvane Core";
static const char kManagerVersion[] = "0.80";
static const char kManagerStage[] = "Beta";
static const char kManagerBuildTag[] = "K09";
static const char kManagerStatsFields[] =
    "InfoHash ClientID Direction IPAddress IncomingBytes OutgoingBytes ConfirmedBytes CorruptBytes DiscardedBytes "
    "TimeTaken";
constexpr uint32_t kManagerWebServerPort = 8884;
constexpr int kManagerPendingBlock = 10;
constexpr int kManagerTrafficBlock = 21;

// Runs before any download exists. PortDistinct is passed on to each new download by
// Manager_AddMember, so its starting value matters for the first one already.
static void Manager_SetDefaults(ManagerStruct *manager) {
  manager->PortDistinct = 1;
  manager->FastExtension = 1;
  manager->ConnectLimit = 10;
  manager->HandshakeLimit = 20;
  manager->IncomingHandshakeLimit = 0;
  manager->AcceptPolls = 10;
  manager->StatisticsInterval = 1;
  manager->OutgoingTypes = 11;
  manager->OutgoingTransports = 1;
  manager->WebServerOn = 0;
  manager->TraversalOn = 1;
  manager->HolePunchOn = 1;
}

static void Manager_CreateSelect(TransportSelectStruct **set, uint32_t type) {
  TransportSelect_Open(set);
  TransportSelect_SetType(*set, type);
}

// Builds all parts in one go and publishes the pointer only at the end, so the caller sees no
// half-made manager. Parts that work with others get the manager as their parent while it is still
// incomplete; nothing here starts the engine thread.
int Manager_Create(ManagerStruct **manager) {
  CORE_CHECK_POINTER(manager);
  ManagerStruct *created = MEMORY_NEW(ManagerStruct);
  created->ClassCheck = kManagerTag;
  Manager_SetDefaults(created);
  Pool_Create(&created->TrafficPool, CORE_SITE);
  Pool_SetMemberSize(created->TrafficPool, sizeof(TrafficPeerStruct));
  Pool_SetChunkMembers(created->TrafficPool, kManagerTrafficBlock);
  Linked_Init(TrafficPeerStruct, &created->TrafficList);
  Manager_CreateSelect(&created->TrafficRead, kTransportNormal);
  Manager_CreateSelect(&created->TrafficWrite, kTransportNormal);
  // Has to exist before Manager_SetUserAgent is called further down, which locks it.
  Mutex_Create(&created->SettingsMutex);
  Mutex_Create(&created->StateMutex);
  // The identity reads the adapter's MAC and sets the empty unique name.
  Manager_CreatePeerIdentity(created);
  char current[kFilePathSize] = {};
  char folder[kFilePathSize] = {};
  WinSys_GetCurrentFolder(current, sizeof(current));
  WinSys_GetProgramFolder(folder, sizeof(folder));
  Core_Print("%s v%s (%s) in use (%s)\n", kManagerProduct, kManagerVersion, kManagerStage, kManagerBuildTag);
  const uint8_t *mac = created->Peer->MAC;
  Core_Print("Current Path [%s] [%.2X:%.2X:%.2X:%.2X:%.2X:%.2X]\n", static_cast<const char *>(current), mac[0], mac[1],
             mac[2], mac[3], mac[4], mac[5]);
  IPFilter_Create(&created->IPFilter);
  Traverse_Open(&created->Traverse);
  Traverse_SetParent(created->Traverse, created);
  HolePunch_Create(&created->HolePunch);
  HolePunch_SetManager(created->HolePunch, created);
  Kickstart_Create(&created->Kickstart);
  Kickstart_SetEnabled(created->Kickstart, 0);
  char cache[kFilePathSize];
  // The program folder is expected to end in a separator: "/opt/app/" gives "/opt/app/cache/".
  // This becomes the folder of the resume files.
  String_Format(cache, sizeof(cache), "%scache/", static_cast<const char *>(folder));
  Kickstart_SetPath(created->Kickstart, cache);
  Storage_Open(&created->Storage);
  WebGet_Create(&created->Request);
  Cache_Open(&created->Cache);
  Cache_SetParent(created->Cache, created);
  DHT_Create(&created->DHT);
  DHT_SetParent(created->DHT, created);
  TrafficShape_Open(&created->TrafficShaper);
  // The local HTTP server is made but never run in this client (web-server-on stays 0).
  WebServer_Create(&created->WebServer);
  WebServer_SetDebug(created->WebServer, 1);
  WebServer_SetThreaded(created->WebServer, 0);
  // Bound to the loopback address, so the server would be reachable from this machine only.
  IPv4Address loopback = {{127, 0, 0, 1}};
  WebServer_SetAddress(created->WebServer, &loopback);
  WebServer_SetPort(created->WebServer, kManagerWebServerPort);
  Manager_SetWebServer(created, created->WebServer);
  WebStream_Open(&created->WebStream);
  WebStream_SetParent(created->WebStream, created);
  Log_Create(&created->StatsLog);
  Log_SetFields(created->StatsLog, kManagerStatsFields);
  Log_Enable(created->StatsLog, 0);
  char agent[kManagerTextSize];
  String_Format(agent, sizeof(agent), "%s/%s", kManagerProduct, kManagerVersion);
  Manager_SetUserAgent(created, agent);
  Mutex_Create(&created->SharedMutex);
  SHA1_Create(&created->Sha1);
  Mutex_Create(&created->MemberMutex);
  Event_Create(&created->StopEvent);
  Event_Set(created->StopEvent, 0);
  Pool_Create(&created->PendingPool, CORE_SITE);
  Pool_SetMemberSize(created->PendingPool, sizeof(PendingPeerStruct));
  Pool_SetChunkMembers(created->PendingPool, kManagerPendingBlock);
  // The UDT row exists only once the transports are started: the UDT set and both listeners
  // take their type when the engine thread first listens.
  Manager_CreateSelect(&created->AcceptTcp, kTransportNormal);
  TransportSelect_Open(&created->AcceptUdt);
  Transport_Create(&created->TcpListener);
  Transport_Create(&created->UdtListener);
  *manager = created;
  return 1;
}

// Reads ClassCheck through the pointer, so apart from null it needs an address that can be read.
int Manager_IsValid(const void *pointer) {
  return pointer != nullptr && static_cast<const ManagerStruct *>(pointer)->ClassCheck == kManagerTag;
}

// Works in stages: stop the engine thread, close the downloads, then free the shared parts. A 0
// means that a stage could not be finished; the manager and the caller's pointer then stay as they
// are, so the call can be repeated.
int Manager_Destroy(ManagerStruct **manager) {
  CORE_CHECK_POINTER(manager);
  ManagerStruct *doomed = *manager;
  CORE_CHECK_HANDLE(doomed, kManagerTag);
  Manager_SetActive(doomed, 0);
  if (doomed->Active) {
    // The engine thread did not end: everything it reaches is left to the process exit.
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Manager thread still running: its memory is left");
    return 0;
  }
  Kickstart_StopThread(doomed->Kickstart);
  ManagerMemberStruct *walk = nullptr;
  // Each round asks for the first member again. This ends because Manager_RemoveMember marks the
  // member as closing and Manager_FirstMember skips such members. The release gives back the
  // reference that the walk took.
  for (int more = Manager_FirstMember(doomed, &walk); more; more = Manager_FirstMember(doomed, &walk)) {
    Manager_RemoveMember(doomed, walk);
    Manager_ReleaseMember(doomed, &walk);
  }
  Mutex_Lock(doomed->MemberMutex, -1, CORE_SITE);
  for (ManagerMemberStruct *member = doomed->FirstMember; member != nullptr; member = member->Next) {
    // The walk's own references are gone by now, so any count left belongs to a holder elsewhere.
    // It is reported here and makes the purge below leave that member in the list.
    if (member->References != 0) {
      Alert_Post(kAlertWarning, kAlertLevelNormal, "Manager member instance still in use (%.8X - %d:%d)",
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(member)), static_cast<int32_t>(member->Closing),
                 member->References);
    }
    member->Closing = 1;
  }
  Mutex_Unlock(doomed->MemberMutex, CORE_SITE);
  // Forced means that a tracker still at work no longer delays the closing. References count all
  // the same: a member that someone holds isn't freed.
  Manager_PurgeMembers(doomed, 1);
  if (doomed->FirstMember != nullptr) {
    // A download someone still holds keeps the shared parts it reaches: the manager stays whole
    // (a later destroy, once the holder let go, frees it), else it is left to the exit.
    return 0;
  }
  // Taking the lock once and letting it go waits for a thread that is still inside a section
  // guarded by it, since a mutex must not be destroyed while held.
  Mutex_Lock(doomed->StateMutex, -1, CORE_SITE);
  Mutex_Unlock(doomed->StateMutex, CORE_SITE);
  Mutex_Destroy(&doomed->StateMutex);
  Manager_ForgetPeriphery(doomed);
  Pool_Destroy(&doomed->PendingPool);
  TransportSelect_Close(&doomed->AcceptTcp);
  TransportSelect_Close(&doomed->AcceptUdt);
  // The hole puncher lets go of its socket before the UDT listener is destroyed, so it isn't left
  // with a pointer to a freed transport.
  HolePunch_SetSocket(doomed->HolePunch, nullptr);
  Transport_Destroy(&doomed->UdtListener);
  Transport_Destroy(&doomed->TcpListener);
  Event_Destroy(&doomed->StopEvent);
  Mutex_Destroy(&doomed->MemberMutex);
  SHA1_Destroy(&doomed->Sha1);
  // The buffer is allocated on first use by Manager_LockSharedBuffer, so it may not exist.
  if (doomed->SharedBuffer != nullptr) Memory_Free(doomed->SharedBuffer, doomed->SharedSize, 1, CORE_SITE);
  Mutex_Destroy(&doomed->SharedMutex);
  Log_Destroy(&doomed->StatsLog);
  WebStream_Close(&doomed->WebStream);
  WebServer_Destroy(&doomed->WebServer);
  DHT_Destroy(&doomed->DHT);
  // The cache is closed while the storage is still open, so closing it can still reach the files.
  Cache_Close(&doomed->Cache);
  TrafficShape_Close(&doomed->TrafficShaper);
  WebGet_Destroy(&doomed->Request);
  Storage_Close(&doomed->Storage);
  Kickstart_Destroy(&doomed->Kickstart);
  HolePunch_Destroy(&doomed->HolePunch);
  Traverse_Close(&doomed->Traverse);
  IPFilter_Destroy(&doomed->IPFilter);
  Manager_DestroyPeerIdentity(doomed);
  TransportSelect_Close(&doomed->TrafficRead);
  TransportSelect_Close(&doomed->TrafficWrite);
  Pool_Destroy(&doomed->TrafficPool);
  Mutex_Destroy(&doomed->SettingsMutex);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *manager = nullptr;
  return 1;
}

// The generated getters hand out a borrowed pointer: the manager keeps ownership, the caller must
// not destroy the part, and the pointer is good only until Manager_Destroy.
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
MANAGER_HANDLE_GETTER(Manager_GetDHT, DHTStruct, DHT)
MANAGER_HANDLE_GETTER(Manager_GetTrafficShaper, TrafficShapeStruct, TrafficShaper)
MANAGER_HANDLE_GETTER(Manager_GetIPFilter, IPFilterStruct, IPFilter)
MANAGER_HANDLE_GETTER(Manager_GetHolePunch, HolePunchStruct, HolePunch)
MANAGER_HANDLE_GETTER(Manager_GetStatsLog, LogStruct, StatsLog)
MANAGER_HANDLE_GETTER(Manager_GetTraverse, TraverseStruct, Traverse)

#define MANAGER_VALUE_GETTER(name, Type, field) \
  int name(ManagerStruct *manager, Type *value) {  \
    CORE_CHECK_HANDLE(manager, kManagerTag);       \
    CORE_CHECK_POINTER(value);                     \
    *value = manager->field;                       \
    return 1;                                      \
  }

MANAGER_VALUE_GETTER(Manager_GetListenPort, uint32_t, ListenPort)
MANAGER_VALUE_GETTER(Manager_GetFastExtension, uint32_t, FastExtension)
MANAGER_VALUE_GETTER(Manager_GetPortDistinct, uint32_t, PortDistinct)
MANAGER_VALUE_GETTER(Manager_GetOutgoingTypes, uint32_t, OutgoingTypes)
MANAGER_VALUE_GETTER(Manager_GetOutgoingTransports, uint32_t, OutgoingTransports)
MANAGER_VALUE_GETTER(Manager_GetActiveConnectLimit, int32_t, ConnectLimit)
MANAGER_VALUE_GETTER(Manager_GetActiveConnects, int32_t, ActiveConnects)
MANAGER_VALUE_GETTER(Manager_GetHandshakeLimit, int32_t, HandshakeLimit)

int Manager_SetListenAddress(ManagerStruct *manager, const uint8_t address[4]) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(address);
  uint32_t word = 0;
  memcpy(&word, address, 4);
  manager->ListenAddress = word;
  return 1;
}

int Manager_GetListenAddress(ManagerStruct *manager, uint8_t address[4]) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(address);
  uint32_t word = manager->ListenAddress;
  memcpy(address, &word, 4);
  return 1;
}

int Manager_SetListenPort(ManagerStruct *manager, uint32_t port) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  manager->ListenPort = port;
  return 1;
}

// Asks the open listener for its port, which may differ from ListenPort, the configured one. If
// the listener isn't open or the query fails, the port is 0; it is reset after a failed query
// because the call may have written to it.
int Manager_GetLocalAddress(ManagerStruct *manager, uint32_t *port) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(port);
  *port = 0;
  if (manager->TcpListener == nullptr || !Transport_IsOpen(manager->TcpListener)) return 0;
  IPv4Address address = {};
  if (!Transport_GetLocalAddress(manager->TcpListener, &address, port)) {
    Core_Print("Get local IP returned false\n");
    *port = 0;
    return 0;
  }
  return 1;
}

int Manager_SetFastExtension(ManagerStruct *manager, uint32_t on) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  manager->FastExtension = on;
  return 1;
}

int Manager_SetPortDistinct(ManagerStruct *manager, uint32_t on) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  // Without a change the walk over all downloads is saved.
  if (manager->PortDistinct == on) return 1;
  manager->PortDistinct = on;
  ManagerMemberStruct *member = nullptr;
  // This is the pattern for walking the downloads. First takes a reference, Next trades it for one
  // on the following member, and at the end none is held. Leaving such a loop early requires
  // Manager_ReleaseMember on the current member.
  for (int more = Manager_FirstMember(manager, &member); more; more = Manager_NextMember(manager, member, &member)) {
    IPListStruct *list = nullptr;
    Base_GetIPList(member->Base, &list);
    IPList_SetPortDistinct(list, static_cast<int>(on));
  }
  return 1;
}

int Manager_SetActiveConnects(ManagerStruct *manager, int32_t count) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  manager->ActiveConnects = count;
  return 1;
}

// Adds up the connections being set up across the downloads: 2, 0 and 5 give 7. The sum is only
// returned; ActiveConnects changes through Manager_SetActiveConnects alone.
int Manager_CountActiveConnects(ManagerStruct *manager, int32_t *count) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(count);
  *count = 0;
  ManagerMemberStruct *member = nullptr;
  for (int more = Manager_FirstMember(manager, &member); more; more = Manager_NextMember(manager, member, &member)) {
    BitBaseStruct *set = nullptr;
    Base_GetBitBase(member->Base, &set);
    int32_t connecting = 0;
    if (set != nullptr) BitBase_CountConnecting(set, &connecting);
    *count += connecting;
  }
  return 1;
}

int Manager_SetUserAgent(ManagerStruct *manager, const char *text) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(text);
  Mutex_Lock(manager->SettingsMutex, -1, CORE_SITE);
  String_CopyN(manager->UserAgent, text, kManagerTextSize);
  Mutex_Unlock(manager->SettingsMutex, CORE_SITE);
  Core_Print("User Agent: %s\n", text);
  return 1;
}

// The setting is passed as a pointer into the manager and read only under the lock, so a reader
// gets either the old text or the new one, not a mixture.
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

// On success it returns with SharedMutex held, and the caller must call Manager_UnlockSharedBuffer
// when done; the pointer is good only until then. On 0 the lock isn't held and must not be
// released.
int Manager_LockSharedBuffer(ManagerStruct *manager, uint8_t **buffer, int size) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(buffer);
  *buffer = nullptr;
  if (size < 0 || !Mutex_Lock(manager->SharedMutex, -1, CORE_SITE)) return 0;
  // The buffer grows but doesn't shrink. From 65536 bytes, a request for 262144 replaces it and
  // reports "from 64k to 256k"; a later request for 1000 gets the large one. The old content is
  // dropped on growth, so nothing may be expected to survive between two uses.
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

// The manager has one SHA-1 context and no lock is taken here, so two calls must not overlap.
int Manager_HashSHA1(ManagerStruct *manager, const void *data, int64_t length, void *digest, int size) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(data);
  CORE_CHECK_POINTER(digest);
  uint8_t full[kSHA1DigestSize];
  SHA1_Reset(manager->Sha1);
  SHA1_Update(manager->Sha1, data, length);
  SHA1_Final(manager->Sha1);
  SHA1_GetDigest(manager->Sha1, full, sizeof(full));
  // A shorter result is the start of the digest: size 8 gives the first 8 of its 20 bytes. With
  // size 32 only 20 are written and the other 12 stay untouched; with 0 or less nothing is copied.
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
  // The download is set up completely before it is linked, since other threads can find it as soon
  // as it is in the list.
  Base_SetParent(slot->Base, manager);
  IPListStruct *list = nullptr;
  Base_GetIPList(slot->Base, &list);
  IPList_SetPortDistinct(list, static_cast<int>(manager->PortDistinct.load()));
  Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
  // tail points at the link to be filled, so an empty list needs no special case: there it is
  // FirstMember itself. Appending keeps the downloads in the order they were added.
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

// Must be called with MemberMutex held. Reaching 0 frees nothing; that is left to
// Manager_PurgeMembers. A negative count means that a reference was returned twice.
static void Manager_Release(ManagerMemberStruct *member) {
  member->References--;
  if (member->References < 0) {
    CORE_FAIL("Instance corruption (%d)\n", member->References);
  }
}

// Returns the first member from slot on that isn't closing, with a reference taken, or null. If A
// is closing and B is not, a walk starting at A gets B. The caller holds MemberMutex, so no purge
// can come between finding the member and counting the reference.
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
  // The reference is dropped before Next is read, which works only because both happen under one
  // lock: unlinking a member needs the same mutex. A member that began closing during the walk is
  // still linked, so the walk goes on from it.
  Manager_Release(member);
  *next = Manager_TakeFrom(member->Next);
  Mutex_Unlock(manager->MemberMutex, CORE_SITE);
  return *next != nullptr;
}

// For a pointer kept from earlier that may be out of date. It is compared with the listed slots
// and followed only after a match, so a freed member yields 0 instead of being read. A closing
// member that is still listed does get its reference.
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

// Only marks and stops the download. From here on walks pass it by, but the memory stays until a
// purge finds no references, so the caller still has to return its own.
int Manager_RemoveMember(ManagerStruct *manager, ManagerMemberStruct *member) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  CORE_CHECK_POINTER(member);
  // The member mutex is taken before the download's own lock, never after it.
  Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
  member->Closing = 1;
  Base_SetActive(member->Base, 0);
  Mutex_Unlock(manager->MemberMutex, CORE_SITE);
  return 1;
}

// A download without a tracker counts as idle.
static int Manager_TrackerBusy(ManagerMemberStruct *slot) {
  TrackerStruct *tracker = nullptr;
  uint32_t busy = 0;
  Base_GetTracker(slot->Base, &tracker);
  if (tracker != nullptr) Tracker_IsActive(tracker, &busy);
  return busy != 0;
}

// Frees the members that are closing, have no references and whose tracker is idle; forced drops
// only the last condition. A closing member with one reference therefore stays in either case and
// is looked at again by the next purge.
int Manager_PurgeMembers(ManagerStruct *manager, int forced) {
  CORE_CHECK_HANDLE(manager, kManagerTag);
  // Unlinked under the mutex, closed after it: closing a download writes its files out, and
  // nothing may wait on the disk while the engine thread needs the list.
  ManagerMemberStruct *doomed = nullptr;
  Mutex_Lock(manager->MemberMutex, -1, CORE_SITE);
  // link points at the pointer that leads to the current slot, so the first member is unlinked
  // like any other. After an unlink it stays where it is, as it already leads to the following
  // slot; otherwise it moves on.
  ManagerMemberStruct **link = &manager->FirstMember;
  while (*link != nullptr) {
    ManagerMemberStruct *slot = *link;
    int busy = slot->Closing ? Manager_TrackerBusy(slot) : 0;
    if (slot->Closing && slot->References == 0 && (!busy || forced)) {
      *link = slot->Next;
      manager->MemberCount--;
      if (busy) {
        Alert_Post(kAlertInformation, kAlertLevelNormal, "Forced close on [%.8X]",
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot->Base)));
      }
      // The slot is out of the shared list now, so its Next can chain it to the private one. The
      // order is reversed by this: A and B are closed as B, A.
      slot->Next = doomed;
      doomed = slot;
      continue;
    }
    if (slot->Closing && slot->References < 0 && !busy) {
      CORE_FAIL("Instance corruption (%d)\n", slot->References);
    }
    link = &slot->Next;
  }
  Mutex_Unlock(manager->MemberMutex, CORE_SITE);
  // The end-of-pass wait list may name connections of these downloads, listed earlier in the
  // same pass; it must not outlive them.
  if (doomed != nullptr) Manager_ClearTrafficPeers(manager);
  while (doomed != nullptr) {
    // Next has to be read before the slot is deleted.
    ManagerMemberStruct *next = doomed->Next;
    Base_Close(&doomed->Base);
    MEMORY_DELETE(doomed);
    doomed = next;
  }
  return 1;
}
