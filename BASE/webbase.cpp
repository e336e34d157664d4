// Web-source set: turns the content's web-source list into connections (webpeer.cpp), ticks them
// on the engine thread, sums their totals and rates, and keeps the redirects learnt per file.
// Switching the set on or off only stores the wanted state: the engine thread applies it at its
// next pass, so a connection's state never changes under a tick in progress. Members are walked
// with in-use counts, and a released member is freed only once nobody holds it.
#include "BASE/webbase.h"

#include <cstring>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/picker.h"
#include "BASE/trnsport.h"
#include "BASE/urllist.h"
#include "BASE/webpeer.h"
#include "net/webget.h"

// WebBase_IsValid compares the address of this array, not its text, so another string with the
// same letters does not pass as a web-source set.
static const char kWebBaseTag[] = "webbase.c";
// Availability counters are single bytes; this ceiling keeps the sums formed in
// WebBase_AddAvailability below the 255 at which a byte would wrap.
constexpr int kWebBaseMaxAvailability = 250;
constexpr int kWebBaseStatusLetters = 300;
constexpr int kWebBaseShortNameSize = 10;

static void WebBase_Lock(WebBaseStruct *set) { Mutex_Lock(set->Mutex, -1, CORE_SITE); }
static void WebBase_Unlock(WebBaseStruct *set) { Mutex_Unlock(set->Mutex, CORE_SITE); }

// A new set is not yet bound to a download. WebBase_SetParent has to follow before sources are
// created, because WebBase_CreatePeer checks for the base and the source scan reads the content
// taken there. The reserve limit starts at 1, the lowest value its setter accepts.
int WebBase_Open(WebBaseStruct **set) {
  CORE_CHECK_POINTER(set);
  WebBaseStruct *created = MEMORY_NEW(WebBaseStruct);
  created->ClassCheck = kWebBaseTag;
  Mutex_Create(&created->Mutex);
  created->ChunkSelection = kPieceScarcity;
  created->ReserveMaxPieces = 1;
  created->Stagger = 0;
  Linked_Init(WebBaseRedirectStruct, &created->Redirects);
  *set = created;
  return 1;
}

int WebBase_IsValid(const void *pointer) {
  return pointer != nullptr && static_cast<const WebBaseStruct *>(pointer)->ClassCheck == kWebBaseTag;
}

// Binding takes the manager and content handles at once, while the picker and peer set are fetched
// by their getters on first use. It must come before the first pass that switches the set on.
int WebBase_SetParent(WebBaseStruct *set, BaseStruct *base) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(base);
  if (set->Base != nullptr) CORE_FAIL("Parent handle already set\n");
  set->Base = base;
  Base_GetManager(base, &set->Manager);
  Base_GetContent(base, &set->Content);
  return 1;
}

int WebBase_GetPicker(WebBaseStruct *set, PieceStruct **picker) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(picker);
  // The handle is cached only once the base supplies one. Until then each call asks again, so an
  // early call that returns 0 does not settle the answer for later ones.
  if (set->Picker == nullptr && set->Base != nullptr) Base_GetPiece(set->Base, &set->Picker);
  *picker = set->Picker;
  return set->Picker != nullptr ? 1 : 0;
}

int WebBase_GetBitBase(WebBaseStruct *set, BitBaseStruct **peerSet) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(peerSet);
  if (set->BitBase == nullptr && set->Base != nullptr) Base_GetBitBase(set->Base, &set->BitBase);
  *peerSet = set->BitBase;
  return set->BitBase != nullptr ? 1 : 0;
}

// ---- settings -------------------------------------------------------------------------------

int WebBase_SetActive(WebBaseStruct *set, uint32_t on) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  // Values other than 1 count as off, so Active holds just 0 or 1 and the comparison below is
  // exact.
  uint32_t wanted = on == 1 ? 1 : 0;
  WebBase_Lock(set);
  // Asking for the state already wanted changes nothing, so a repeated switch-on neither restarts
  // connections nor clears totals.
  if (set->Active != wanted) {
    set->Active = wanted;
    // A counter shows what the state alone would hide. With Switches and AppliedSwitches both 1
    // and the set on, off and on again leaves Active at 1 but raises Switches to 3, so the next
    // pass still sees a change.
    set->Switches++;
    if (wanted) {
      // This restarts the sums carried over from released members. WebBase_GetTotals adds the
      // counts of the live connections on top of them.
      set->ReleasedRead = set->ReleasedWritten = set->ReleasedConfirmed = 0;
      set->ReleasedCorrupt = set->ReleasedDiscarded = 0;
    }
  }
  WebBase_Unlock(set);
  return 1;
}

int WebBase_IsActive(WebBaseStruct *set, uint32_t *on) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(on);
  WebBase_Lock(set);
  *on = set->Active;
  WebBase_Unlock(set);
  return 1;
}

int WebBase_SetChunkSelection(WebBaseStruct *set, uint32_t mode) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  WebBase_Lock(set);
  set->ChunkSelection = mode;
  WebBase_Unlock(set);
  // The name is looked up from the caller's mode rather than the stored field, so neither the
  // lookup nor the alert needs the lock.
  char name[kPieceTextSize];
  Piece_GetOrderModeName(nullptr, mode, name, sizeof(name));
  Alert_Post(kAlertInformation, kAlertLevelNormal, "WebBase chunk selection set to %s", static_cast<const char *>(name));
  return 1;
}

int WebBase_SetStagger(WebBaseStruct *set, uint32_t on) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  WebBase_Lock(set);
  set->Stagger = on;
  WebBase_Unlock(set);
  return 1;
}

int WebBase_GetStagger(WebBaseStruct *set, uint32_t *on) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(on);
  // Sequential order masks the stagger setting without erasing it: with Stagger at 1 this yields 0
  // in sequential mode, and 1 again once another mode is chosen.
  WebBase_Lock(set);
  *on = set->ChunkSelection == kPieceSequential ? 0 : set->Stagger;
  WebBase_Unlock(set);
  return 1;
}

int WebBase_SetReserveMaxPieces(WebBaseStruct *set, int32_t count) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  if (count < 1) {
    CORE_FAIL("Assertion failed (%s)\n%s", "WebBase->ReserveMaxPieces > 0",
              "MaxPieces must be greater than 0 in WebBase_SetReserveMaxPieces");
  }
  WebBase_Lock(set);
  set->ReserveMaxPieces = count;
  WebBase_Unlock(set);
  return 1;
}

int WebBase_GetReserveMaxPieces(WebBaseStruct *set, int32_t *count) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(count);
  WebBase_Lock(set);
  *count = set->ReserveMaxPieces;
  WebBase_Unlock(set);
  return 1;
}

// ---- members --------------------------------------------------------------------------------

// The first member from `from` on that is not released, its in-use count raised; under the lock.
static WebBaseMemberStruct *WebBase_TakeLive(WebBaseMemberStruct *from) {
  // Released members stay linked until WebBase_Purge unlinks them, so each walk has to step over
  // them here.
  for (WebBaseMemberStruct *member = from; member != nullptr; member = member->Next) {
    if (!member->Released) {
      member->InUse++;
      return member;
    }
  }
  return nullptr;
}

int WebBase_FirstPeer(WebBaseStruct *set, WebBaseMemberStruct **member) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(member);
  WebBase_Lock(set);
  *member = WebBase_TakeLive(set->FirstMember);
  WebBase_Unlock(set);
  return *member != nullptr ? 1 : 0;
}

int WebBase_NextPeer(WebBaseStruct *set, WebBaseMemberStruct *member, WebBaseMemberStruct **next) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(next);
  // Giving up the old member and taking the next happen under one lock. After the decrement the
  // old member may be released with a count of zero, and the purge could free it before its Next
  // is read if the lock were dropped in between. Callers may pass the same variable as member and
  // next, since member is read before next is written.
  WebBase_Lock(set);
  CORE_ASSERT(member->InUse > 0, "A member walked over must be held");
  member->InUse--;
  *next = WebBase_TakeLive(member->Next);
  WebBase_Unlock(set);
  return *next != nullptr ? 1 : 0;
}

int WebBase_ReleasePeerRef(WebBaseStruct *set, WebBaseMemberStruct *member) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(member);
  WebBase_Lock(set);
  CORE_ASSERT(member->InUse > 0, "A member given back must be held");
  member->InUse--;
  WebBase_Unlock(set);
  return 1;
}

int WebBase_GetPeer(WebBaseStruct *set, WebBaseMemberStruct *member, WebPeerStruct **connection) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(connection);
  *connection = member->Connection;
  return 1;
}

int WebBase_CreatePeer(WebBaseStruct *set, const char *url, const char *name, WebPeerStruct **connection) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(url);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(connection);
  // The connection needs the parent base below, so a set that was never bound cannot create
  // sources.
  CORE_CHECK_POINTER(set->Base);
  WebPeerStruct *created = nullptr;
  WebPeer_Open(&created);
  created->Set = set;
  WebPeer_SetParent(created, set->Base);
  WebPeer_SetLogEnabled(created, 1);
  WebPeer_SetUrl(created, url);
  WebPeer_SetName(created, name);
  WebPeer_SetState(created, kWebPeerStartup);
  // The connection is fully set up before it is linked, so a walk on another thread cannot meet it
  // half configured. Reading the piece order and linking share one lock hold, so no change of the
  // order can slip in between.
  WebBase_Lock(set);
  WebPeer_SetOrderMode(created, set->ChunkSelection);
  WebBaseMemberStruct *member = MEMORY_NEW(WebBaseMemberStruct);
  member->Connection = created;
  // Insertion at the head leaves the Next links of existing members alone. A walk already under
  // way therefore continues undisturbed and does not meet the new member.
  member->Next = set->FirstMember;
  if (set->FirstMember != nullptr) set->FirstMember->Previous = member;
  set->FirstMember = member;
  set->LiveMembers++;
  WebBase_Unlock(set);
  *connection = created;
  return 1;
}

// Adds a live member's totals to the released ones and marks it released; under the lock.
static void WebBase_ReleaseLocked(WebBaseStruct *set, WebBaseMemberStruct *member) {
  // Call this once per member and only while it is live, or its bytes would be added twice and
  // LiveMembers would drop twice. The zeros stand in when there is no connection to ask.
  int64_t read = 0, written = 0, confirmed = 0, corrupt = 0, discarded = 0;
  if (member->Connection != nullptr) WebPeer_GetTotals(member->Connection, &read, &written, &confirmed, &corrupt, &discarded);
  // Totals move over in the same lock hold that sets Released, so the overall sum does not jump.
  // With 200 bytes carried over and 500 read by this member, WebBase_GetTotals reports 700 before
  // and after the release.
  set->ReleasedRead += read;
  set->ReleasedWritten += written;
  set->ReleasedConfirmed += confirmed;
  set->ReleasedCorrupt += corrupt;
  set->ReleasedDiscarded += discarded;
  member->Released = 1;
  set->LiveMembers--;
}

// The member is only marked here; unlinking and closing are left to WebBase_Purge. A connection
// can thus be removed while a walk still holds its member, and the pointer stays usable until that
// hold ends.
int WebBase_RemovePeer(WebBaseStruct *set, WebPeerStruct *connection) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(connection);
  int found = 0;
  WebBase_Lock(set);
  for (WebBaseMemberStruct *member = set->FirstMember; member != nullptr; member = member->Next) {
    if (!member->Released && member->Connection == connection) {
      WebBase_ReleaseLocked(set, member);
      found = 1;
      break;
    }
  }
  WebBase_Unlock(set);
  return found;
}

int WebBase_GetInstanceCount(WebBaseStruct *set, int32_t *count) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(count);
  WebBase_Lock(set);
  *count = set->LiveMembers;
  WebBase_Unlock(set);
  return 1;
}

int WebBase_CountPeers(WebBaseStruct *set, uint64_t *first, uint64_t *second) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(first);
  CORE_CHECK_POINTER(second);
  WebBase_Lock(set);
  *first = 0;
  *second = static_cast<uint64_t>(set->LiveMembers);
  WebBase_Unlock(set);
  return 1;
}

int WebBase_GetTotals(WebBaseStruct *set, uint64_t *read, uint64_t *sent, uint64_t *confirmed, uint64_t *corrupt,
                      uint64_t *discarded) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(read);
  CORE_CHECK_POINTER(sent);
  CORE_CHECK_POINTER(confirmed);
  CORE_CHECK_POINTER(corrupt);
  CORE_CHECK_POINTER(discarded);
  WebBase_Lock(set);
  // The carried-over sums and the live members are read under one lock, so a member being released
  // meanwhile is counted on exactly one side.
  int64_t sums[5] = {set->ReleasedRead, set->ReleasedWritten, set->ReleasedConfirmed, set->ReleasedCorrupt,
                     set->ReleasedDiscarded};
  for (WebBaseMemberStruct *member = set->FirstMember; member != nullptr; member = member->Next) {
    if (member->Released || member->Connection == nullptr) continue;
    int64_t one[5] = {};
    WebPeer_GetTotals(member->Connection, &one[0], &one[1], &one[2], &one[3], &one[4]);
    for (int i = 0; i < 5; i++) sums[i] += one[i];
  }
  WebBase_Unlock(set);
  *read = static_cast<uint64_t>(sums[0]);
  *sent = static_cast<uint64_t>(sums[1]);
  *confirmed = static_cast<uint64_t>(sums[2]);
  *corrupt = static_cast<uint64_t>(sums[3]);
  *discarded = static_cast<uint64_t>(sums[4]);
  return 1;
}

// The rates are atomics stored by WebBase_UpdateRates, so no lock is taken. Each value is whole,
// but the three may stem from different passes.
int WebBase_GetReadRates(WebBaseStruct *set, double *current, double *average, double *peak) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(current);
  CORE_CHECK_POINTER(average);
  CORE_CHECK_POINTER(peak);
  *current = set->ReadCurrent.load(std::memory_order_relaxed);
  *average = set->ReadAverage.load(std::memory_order_relaxed);
  *peak = set->ReadPeak.load(std::memory_order_relaxed);
  return 1;
}

int WebBase_GetWriteRates(WebBaseStruct *set, double *current, double *average, double *peak) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(current);
  CORE_CHECK_POINTER(average);
  CORE_CHECK_POINTER(peak);
  *current = set->WriteCurrent.load(std::memory_order_relaxed);
  *average = set->WriteAverage.load(std::memory_order_relaxed);
  *peak = set->WritePeak.load(std::memory_order_relaxed);
  return 1;
}

int WebBase_WakeStarvedPeers(WebBaseStruct *set, WebPeerStruct *except) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  WebBaseMemberStruct *member = nullptr;
  for (int more = WebBase_FirstPeer(set, &member); more; more = WebBase_NextPeer(set, member, &member)) {
    WebPeerStruct *connection = member->Connection;
    // Only a flag is raised here; the state is left for the connection's own tick to change. A
    // null except leaves nobody out.
    if (connection != except && connection->State == kWebPeerFailure && connection->Starved) connection->Woken = 1;
  }
  return 1;
}

// ---- scan, start, stop ----------------------------------------------------------------------

static void WebBase_ScanSources(WebBaseStruct *set) {
  // The content's list and the members are reconciled in two steps: live members whose URL is no
  // longer listed are released, then listed URLs without a live member get a connection. With A
  // and B listed and members A and C, C is released, A is kept and B is created.
  UrlListStruct *list = nullptr;
  Content_GetReliableList(set->Content, &list);
  int count = 0;
  UrlList_GetCount(list, &count);
  Core_Print("Scanning reliable sources (%d)\n", count);
  WebBase_Lock(set);
  for (WebBaseMemberStruct *member = set->FirstMember; member != nullptr; member = member->Next) {
    if (member->Released || member->Connection == nullptr) continue;
    bool listed = false;
    UrlListMemberStruct *entry = nullptr;
    for (UrlList_First(list, &entry); entry != nullptr; UrlList_Next(list, entry, &entry)) {
      if (String_EqualNoCase(entry->Url, member->Connection->Url)) listed = true;
    }
    if (!listed) {
      Alert_Post(kAlertInformation, kAlertLevelNormal, "Removing reliable source [%s]",
                 static_cast<const char *>(member->Connection->Url));
      // Releasing leaves the member linked and allocated, so the loop can still follow its Next.
      WebBase_ReleaseLocked(set, member);
    }
  }
  WebBase_Unlock(set);
  UrlListMemberStruct *entry = nullptr;
  for (UrlList_First(list, &entry); entry != nullptr; UrlList_Next(list, entry, &entry)) {
    bool known = false;
    WebBase_Lock(set);
    for (WebBaseMemberStruct *member = set->FirstMember; member != nullptr; member = member->Next) {
      // Released members do not count as known, so a source that was dropped and listed again gets
      // a fresh connection even while the old one awaits the purge.
      if (!member->Released && member->Connection != nullptr && String_EqualNoCase(entry->Url, member->Connection->Url)) {
        known = true;
      }
    }
    // The lock is given up before a source is created, because WebBase_CreatePeer takes it itself.
    WebBase_Unlock(set);
    if (known) continue;
    Alert_Post(kAlertInformation, kAlertLevelNormal, "Adding reliable source [%s] [%s]",
               static_cast<const char *>(entry->Url), static_cast<const char *>(entry->Text));
    WebPeerStruct *created = nullptr;
    WebBase_CreatePeer(set, entry->Url, entry->Text, &created);
  }
}

// Each member is held by its in-use count while its state is set, so the set's lock is not held
// during the call into the connection.
static void WebBase_SetEveryState(WebBaseStruct *set, uint32_t state) {
  WebBaseMemberStruct *member = nullptr;
  for (int more = WebBase_FirstPeer(set, &member); more; more = WebBase_NextPeer(set, member, &member)) {
    WebPeer_SetState(member->Connection, state);
  }
}

static void WebBase_StartPeers(WebBaseStruct *set) { WebBase_SetEveryState(set, kWebPeerStartup); }
static void WebBase_StopPeers(WebBaseStruct *set) { WebBase_SetEveryState(set, kWebPeerShutdown); }

// ---- the tick -------------------------------------------------------------------------------

static double WebBase_NotNegative(double value) { return value > 0 ? value : 0.0; }

// Current and average rates are summed over the sources. The peak is the larger of the highest
// single connection's peak and the summed current rate: currents of 300 and 400 with peaks of 500
// and 450 give 700.
static void WebBase_UpdateRates(WebBaseStruct *set) {
  double readCurrent = 0, readAverage = 0, readPeak = 0, writeCurrent = 0, writeAverage = 0, writePeak = 0;
  WebBaseMemberStruct *member = nullptr;
  for (int more = WebBase_FirstPeer(set, &member); more; more = WebBase_NextPeer(set, member, &member)) {
    TransportStruct *transport = nullptr;
    WebPeer_GetTransport(member->Connection, &transport);
    double receive = 0, send = 0;
    Transport_GetCurrentRates(transport, &receive, &send);
    // A negative rate counts as zero, so one source cannot pull down the sum of the others.
    readCurrent += WebBase_NotNegative(receive);
    writeCurrent += WebBase_NotNegative(send);
    receive = send = 0;
    Transport_GetAverageRates(transport, &receive, &send);
    readAverage += WebBase_NotNegative(receive);
    writeAverage += WebBase_NotNegative(send);
    receive = send = 0;
    Transport_GetPeakRates(transport, &receive, &send);
    if (WebBase_NotNegative(receive) > readPeak) readPeak = receive;
    if (WebBase_NotNegative(send) > writePeak) writePeak = send;
  }
  if (readCurrent > readPeak) readPeak = readCurrent;
  if (writeCurrent > writePeak) writePeak = writeCurrent;
  set->ReadCurrent.store(readCurrent, std::memory_order_relaxed);
  set->ReadAverage.store(readAverage, std::memory_order_relaxed);
  // The stored peak is a high-water mark: it only rises, and a pass without sources leaves it as
  // it was while current and average fall to zero.
  if (readPeak > set->ReadPeak.load(std::memory_order_relaxed)) set->ReadPeak.store(readPeak, std::memory_order_relaxed);
  set->WriteCurrent.store(writeCurrent, std::memory_order_relaxed);
  set->WriteAverage.store(writeAverage, std::memory_order_relaxed);
  if (writePeak > set->WritePeak.load(std::memory_order_relaxed)) set->WritePeak.store(writePeak, std::memory_order_relaxed);
}

// Frees every released member nobody holds, with its connection.
static void WebBase_Purge(WebBaseStruct *set) {
  // Each turn takes out one member and then searches again from the head, because the list may
  // change while the lock is dropped for closing the connection.
  for (;;) {
    WebPeerStruct *doomed = nullptr;
    WebBase_Lock(set);
    for (WebBaseMemberStruct *member = set->FirstMember; member != nullptr; member = member->Next) {
      // Once a member is released, WebBase_TakeLive no longer hands it out, so its count can only
      // fall. A count of zero is therefore final and the member can go.
      if (!member->Released || member->InUse != 0) continue;
      if (member->Previous != nullptr) {
        member->Previous->Next = member->Next;
      } else {
        set->FirstMember = member->Next;
      }
      if (member->Next != nullptr) member->Next->Previous = member->Previous;
      // The connection is remembered before its member is deleted, as the closing after the unlock
      // still needs it.
      doomed = member->Connection;
      MEMORY_DELETE(member);
      break;
    }
    WebBase_Unlock(set);
    if (doomed == nullptr) return;
    // Closed outside the lock: leaving the ring and the HTTP client's teardown take their time.
    // Its pieces go back to the picker first, or they would stay reserved for good.
    WebPeer_ReturnSlices(doomed);
    WebPeer_Close(&doomed);
  }
}

// Connections waiting for their server's answer join the end-of-pass wait, so the engine thread
// wakes when the bytes arrive rather than after its idle sleep. Only the reading phases count: a
// socket the server closed between requests would wake the wait on every pass.
static void WebBase_AddTraffic(WebBaseStruct *set) {
  // Without a parent there is no manager whose wait the connections could join.
  if (set->Manager == nullptr) return;
  WebBaseMemberStruct *member = nullptr;
  for (int more = WebBase_FirstPeer(set, &member); more; more = WebBase_NextPeer(set, member, &member)) {
    WebPeerStruct *connection = member->Connection;
    uint32_t state = 0, phase = 0;
    WebPeer_GetState(connection, &state);
    WebGet_GetPhase(connection->Request, &phase);
    if (state != kWebPeerGood || (phase != kWebGetHeader && phase != kWebGetBody)) continue;
    Manager_AddTrafficTransport(set->Manager, connection->Transport, 0, 0);
  }
}

// The walk holds the member during its tick. If the connection is removed meanwhile, it is merely
// marked, and the walk can still step on from it.
static void WebBase_TickPeers(WebBaseStruct *set) {
  WebBaseMemberStruct *member = nullptr;
  for (int more = WebBase_FirstPeer(set, &member); more; more = WebBase_NextPeer(set, member, &member)) {
    WebPeer_Process(member->Connection);
  }
}

// A change leads to one of these courses: off to on scans and starts; on to off stops; on, off and
// on again stops, ticks once, then scans and starts; off, on and off again does neither.
int WebBase_Process(WebBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  // The wanted state and the switch count are copied together under the lock. A switch made later
  // in this pass raises Switches past the applied count and is picked up by the next pass.
  WebBase_Lock(set);
  uint32_t wanted = set->Active;
  uint32_t change = set->Switches != set->AppliedSwitches ? 1 : 0;
  uint32_t wasOn = set->Applied;
  set->Applied = wanted;
  set->AppliedSwitches = set->Switches;
  WebBase_Unlock(set);
  if (change) {
    // Switched off and on again since the last pass: the stop runs its course first, as if a
    // pass had come between, so the sources restart from a closed connection.
    if (wasOn) {
      WebBase_StopPeers(set);
      // This extra tick lets the connections act on Shutdown before WebBase_StartPeers overwrites
      // that state with Startup.
      if (wanted) WebBase_TickPeers(set);
    }
    if (wanted) {
      // Scanning comes before starting, so sources dropped from the list are already released and
      // are not started again.
      WebBase_ScanSources(set);
      WebBase_StartPeers(set);
    }
  }
  // The tick runs even when the set is off, since connections put into Shutdown need their ticks
  // to act on it.
  WebBase_TickPeers(set);
  WebBase_UpdateRates(set);
  // Members released during the ticks can be freed in the same pass, as the walks above have given
  // up their holds. Traffic is gathered last, from the phases the ticks left behind.
  WebBase_Purge(set);
  WebBase_AddTraffic(set);
  return 1;
}

// ---- availability ---------------------------------------------------------------------------

int WebBase_AddAvailability(WebBaseStruct *set, uint32_t reset, uint8_t *counters, int32_t pieceCount) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(counters);
  if (pieceCount <= 0) return 1;
  if (reset == 1) memset(counters, 0, static_cast<size_t>(pieceCount));
  WebBase_Lock(set);
  // The count is copied once, so every piece is raised by the same number even if a source comes
  // or goes during the loop.
  int32_t live = set->LiveMembers;
  WebBase_Unlock(set);
  bool capped = false;
  for (int32_t index = 0; index < pieceCount; index++) {
    // Counters already at the ceiling are left alone and do not by themselves trigger the halving.
    if (counters[index] >= kWebBaseMaxAvailability) continue;
    // The sum is formed in 32 bits so it can pass the ceiling without wrapping: 249 plus 3 sources
    // gives 252, which is stored as 250 and marks the array as capped.
    int32_t raised = counters[index] + live;
    if (raised > kWebBaseMaxAvailability) {
      raised = kWebBaseMaxAvailability;
      capped = true;
    }
    counters[index] = static_cast<uint8_t>(raised);
  }
  BitBaseStruct *peers = nullptr;
  // Halving waits until the loop is done because it covers the whole array, keeping the pieces
  // comparable with each other. Without a peer set the capped values stay.
  if (capped && WebBase_GetBitBase(set, &peers)) BitBase_HalveAvailability(peers, counters, pieceCount);
  return 1;
}

// ---- redirects ------------------------------------------------------------------------------

static uint32_t WebBase_RedirectKey(const char *fileName) {
  // Records keep this checksum and not the file name, so storing and looking up must both go
  // through this function.
  uint32_t key = 0;
  String_Crc32(fileName, 0, &key);
  return key;
}

int WebBase_AddRedirect(WebBaseStruct *set, const char *fileName, const char *url) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(fileName);
  CORE_CHECK_POINTER(url);
  uint32_t key = WebBase_RedirectKey(fileName);
  WebBase_Lock(set);
  WebBaseRedirectStruct *record = Linked_First(WebBaseRedirectStruct, &set->Redirects);
  // The list is kept in ascending key order, and the loop stops at the first key not below the new
  // one. With keys 10 and 30, adding 20 inserts before 30, adding 30 overwrites that record's URL,
  // and adding 40 runs off the end and goes to the tail.
  for (; record != nullptr && record->Key < key; record = record->Next) {
  }
  if (record != nullptr && record->Key == key) {
    String_CopyN(record->Url, url, kWebBaseUrlSize);
  } else {
    WebBaseRedirectStruct *created = MEMORY_NEW(WebBaseRedirectStruct);
    created->Key = key;
    String_CopyN(created->Url, url, kWebBaseUrlSize);
    if (record != nullptr) {
      Linked_InsertBefore(WebBaseRedirectStruct, &set->Redirects, record, created);
    } else {
      Linked_AddTail(WebBaseRedirectStruct, &set->Redirects, created);
    }
  }
  WebBase_Unlock(set);
  return 1;
}

int WebBase_GetRedirect(WebBaseStruct *set, const char *fileName, char *buffer, int size) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(fileName);
  CORE_CHECK_POINTER(buffer);
  // With no room for even a terminator, the buffer is left untouched.
  if (size <= 0) return 0;
  buffer[0] = 0;
  uint32_t key = WebBase_RedirectKey(fileName);
  WebBase_Lock(set);
  for (WebBaseRedirectStruct *record = Linked_First(WebBaseRedirectStruct, &set->Redirects); record != nullptr;
       record = record->Next) {
    if (record->Key == key) {
      // The URL is copied out under the lock, because WebBase_AddRedirect may overwrite a record's
      // text in place.
      String_CopyN(buffer, record->Url, size);
      break;
    }
  }
  WebBase_Unlock(set);
  // The result is judged by the text and not by the match, so a record holding an empty URL reads
  // the same as no record.
  return buffer[0] != 0 ? 1 : 0;
}

// ---- status and end -------------------------------------------------------------------------

static char WebBase_StateLetter(uint32_t state) {
  // Similar names get distinct letters: Contact is C and Close is D, Startup is S and Shutdown is
  // X.
  switch (state) {
    case kWebPeerInactive: return 'I';
    case kWebPeerStartup: return 'S';
    case kWebPeerContact: return 'C';
    case kWebPeerGood: return 'G';
    case kWebPeerShutdown: return 'X';
    case kWebPeerFailure: return 'F';
    case kWebPeerClose: return 'D';
    default: return '?';
  }
}

int WebBase_PrintStatus(WebBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  char letters[kWebBaseStatusLetters + 8];
  int used = 0;
  int32_t live = 0;
  letters[0] = 0;
  WebBaseMemberStruct *member = nullptr;
  for (int more = WebBase_FirstPeer(set, &member); more; more = WebBase_NextPeer(set, member, &member)) {
    live++;
    // Letters and the spaces between them both count. After 151 letters used is 301, so the next
    // member ends the line with dots; these and their terminator fill indexes 301 to 304, within
    // the eight spare bytes.
    if (used >= kWebBaseStatusLetters) {
      memcpy(letters + used, "...", 4);
      // Leaving the walk early skips the step that would lower this member's count. Without giving
      // it back here, the purge could never free the member.
      WebBase_ReleasePeerRef(set, member);
      break;
    }
    if (used > 0) letters[used++] = ' ';
    uint32_t state = 0;
    WebPeer_GetState(member->Connection, &state);
    letters[used++] = WebBase_StateLetter(state);
    letters[used] = 0;
  }
  if (live == 0) return 1;
  // The walk may have stopped at the cut, so the full number of sources is fetched for the printed
  // line.
  WebBase_GetInstanceCount(set, &live);
  char name[kWebBaseShortNameSize];
  Content_GetSourceFilename(set->Content, name, sizeof(name));
  double current = 0, average = 0, peak = 0;
  WebBase_GetReadRates(set, &current, &average, &peak);
  // The rates are divided by 1024 and cut to whole numbers, average before current: a rate of 2560
  // prints as 2.
  Core_Print("%10s:         Web = D:%4d/%4d      [%3d    :%s]\n", static_cast<const char *>(name),
             static_cast<int32_t>(average / 1024), static_cast<int32_t>(current / 1024), live,
             static_cast<const char *>(letters));
  return 1;
}

// No other thread may use the set from here on, since its mutex and memory go at the end.
int WebBase_Close(WebBaseStruct **set) {
  CORE_CHECK_POINTER(set);
  WebBaseStruct *doomed = *set;
  CORE_CHECK_HANDLE(doomed, kWebBaseTag);
  WebBase_SetActive(doomed, 0);
  // The stop is applied directly, as no further WebBase_Process pass will come to act on the
  // switch.
  WebBase_StopPeers(doomed);
  doomed->Applied = 0;
  while (WebBaseRedirectStruct *record = Linked_First(WebBaseRedirectStruct, &doomed->Redirects)) {
    Linked_Remove(WebBaseRedirectStruct, &doomed->Redirects, record);
    MEMORY_DELETE(record);
  }
  WebBase_Lock(doomed);
  for (WebBaseMemberStruct *member = doomed->FirstMember; member != nullptr; member = member->Next) {
    // A member still held here belongs to a walk that has not ended or did not give it back. It is
    // reported, and the close goes on.
    if (member->InUse != 0) {
      char who[kWebBaseUrlSize + 16];
      if (member->Connection != nullptr) {
        String_Format(who, sizeof(who), "Peer [%s]", static_cast<const char *>(member->Connection->Url));
      } else {
        String_Format(who, sizeof(who), "Null peer [%.8X]",
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(member->Connection)));
      }
      Alert_Post(kAlertWarning, kAlertLevelNormal, "WebBase member instance still in use (%d:%s)",
                 static_cast<int32_t>(member->InUse), static_cast<const char *>(who));
    }
    // Members released earlier have already handed over their totals and are only waiting for the
    // purge.
    if (!member->Released) WebBase_ReleaseLocked(doomed, member);
  }
  WebBase_Unlock(doomed);
  // The purge frees only released members and takes the lock itself, so it has to follow the loop
  // and the unlock, and precede the destruction of the mutex.
  WebBase_Purge(doomed);
  // Members still held stay allocated with their connections: their holders may touch them.
  Mutex_Destroy(&doomed->Mutex);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *set = nullptr;
  return 1;
}
