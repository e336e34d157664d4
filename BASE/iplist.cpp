// Peer address list. The engine thread (peer sets, tracker replies, DHT, web sources) and the
// client's thread while a download is set up both use it; the mutex guards order and
// membership, while per-entry setters work on an entry the caller already holds.
#include "BASE/iplist.h"

#include <cstring>

#include "BASE/alert.h"
#include "runtime/pool.h"

// Keeps candidates in one singly linked list in ascending address order, with entries taken from a
// pool. IPList_AddMember merges a repeated report into the existing entry or links a new one in
// place; IPList_GetNextPending picks a due entry and marks it as being tried, and the caller then
// reports the outcome through the state setters, which decides whether the entry can be picked
// again. Callers get raw pointers into the pool, valid only until IPList_Expire, IPList_Clear or
// IPList_Destroy frees the entry.
static const char kIPListTag[] = "IPListStruct";
constexpr int kIPListChunkMembers = 50;
constexpr int kIPListDefaultMaxAttempts = 3;
constexpr int kIPListDefaultRetryInterval = 30;
// In seconds, like the retry interval; an expiry of 0 turns IPList_Expire off.
constexpr int kIPListDefaultExpiry = 3600;
constexpr int kLockForever = -1;

static uint32_t IPList_KeyOf(const uint8_t address[4]) {
  return (static_cast<uint32_t>(address[0]) << 24) | (static_cast<uint32_t>(address[1]) << 16) |
         (static_cast<uint32_t>(address[2]) << 8) | address[3];
}

static void IPList_Lock(IPListStruct *list) { Mutex_Lock(list->Mutex, kLockForever, CORE_SITE); }
static void IPList_Unlock(IPListStruct *list) { Mutex_Unlock(list->Mutex, CORE_SITE); }

static bool IPList_IsSameCandidate(const IPListStruct *list, const IPListMemberStruct *entry, uint32_t kind,
                                   uint32_t key, const uint8_t address[4], int port) {
  // The kind is part of the identity, so a peer and a web source at one address are two entries.
  if (entry->SortKey != key || memcmp(entry->Address, address, 4) != 0 || entry->Kind != kind) return false;
  // Unless ports are distinct, the port is ignored. When they are, 0 on either side matches any
  // port: a stored 5000 differs from 5001 but matches 0, and a stored 0 matches 5001.
  return !list->PortDistinct || port == 0 || entry->Port == port || entry->Port == 0;
}

int IPList_Create(IPListStruct **list) {
  CORE_CHECK_POINTER(list);
  IPListStruct *created = MEMORY_NEW(IPListStruct);
  created->ClassCheck = kIPListTag;
  Mutex_Create(&created->Mutex);
  created->MaxAttempts = kIPListDefaultMaxAttempts;
  created->RetryInterval = kIPListDefaultRetryInterval;
  created->Expiry = kIPListDefaultExpiry;
  Pool_Create(&created->Pool, CORE_SITE);
  // The same size has to be passed to each Pool_Alloc and Pool_Free on this pool.
  Pool_SetMemberSize(created->Pool, sizeof(IPListMemberStruct));
  Pool_SetChunkMembers(created->Pool, kIPListChunkMembers);
  *list = created;
  return 1;
}

static void IPList_FreeAll(IPListStruct *list) {
  IPListMemberStruct *entry = list->Head;
  while (entry != nullptr) {
    // Read before the entry goes back to the pool, after which its link must not be used.
    IPListMemberStruct *next = entry->Next;
    Pool_Free(list->Pool, &entry, sizeof(IPListMemberStruct), CORE_SITE);
    entry = next;
  }
  // Leaves an empty list that can be filled again, which IPList_Clear relies on. The caller holds
  // the mutex.
  list->Head = nullptr;
  list->Count = 0;
}

int IPList_Destroy(IPListStruct **list) {
  CORE_CHECK_POINTER(list);
  IPListStruct *doomed = *list;
  CORE_CHECK_HANDLE(doomed, kIPListTag);
  IPList_Lock(doomed);
  IPList_FreeAll(doomed);
  // The mutex has to be released before it is destroyed below.
  IPList_Unlock(doomed);
  Pool_Destroy(&doomed->Pool);
  Mutex_Destroy(&doomed->Mutex);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *list = nullptr;
  return 1;
}

// Under the mutex: the entry that is the same candidate, else null with passed the last entry
// whose key is not above the address's (null when the address goes first).
static IPListMemberStruct *IPList_FindLocked(IPListStruct *list, uint32_t kind, const uint8_t address[4], int port,
                                             IPListMemberStruct **passed) {
  uint32_t key = IPList_KeyOf(address);
  *passed = nullptr;
  // The sort order lets the scan stop at the first larger key. With keys 10, 20, 20, 30 and a new
  // 20, passed ends at the second 20, so entries with equal keys stay in the order they were
  // added.
  for (IPListMemberStruct *walk = list->Head; walk != nullptr && walk->SortKey <= key; walk = walk->Next) {
    if (IPList_IsSameCandidate(list, walk, kind, key, address, port)) return walk;
    *passed = walk;
  }
  return nullptr;
}

int IPList_AddMember(IPListStruct *list, IPListMemberStruct **entry, uint32_t kind, const uint8_t address[4],
                     int port) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(address);
  IPList_Lock(list);
  IPListMemberStruct *passed = nullptr;
  IPListMemberStruct *same = IPList_FindLocked(list, kind, address, port, &passed);
  if (same != nullptr) {
    // A report without a port must not erase one already known; a report with a port fills in an
    // unknown one.
    if (port != 0) same->Port = port;
    same->Reports++;
    // Makes a candidate that had used up its attempts eligible again. Its state and last attempt
    // time stay, so the retry interval still applies.
    same->Attempts = 0;
    *entry = same;
    IPList_Unlock(list);
    return 1;
  }
  auto *fresh = static_cast<IPListMemberStruct *>(Pool_Alloc(list->Pool, sizeof(IPListMemberStruct), CORE_SITE));
  *fresh = IPListMemberStruct{};
  memcpy(fresh->Address, address, 4);
  fresh->SortKey = IPList_KeyOf(address);
  fresh->Kind = kind;
  fresh->Port = port;
  // Idle lies above 99 and the last attempt time is 0, so a new entry is due at once.
  fresh->State = kIPStateIdle;
  fresh->Reports = 1;
  // Null means that no key is at or below the new one, so the entry becomes the head; this also
  // covers the empty list.
  if (passed == nullptr) {
    fresh->Next = list->Head;
    list->Head = fresh;
  } else {
    fresh->Next = passed->Next;
    passed->Next = fresh;
  }
  list->Count++;
  *entry = fresh;
  IPList_Unlock(list);
  return 1;
}

int IPList_FindMember(IPListStruct *list, IPListMemberStruct **entry, uint32_t kind, const uint8_t address[4],
                      int port) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(address);
  IPList_Lock(list);
  IPListMemberStruct *passed = nullptr;
  *entry = IPList_FindLocked(list, kind, address, port, &passed);
  // The mutex protects only the search; the entry is used by the caller after it is released.
  IPList_Unlock(list);
  return *entry != nullptr;
}

int IPList_FindMemberByPeerId(IPListStruct *list, IPListMemberStruct **entry, const uint8_t *peerId) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(peerId);
  *entry = nullptr;
  IPList_Lock(list);
  // The list is ordered by address, not by peer id, so this walks it from the head, whatever the
  // kind, and the lowest matching address wins.
  for (IPListMemberStruct *walk = list->Head; walk != nullptr; walk = walk->Next) {
    if (memcmp(walk->PeerId, peerId, kIPListPeerIdSize) == 0) {
      *entry = walk;
      break;
    }
  }
  IPList_Unlock(list);
  return *entry != nullptr;
}

int IPList_GetNextPending(IPListStruct *list, IPListMemberStruct **entry, uint32_t kind) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  CORE_CHECK_POINTER(entry);
  *entry = nullptr;
  double now = Time_GetSeconds();
  IPList_Lock(list);
  IPListMemberStruct *chosen = nullptr;
  for (IPListMemberStruct *walk = list->Head; walk != nullptr; walk = walk->Next) {
    // The attempt limit is inclusive: with 3, an entry that has been tried three times is still
    // handed out once more. States up to 99 mean in use, closed or refused.
    if (walk->Kind != kind || walk->Attempts > list->MaxAttempts || walk->State <= 99) continue;
    // An entry never tried is due at once. With an interval of 30 and a last attempt at 100, it is
    // not yet due at 130.0 but is at 130.1.
    bool due = walk->LastAttempt == 0 || now - walk->LastAttempt > list->RetryInterval;
    if (!due) continue;
    // The strict comparison leaves ties to the lower address: attempts of 2, 1, 1 choose the
    // second entry.
    if (chosen == nullptr || walk->Attempts < chosen->Attempts) chosen = walk;
    // Nothing can beat zero attempts, so the rest of the list need not be read.
    if (chosen->Attempts == 0) break;
  }
  if (chosen != nullptr) {
    // Marked while the mutex is still held, so two threads cannot be given the same candidate. The
    // entry is then skipped until its state is set above 99 again, for example to kIPStateFailed.
    chosen->State = kIPStateTrying;
    chosen->Attempts++;
    chosen->LastAttempt = now;
  }
  *entry = chosen;
  IPList_Unlock(list);
  return chosen != nullptr;
}

int IPList_SetMemberState(IPListStruct *list, IPListMemberStruct *entry, uint32_t state) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  CORE_CHECK_POINTER(entry);
  // The new state decides whether IPList_GetNextPending may pick the entry; for a connection use
  // IPList_SetMemberConnected, which also records the time.
  entry->State = state;
  return 1;
}

int IPList_GetMemberState(IPListStruct *list, IPListMemberStruct *entry, uint32_t *state) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(state);
  *state = entry->State;
  return 1;
}

int IPList_SetMemberConnected(IPListStruct *list, IPListMemberStruct *entry) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  CORE_CHECK_POINTER(entry);
  entry->State = kIPStateConnected;
  // Kept when the connection ends; IPList_Expire measures from this moment, not from the
  // disconnect.
  entry->ConnectedSince = Time_GetSeconds();
  return 1;
}

int IPList_SetMemberSource(IPListStruct *list, IPListMemberStruct *entry, uint32_t source) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  CORE_CHECK_POINTER(entry);
  entry->Source = source;
  return 1;
}

int IPList_SetMemberPeerId(IPListStruct *list, IPListMemberStruct *entry, const uint8_t *bytes, int length) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(bytes);
  // Clamped to the field: -3 copies nothing and 25 copies 20 bytes.
  int count = length < 0 ? 0 : (length > kIPListPeerIdSize ? kIPListPeerIdSize : length);
  // Clears what a longer earlier id left behind, since IPList_FindMemberByPeerId compares all 20
  // bytes.
  memset(entry->PeerId, 0, kIPListPeerIdSize);
  memcpy(entry->PeerId, bytes, count);
  return 1;
}

int IPList_SetMemberStatistics(IPListStruct *list, IPListMemberStruct *entry, uint64_t received, uint64_t sent) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  CORE_CHECK_POINTER(entry);
  // Replaces the totals and does not add to them, so the caller passes running sums. Slot 0 is
  // received, slot 1 is sent.
  entry->Totals[0] = received;
  entry->Totals[1] = sent;
  return 1;
}

int IPList_GetMemberStatistics(IPListStruct *list, IPListMemberStruct *entry, uint64_t *received, uint64_t *sent) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(received);
  CORE_CHECK_POINTER(sent);
  *received = entry->Totals[0];
  *sent = entry->Totals[1];
  return 1;
}

int IPList_GetMemberAddress(IPListStruct *list, IPListMemberStruct *entry, uint8_t address[4], int *port) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(port);
  memcpy(address, entry->Address, 4);
  *port = entry->Port;
  return 1;
}

int IPList_ResetStates(IPListStruct *list) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  IPList_Lock(list);
  for (IPListMemberStruct *walk = list->Head; walk != nullptr; walk = walk->Next) {
    // Applies to every state, including connected, filtered and blocked. Ports, peer ids, totals
    // and the connection time are kept.
    walk->State = kIPStateIdle;
    walk->Attempts = 0;
    walk->Reports = 0;
    // The attempt time goes too: a download switched on again (a resume) dials its known peers
    // at once instead of after the retry interval.
    walk->LastAttempt = 0;
  }
  IPList_Unlock(list);
  return 1;
}

// The printable start of a peer id, a blank, then all 20 bytes in upper-case hexadecimal.
static void IPList_PeerIdText(const uint8_t *peerId, char *text, int size) {
  int used = 0;
  // Stops at the first unprintable byte, and at size - 1 to leave room for the terminator.
  for (int i = 0; i < kIPListPeerIdSize && peerId[i] >= 32 && peerId[i] <= 126 && used < size - 1; i++) {
    text[used++] = static_cast<char>(peerId[i]);
  }
  if (used < size - 1) text[used++] = ' ';
  text[used] = 0;
  // Starts on the terminator just written, so the hexadecimal text follows the blank directly.
  String_BytesToHex(peerId, kIPListPeerIdSize, text + used, size - used);
}

int IPList_Expire(IPListStruct *list) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  if (list->Expiry == 0) return 1;
  double now = Time_GetSeconds();
  IPList_Lock(list);
  IPListMemberStruct *previous = nullptr;
  IPListMemberStruct *walk = list->Head;
  while (walk != nullptr) {
    IPListMemberStruct *next = walk->Next;
    // Both times must be set and old. With an expiry of 3600, a last attempt 4000 s ago and a
    // connection made 3500 s ago keep the entry, and one that never connected is kept as well.
    bool idle = walk->State != kIPStateConnected && walk->LastAttempt != 0 &&
                now - walk->LastAttempt > list->Expiry && walk->ConnectedSince != 0 &&
                now - walk->ConnectedSince > list->Expiry;
    if (!idle) {
      // Moves only past entries that stay, so it is the right one to relink when the next entry is
      // dropped.
      previous = walk;
      walk = next;
      continue;
    }
    // The printable part and its blank take at most 21 bytes, which leaves 59 for the hexadecimal
    // digits.
    char idText[80];
    IPList_PeerIdText(walk->PeerId, idText, sizeof(idText));
    Alert_Post(kAlertInformation, kAlertLevelNormal, "Expire (%d/%d) [%d.%d.%d.%d:%d (%d)] (H:%d U:%d S:%.2X) [%s]",
               static_cast<int>(now - walk->LastAttempt), static_cast<int>(now - walk->ConnectedSince),
               walk->Address[0], walk->Address[1], walk->Address[2], walk->Address[3], walk->Port, walk->Port,
               walk->Reports, walk->Attempts, walk->State, idText);
    // Unlinked before it is freed, so the list never points at a returned entry.
    if (previous == nullptr) {
      list->Head = next;
    } else {
      previous->Next = next;
    }
    list->Count--;
    Pool_Free(list->Pool, &walk, sizeof(IPListMemberStruct), CORE_SITE);
    walk = next;
  }
  IPList_Unlock(list);
  return 1;
}

int IPList_Clear(IPListStruct *list) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  IPList_Lock(list);
  // Only the entries go; the limits, the intervals and the port rule stay as set.
  IPList_FreeAll(list);
  IPList_Unlock(list);
  return 1;
}

int IPList_SetPortDistinct(IPListStruct *list, int value) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  // Affects later matches only; entries already in the list are neither merged nor split.
  list->PortDistinct = value;
  return 1;
}

int IPList_SetRetryInterval(IPListStruct *list, int seconds) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  // Read at each pick, so it also applies to entries already waiting.
  list->RetryInterval = seconds;
  return 1;
}

int IPList_SetMaxAttempts(IPListStruct *list, int count) {
  CORE_CHECK_HANDLE(list, kIPListTag);
  list->MaxAttempts = count;
  return 1;
}
