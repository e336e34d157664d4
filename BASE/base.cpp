// Download object: creates and binds a torrent's children in a fixed order, switches them on
// and off together under its lock, and on every engine pass ticks its peers and web sources
// and reports completion once. The lock is taken before any child's lock; it guards only the
// switch and the two enable flags, so nothing here holds it while a child calls back.
#include "BASE/base.h"

#include <cstring>

#include "BASE/alert.h"
#include "BASE/assoclst.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/dht.h"
#include "BASE/filelist.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/picker.h"
#include "BASE/tracker.h"
#include "BASE/trafshap.h"
#include "BASE/webbase.h"
#include "runtime/bitfield.h"
#include "runtime/random.h"

// A download is opened, bound once to its manager with Base_SetParent, then driven from two sides:
// Base_SetActive switches it, and Base_Process does the work of each pass. The two meet in a few
// fields. Switching off raises CloseFilesPending, which the next pass or Base_Close consumes, and
// switching on zeroes CompleteTime, which lets a pass report completion for the new session.
// Settings, callbacks and status text have locks of their own, apart from the one that guards the
// switch.
static const char kBaseTag[] = "base.c";
constexpr uint32_t kBaseDefaultOrder = kPieceScarcity;
constexpr uint32_t kDurationFlags = 0xBFC;
constexpr int kDurationSize = 40;
constexpr int kBaseShortNameSize = 10;  // the first 9 characters of the source file name

static void Base_CloseFiles(BaseStruct *base);
// SettingsLock covers the two callback pairs, the rule names and the creation of the download's
// own shaper. It is released before a callback runs or a class is bound, so that code may come
// back into functions here that take it.
static void Base_LockSettings(BaseStruct *base) { Mutex_Lock(base->SettingsLock, -1, CORE_SITE); }
static void Base_UnlockSettings(BaseStruct *base) { Mutex_Unlock(base->SettingsLock, CORE_SITE); }

// ---- life cycle -----------------------------------------------------------------------------

int Base_Open(BaseStruct **base) {
  // Builds the download with its children but does not connect them: they learn of each other and
  // of the manager in Base_SetParent. The enable flags start at 1, so the first switch-on starts
  // both peers and web sources unless a setter has changed them. The caller's handle is written
  // last, when every child exists.
  CORE_CHECK_POINTER(base);
  BaseStruct *created = MEMORY_NEW(BaseStruct);
  created->ClassCheck = kBaseTag;
  created->ChunkSelection = kBaseDefaultOrder;
  created->PeersEnabled = 1;
  created->ReliableEnabled = 1;
  created->AcceleratorEnabled = 1;
  created->ContactTrackerAtCompletion = 1;
  Mutex_Create(&created->Lock);
  Mutex_Create(&created->StatusLock);
  Mutex_Create(&created->SettingsLock);
  Event_Create(&created->AbortEvent);
  String_CopyN(created->Status, "Initialized", kBaseTextSize);
  IPList_Create(&created->IPList);
  AssocList_Open(&created->RuleNames);
  BitBase_Open(&created->BitBase);
  WebBase_Open(&created->WebBase);
  Piece_Open(&created->Piece);
  Piece_SetLogEnabled(created->Piece, 1);
  Random_Create(&created->Random);
  // The step through 64 bits keeps the low 32 bits of the millisecond count; converting a double
  // that is too large straight to 32 bits is undefined. A clock reading of 1700000000.0 seconds
  // gives 1700000000000 milliseconds and so the seed 3487918080.
  Random_Seed(created->Random, static_cast<uint32_t>(static_cast<uint64_t>(Time_GetSeconds() * 1000.0)));
  Tracker_Open(&created->Tracker);
  Tracker_SetLogEnabled(created->Tracker, 1);
  Content_Open(&created->Content);
  Content_SetVerbose(created->Content, 1);
  *base = created;
  return 1;
}

int Base_Close(BaseStruct **base) {
  CORE_CHECK_POINTER(base);
  BaseStruct *doomed = *base;
  CORE_CHECK_HANDLE(doomed, kBaseTag);
  // Switching off comes first because it logs statistics and stops the children, which needs all
  // of them alive, and it may ask the manager for its DHT, so a bound manager must still exist
  // here.
  Base_SetActive(doomed, 0);
  // No further pass will come, so a pending file closing is done now, whether the line above
  // raised it or an earlier switch-off did. It has to happen before Content_Close, since the file
  // list is reached through the content.
  if (doomed->CloseFilesPending.exchange(0)) Base_CloseFiles(doomed);
  Tracker_Close(&doomed->Tracker);
  WebBase_Close(&doomed->WebBase);
  BitBase_Close(&doomed->BitBase);
  IPList_Destroy(&doomed->IPList);
  // Peers and web sources are closed by now. The exchange empties the field before the shaper is
  // closed, so a later read finds null and not a closed shaper. Only the download's own shaper is
  // closed; one borrowed from the manager is not touched.
  TrafficShapeStruct *shaper = doomed->TrafficShape.exchange(nullptr);
  if (shaper != nullptr) TrafficShape_Close(&shaper);
  AssocList_Close(&doomed->RuleNames);
  // The picker draws from the download's generator, so the generator outlives it.
  Piece_Close(&doomed->Piece);
  Random_Destroy(&doomed->Random);
  Content_Close(&doomed->Content);
  Event_Destroy(&doomed->AbortEvent);
  Mutex_Destroy(&doomed->SettingsLock);
  Mutex_Destroy(&doomed->StatusLock);
  Mutex_Destroy(&doomed->Lock);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *base = nullptr;
  return 1;
}

int Base_IsValid(const void *pointer) {
  // Compares the address of the tag, not its text, so only an object marked by Base_Open passes.
  // Base_Close clears the mark.
  return pointer != nullptr && static_cast<const BaseStruct *>(pointer)->ClassCheck == kBaseTag;
}

int Base_SetParent(BaseStruct *base, ManagerStruct *manager) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(manager);
  // Binding happens once: a second call is refused even with the same manager.
  if (base->Manager != nullptr) {
    CORE_FAIL("Parent handle already set\n");
  }
  // The parent is stored before the children are bound, so a child that asks for the manager
  // through the download finds it.
  base->Manager = manager;
  Content_SetParent(base->Content, base);
  Piece_SetParent(base->Piece, base);
  // The picker and the peer set work together on the engine thread and share the generator.
  Piece_SetRandom(base->Piece, base->Random);
  BitBase_SetPicker(base->BitBase, base->Piece);
  BitBase_SetParent(base->BitBase, base);
  WebBase_SetParent(base->WebBase, base);
  Tracker_SetParent(base->Tracker, base);
  uint8_t peerId[kManagerPeerIdSize];
  if (Manager_GetPeerId(manager, peerId, sizeof(peerId))) BitBase_SetLocalPeerId(base->BitBase, peerId);
  // Starts at 1, so the fast extension is offered unless the manager writes another value.
  uint32_t fast = 1;
  Manager_GetFastExtension(manager, &fast);
  BitBase_SetFastOffered(base->BitBase, fast);
  return 1;
}

// ---- settings -------------------------------------------------------------------------------

int Base_SetVerbose(BaseStruct *base, int on) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  // Controls only whether log lines are also posted to the alert sink; the status text is kept
  // either way.
  base->Verbose = on ? 1 : 0;
  return 1;
}

int Base_SetChunkSelection(BaseStruct *base, uint32_t mode) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  // The requested mode is kept as given, so Base_GetChunkSelection returns kPieceScissor even
  // though the peers and web sources each receive a different mode for it.
  base->ChunkSelection = mode;
  char name[kPieceTextSize];
  Piece_GetOrderModeName(base->Piece, mode, name, sizeof(name));
  Alert_Post(kAlertInformation, kAlertLevelNormal, "Base chunk selection set to %s", static_cast<const char *>(name));
  if (mode == kPieceScissor) {
    // Scissor exists only here: peers fetch from the end, web sources from the start in ranges.
    Piece_SetPriorityEnabled(base->Piece, 0);
    BitBase_SetChunkSelection(base->BitBase, kPieceBackward);
    WebBase_SetChunkSelection(base->WebBase, kPieceSequentialRanged);
  } else {
    BitBase_SetChunkSelection(base->BitBase, mode);
    WebBase_SetChunkSelection(base->WebBase, mode);
  }
  return 1;
}

int Base_GetChunkSelection(BaseStruct *base, uint32_t *mode) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(mode);
  *mode = base->ChunkSelection;
  return 1;
}

int Base_SetSequentialStart(BaseStruct *base, int32_t piece) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  return Piece_SetSequentialStart(base->Piece, piece);
}

// A limit beyond what 32 bits count is no limit the peers could reach anyway.
static uint32_t Base_LimitWord(double bytesPerSecond) {
  // Written as a negated comparison so that NaN gives 0 too, along with zero and negative limits.
  if (!(bytesPerSecond > 0.0)) return 0;
  // The range is tested before the cast because converting a double beyond 32 bits is undefined. A
  // limit of 1500.7 becomes 1500, and 5000000000.0 becomes 0xFFFFFFFF.
  if (bytesPerSecond >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(bytesPerSecond);
}

int Base_SetRateLimit(BaseStruct *base, uint32_t on, double receive, double send) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  // Switching the limit off discards both numbers, so switching it on again needs them passed
  // anew.
  if (on == 0) receive = send = 0.0;
  base->RateLimitOn = on;
  base->ReceiveLimit = receive;
  base->SendLimit = send;
  // The fields above keep the full doubles; only the peer set receives the whole-number form, and
  // the web sources are not told here.
  BitBase_SetRateLimits(base->BitBase, Base_LimitWord(receive), Base_LimitWord(send));
  return 1;
}

int Base_SetPeerEnabled(BaseStruct *base, uint32_t on) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_VERIFY(Mutex_Lock(base->Lock, -1, CORE_SITE), "Base lock failed\n");
  // While the download is inactive only the flag changes, and the next switch-on passes it to the
  // peer set. While it is active the peers follow at once. The lock keeps a concurrent
  // Base_SetActive from starting them with the old value.
  if (base->PeersEnabled != on) {
    base->PeersEnabled = on;
    if (base->Active) BitBase_SetActive(base->BitBase, on);
  }
  Mutex_Unlock(base->Lock, CORE_SITE);
  return 1;
}

int Base_SetReliableEnabled(BaseStruct *base, uint32_t on) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_VERIFY(Mutex_Lock(base->Lock, -1, CORE_SITE), "Base lock failed\n");
  // The same rule as for peers: recorded when inactive, applied at once when active.
  if (base->ReliableEnabled != on) {
    base->ReliableEnabled = on;
    if (base->Active) WebBase_SetActive(base->WebBase, on);
  }
  Mutex_Unlock(base->Lock, CORE_SITE);
  return 1;
}

int Base_SetCompleteCallback(BaseStruct *base, echandle context, BaseCompleteCallback callback) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  // Function and context change together under the lock, so Base_ReportCompletion cannot pick up a
  // new callback with the old context. Removing the callback also drops its context.
  Base_LockSettings(base);
  base->CompleteCallback = callback;
  base->CompleteContext = callback != nullptr ? context : 0;
  Base_UnlockSettings(base);
  return 1;
}

int Base_CreateTrafficShape(BaseStruct *base) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  Base_LockSettings(base);
  // The test under the lock makes repeated or simultaneous calls create one shaper. The field is
  // atomic because Base_Shaper and Base_Process read it without this lock. Once set, it takes
  // precedence over the manager's shaper in Base_Shaper.
  if (base->TrafficShape.load() == nullptr) {
    TrafficShapeStruct *shaper = nullptr;
    TrafficShape_Open(&shaper);
    base->TrafficShape = shaper;
  }
  Base_UnlockSettings(base);
  return 1;
}

int Base_SetRuleName(BaseStruct *base, int kind, const char *id, const char *className) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(className);
  // Kind 1 names the class for peer traffic and ignores the id; kind 2 names the class for one web
  // source and needs its id. Other kinds change nothing and return 0.
  if (kind != 1 && kind != 2) return 0;
  Base_LockSettings(base);
  if (kind == 1) {
    String_CopyN(base->DefaultRuleName, className, kBaseRuleNameSize);
  } else {
    CORE_CHECK_POINTER(id);
    AssocList_Set(base->RuleNames, id, className);
  }
  Base_UnlockSettings(base);
  return 1;
}

int Base_SetAcceleratorEnabled(BaseStruct *base, int on) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  base->AcceleratorEnabled = on ? 1 : 0;
  return 1;
}

int Base_IsAcceleratorEnabled(BaseStruct *base, uint32_t *flag) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(flag);
  *flag = base->AcceleratorEnabled;
  return 1;
}

int Base_SetFileCompleteCallback(BaseStruct *base, echandle context, BaseFileCompleteCallback callback) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  Base_LockSettings(base);
  base->FileCompleteCallback = callback;
  base->FileCompleteContext = context;
  Base_UnlockSettings(base);
  return 1;
}

int Base_NotifyFileComplete(BaseStruct *base, const char *name) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(name);
  // The pair is copied out under the lock and called after it is released, so the callback may
  // itself replace the callback without blocking on SettingsLock.
  Base_LockSettings(base);
  BaseFileCompleteCallback callback = base->FileCompleteCallback;
  echandle context = base->FileCompleteContext;
  Base_UnlockSettings(base);
  if (callback != nullptr) callback(base, context, name);
  return 1;
}

// ---- activity -------------------------------------------------------------------------------

static void Base_StartSearch(BaseStruct *base, DHTStruct *dht) {
  // Without a DHT the download simply runs without a search, relying on its other sources.
  if (dht == nullptr) return;
  uint8_t hash[kContentHashSize] = {};
  Content_GetInfoHash(base->Content, hash, sizeof(hash));
  DHTSearchStruct *search = nullptr;
  if (!DHT_CreateSearch(dht, &search)) return;
  // The search gets its hash and its download before it starts, so its first results already have
  // somewhere to go.
  DHT_SetSearchInfoHash(dht, search, hash);
  DHT_SetSearchBase(dht, search, base);
  DHT_StartSearch(dht, search);
  DHT_ReleaseSearch(dht, search);
  // The handle is kept after the release because switching off hands it to DHT_CloseSearch.
  base->Search = search;
}

// The file list has no lock of its own; the content's file lock serialises the passes that
// complete files (engine thread and checking worker) with what is done here.
static void Base_CloseFiles(BaseStruct *base) {
  // Reached from Base_Process and Base_Close, not from inside Base_SetActive, so the files lock is
  // taken here without the download's lock being held. A content with no file list yet has nothing
  // to close.
  FileListStruct *files = nullptr;
  Content_GetFileList(base->Content, &files);
  if (files == nullptr) return;
  Mutex_Lock(base->Content->FilesLock, -1, CORE_SITE);
  FileList_SetLocked(files, 0);
  FileList_CacheCloseAll(files);
  FileList_CacheFinishAll(files);
  Mutex_Unlock(base->Content->FilesLock, CORE_SITE);
}

int Base_SetActive(BaseStruct *base, uint32_t on) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  // Reduced to 0 or 1 so that the comparison with Active works: a call with 5 on an active
  // download counts as no change.
  on = on ? 1 : 0;
  CORE_VERIFY(Mutex_Lock(base->Lock, -1, CORE_SITE), "Base lock failed\n");
  // Raised before the test for a change, so switching off a download that is already inactive
  // still signals the abort event.
  if (on == 0) Event_Set(base->AbortEvent, 1);
  if (base->Active == on) {
    Mutex_Unlock(base->Lock, CORE_SITE);
    return 1;
  }
  DHTStruct *dht = nullptr;
  if (base->Manager != nullptr) Manager_GetDHT(base->Manager, &dht);
  // Set before the children are switched, so one that calls Base_IsActive while starting or
  // stopping sees the new state.
  base->Active = on;
  if (on) {
    // The event still stands from the last switch-off and must be lowered before the search, web
    // sources and peers start, or work that watches it would give up at once.
    Event_Set(base->AbortEvent, 0);
    // Switched on again after its disk failed (room made, say): the disk is tried once more.
    Content_ClearWriteFault(base->Content);
    // Each switch-on begins a new session: durations count from here, and the zero CompleteTime
    // lets Base_Process report completion again, even for a download that was already complete.
    base->StartTime = Time_GetSeconds();
    base->CompleteTime = 0.0;
    base->StopTime = 0.0;
    Base_StartSearch(base, dht);
    WebBase_SetActive(base->WebBase, base->ReliableEnabled);
    BitBase_SetActive(base->BitBase, base->PeersEnabled);
  } else {
    // The search is closed only while a DHT is there to close it; the handle is dropped in either
    // case, so the next session starts with a fresh one.
    if (dht != nullptr && base->Search != nullptr) DHT_CloseSearch(dht, &base->Search);
    base->Search = nullptr;
    base->StopTime = Time_GetSeconds();
    // Printed while peers and web sources are still switched on, so the rates describe the session
    // and not its shutdown.
    Base_PrintStats(base);
    // Closing files is left to the next pass or to Base_Close, because it takes the content's
    // files lock and this function still holds the download's.
    base->CloseFilesPending = 1;
    WebBase_SetActive(base->WebBase, 0);
    BitBase_SetActive(base->BitBase, 0);
  }
  Tracker_SetActive(base->Tracker, on);
  Mutex_Unlock(base->Lock, CORE_SITE);
  return 1;
}

// The flag is an atomic written only under the lock; reading it needs no lock, so children may
// ask while they hold their own (the download's lock is always taken before theirs).
int Base_IsActive(BaseStruct *base, uint32_t *on) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(on);
  *on = base->Active;
  return 1;
}

static TrafficShapeStruct *Base_Shaper(BaseStruct *base) {
  // The download's own shaper wins over the manager's shared one. The result may be null when
  // neither exists, and the caller must not close it.
  TrafficShapeStruct *shaper = base->TrafficShape.load();
  if (shaper == nullptr && base->Manager != nullptr) Manager_GetTrafficShaper(base->Manager, &shaper);
  return shaper;
}

static double Base_Percent(int64_t part, uint64_t whole) {
  // A whole of 0 gives 0.0 in place of a division by zero. 512 of 2048 gives 25.0.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

// "TrafficShape efficiency - bitpeer(...)" with one " webpeer (ID ...)" per web-source class.
static void Base_LogShaperLine(BaseStruct *base, uint64_t bytesRead) {
  TrafficShapeStruct *shaper = Base_Shaper(base);
  int64_t first = 0;
  int64_t second = 0;
  int binding = 0;
  // The result needs no test: Base_GetRuleBinding writes 0 to the binding before anything can
  // fail. Without a shaper both totals stay 0 and the line is still logged.
  Base_GetRuleBinding(base, 1, kTrafficIncoming, nullptr, &binding);
  if (shaper != nullptr) TrafficShape_GetBindingTotals(shaper, binding, &first, &second);
  char text[kBaseTextSize];
  String_Format(text, sizeof(text), "TrafficShape efficiency - bitpeer(%I64d/%I64d %.2f)", first, second,
                Base_Percent(first, bytesRead));
  // The ids are copied out first because Base_GetRuleBinding takes SettingsLock itself, so it
  // cannot be called while the list is being walked under that lock. At most 32 web sources are
  // listed.
  char ids[32][kAssocListTextSize];
  int count = 0;
  Base_LockSettings(base);
  AssocListMemberStruct *entry = nullptr;
  for (int more = AssocList_First(base->RuleNames, &entry); more && count < 32;
       more = AssocList_Next(base->RuleNames, entry, &entry)) {
    char value[kAssocListTextSize];
    AssocList_GetEntry(base->RuleNames, entry, ids[count], kAssocListTextSize, value, sizeof(value));
    count++;
  }
  Base_UnlockSettings(base);
  for (int at = 0; at < count; at++) {
    first = second = 0;
    Base_GetRuleBinding(base, 2, kTrafficIncoming, ids[at], &binding);
    if (shaper != nullptr) TrafficShape_GetBindingTotals(shaper, binding, &first, &second);
    // Each round formats into a second buffer, since the text built so far is one of the inputs
    // and must not be overwritten while it is read. What exceeds the buffer is cut.
    char longer[kBaseTextSize];
    String_Format(longer, sizeof(longer), "%s webpeer (ID %s %I64d/%I64d %.2f)", static_cast<const char *>(text),
                  static_cast<const char *>(ids[at]), first, second, Base_Percent(first, bytesRead));
    String_CopyN(text, longer, sizeof(text));
  }
  String_AppendN(text, "\n", sizeof(text));
  Base_Log(base, "%s", static_cast<const char *>(text));
}

static void Base_ReportCompletion(BaseStruct *base, double now) {
  // Set before anything else because this is the mark that stops later passes from reporting
  // again. The callback further down therefore sees the download as complete.
  base->CompleteTime = now;
  FileListStruct *files = nullptr;
  Content_GetFileList(base->Content, &files);
  double efficiency = 0.0;
  uint64_t usage = 0;
  if (files != nullptr) FileList_SumCacheTotals(files, &efficiency, &usage);
  uint64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
  Base_GetTotals(base, &read, &sent, &confirmed, &corrupt, &discarded);
  char duration[kDurationSize];
  Time_FormatDuration(now - base->StartTime, kDurationFlags, duration, sizeof(duration));
  Base_Log(base, "Download completed (session time %s)", static_cast<const char *>(duration));
  // Usage is in bytes and shown in units of 1048576, so 5242880 prints as 5.0 megs.
  Base_Log(base, "Cache efficiency at %.2f%% / Usage %.1f megs", efficiency, static_cast<double>(usage) / 1048576.0);
  // The ratio divides by the bytes read, so a session that fetched nothing, such as one started on
  // finished data, skips these lines. With 3072 bytes sent and 2048 read the ratio is 1.50:1; the
  // k figures drop any remainder.
  if (read != 0) {
    Base_Log(base,
             "Performance: %I64dk sent / %I64dk read / %I64dk confirmed / %I64dk corrupt / %I64dk discarded "
             "(Ratio %.2f:1)",
             static_cast<int64_t>(sent / 1024), static_cast<int64_t>(read / 1024),
             static_cast<int64_t>(confirmed / 1024), static_cast<int64_t>(corrupt / 1024),
             static_cast<int64_t>(discarded / 1024), static_cast<double>(sent) / static_cast<double>(read));
    Base_LogShaperLine(base, read);
  }
  // The tracker is contacted early only if it still counts this download as leeching, so one that
  // is already past that phase gets no extra contact from here.
  uint32_t phase = 0;
  Tracker_GetState(base->Tracker, &phase);
  if (phase == kTrackerLeeching) Tracker_ContactNow(base->Tracker);
  // As in Base_NotifyFileComplete, the callback runs with no lock held. The file list is unlocked
  // only after it returns.
  Base_LockSettings(base);
  BaseCompleteCallback callback = base->CompleteCallback;
  echandle context = base->CompleteContext;
  Base_UnlockSettings(base);
  if (callback != nullptr) callback(base, context);
  if (files != nullptr) {
    Mutex_Lock(base->Content->FilesLock, -1, CORE_SITE);
    FileList_SetLocked(files, 0);
    Mutex_Unlock(base->Content->FilesLock, CORE_SITE);
  }
  Base_Log(base, "Active as pure content source (seed mode).");
}

// Data that cannot reach the disk would only be fetched to be lost: the download stops with
// the reason, and what it verified and wrote stays for the next start.
static int Base_StopOnWriteFault(BaseStruct *base) {
  uint32_t fault = 0;
  char reason[kContentTextSize];
  Content_GetWriteFault(base->Content, &fault, reason, sizeof(reason));
  char name[kBaseShortNameSize] = {};
  Content_GetSourceFilename(base->Content, name, sizeof(name));
  // The reason is read and posted before switching off, at error kind, so it reaches the sink even
  // when the download is not verbose.
  Alert_Post(kAlertError, kAlertLevelNormal, "%10s: Download stopped: %s", static_cast<const char *>(name),
             static_cast<const char *>(reason));
  // This also raises CloseFilesPending, so the next pass closes the files. The fault itself stays
  // recorded until the download is switched on again.
  Base_SetActive(base, 0);
  return 1;
}

int Base_Process(BaseStruct *base) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  // Web sources and peers are ticked before the activity test, so they still get passes after a
  // switch-off and can finish what they had open.
  WebBase_Process(base->WebBase);
  BitBase_Process(base->BitBase);
  if (!base->Active) {
    // The exchange lets exactly one caller see the flag, so the files are closed once for each
    // switch-off and later idle passes do nothing here.
    if (base->CloseFilesPending.exchange(0)) Base_CloseFiles(base);
    return 1;
  }
  // Tested before completion, so a download whose disk has failed is stopped and not reported as
  // complete.
  if (base->Content->WriteFault != kContentWriteFaultNone) return Base_StopOnWriteFault(base);
  // Only the download's own shaper is ticked here; the manager's shared one is not, even when this
  // download uses it.
  TrafficShapeStruct *own = base->TrafficShape.load();
  if (own != nullptr) TrafficShape_Process(own);
  if (base->CompleteTime != 0.0) return 1;
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(base->Content, &have);
  if (have == nullptr) return 1;
  // Pieces may be marked from elsewhere while this runs, so size and fullness are read under one
  // hold of the state lock. It is released before the completion work, which takes other locks and
  // calls out.
  Content_LockState(base->Content);
  int bits = 0;
  BitField_GetSize(have, &bits);
  // A field of 0 bits is not taken as full, so a content whose pieces are not yet known does not
  // count as complete.
  int full = bits > 0 && BitField_IsFull(have);
  Content_UnlockState(base->Content);
  if (!full) return 1;
  // Every file goes to disk under its final name before completion is reported: a file that an
  // earlier pass could not write out (a full disk, since made room on) is tried again here, and
  // one the disk still refuses stops the download instead.
  if (!Content_MarkCompleted(base->Content, 0, 0)) return Base_StopOnWriteFault(base);
  Base_ReportCompletion(base, Time_GetSeconds());
  return 1;
}

// ---- queries --------------------------------------------------------------------------------

#define BASE_HANDLE_GETTER(name, Type, field) \
  int name(BaseStruct *base, Type **handle) { \
    CORE_CHECK_HANDLE(base, kBaseTag);        \
    CORE_CHECK_POINTER(handle);               \
    *handle = base->field;                    \
    return 1;                                 \
  }

// These hand out the fields as they are, possibly null before binding in the case of the manager.
// The handles are borrowed: apart from the manager, they end with Base_Close, so callers must
// neither close them nor keep them beyond it.
BASE_HANDLE_GETTER(Base_GetManager, ManagerStruct, Manager)
BASE_HANDLE_GETTER(Base_GetContent, ContentStruct, Content)
BASE_HANDLE_GETTER(Base_GetIPList, IPListStruct, IPList)
BASE_HANDLE_GETTER(Base_GetAbortEvent, EventStruct, AbortEvent)
BASE_HANDLE_GETTER(Base_GetBitBase, BitBaseStruct, BitBase)
BASE_HANDLE_GETTER(Base_GetWebBase, WebBaseStruct, WebBase)
BASE_HANDLE_GETTER(Base_GetTracker, TrackerStruct, Tracker)
BASE_HANDLE_GETTER(Base_GetPiece, PieceStruct, Piece)
BASE_HANDLE_GETTER(Base_GetRandom, RandomStruct, Random)
BASE_HANDLE_GETTER(Base_GetRuleNames, AssocListStruct, RuleNames)

int Base_GetTrafficShape(BaseStruct *base, TrafficShapeStruct **shaper) {
  // Reports only the download's own shaper, with 0 and null when there is none, even if the
  // manager's would be used for its traffic.
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(shaper);
  *shaper = base->TrafficShape.load();
  return *shaper != nullptr;
}

int Base_GetDefaultRuleName(BaseStruct *base, char *buffer, int size) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(buffer);
  Base_LockSettings(base);
  String_CopyN(buffer, base->DefaultRuleName, size);
  // The result tells a set name from an unset one, judged on the stored name and not on the
  // caller's possibly shorter copy.
  int set = base->DefaultRuleName[0] != '\0';
  Base_UnlockSettings(base);
  return set;
}

int Base_GetRuleBinding(BaseStruct *base, int kind, int direction, const char *id, int *binding) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(binding);
  *binding = 0;
  // Works in two steps: find the class name under SettingsLock, then bind it in the shaper with
  // the lock released.
  char className[kAssocListTextSize] = {};
  int found = 0;
  Base_LockSettings(base);
  if (kind == 1) {
    String_CopyN(className, base->DefaultRuleName, sizeof(className));
    found = 1;
  } else if (kind == 2) {
    found = id != nullptr && AssocList_Get(base->RuleNames, id, className, sizeof(className));
    AssocListMemberStruct *only = nullptr;
    // With exactly one web-source rule, that rule serves ids it does not name, and a null id too.
    // If the only entry maps "a" to "fast", asking for "b" yields "fast"; once a second entry
    // exists, asking for "b" returns 0.
    if (!found && AssocList_GetCount(base->RuleNames) == 1 && AssocList_First(base->RuleNames, &only)) {
      char key[kAssocListTextSize];
      found = AssocList_GetEntry(base->RuleNames, only, key, sizeof(key), className, sizeof(className));
    }
  }
  Base_UnlockSettings(base);
  if (!found) return 0;
  TrafficShapeStruct *shaper = Base_Shaper(base);
  if (shaper == nullptr) return 0;
  int result = TrafficShape_BindClass(shaper, direction, className, binding);
  // Restores the 0 in case the failed call wrote something, so a caller that ignores the result
  // still gets the same value as for no rule.
  if (!result) *binding = 0;
  return result;
}

int Base_GetCompleteTime(BaseStruct *base, double *seconds) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(seconds);
  *seconds = base->CompleteTime;
  return 1;
}

int Base_IsComplete(BaseStruct *base, uint32_t *complete) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  // Asks the file list directly and does not use CompleteTime, so the answer also holds while
  // inactive or before a pass has reported completion. Without a file list the answer is a
  // successful "not complete".
  CORE_CHECK_POINTER(complete);
  *complete = 0;
  FileListStruct *files = nullptr;
  Content_GetFileList(base->Content, &files);
  if (files == nullptr) return 1;
  // Asked from the client's threads while the engine thread completes files.
  Mutex_Lock(base->Content->FilesLock, -1, CORE_SITE);
  FileList_IsComplete(files, complete);
  Mutex_Unlock(base->Content->FilesLock, CORE_SITE);
  return 1;
}

int Base_GetTotals(BaseStruct *base, uint64_t *read, uint64_t *sent, uint64_t *confirmed, uint64_t *corrupt,
                   uint64_t *discarded) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(read);
  CORE_CHECK_POINTER(sent);
  CORE_CHECK_POINTER(confirmed);
  CORE_CHECK_POINTER(corrupt);
  CORE_CHECK_POINTER(discarded);
  // Both arrays follow the parameter order: read, sent, confirmed, corrupt, discarded.
  // Base_PrintStats relies on the same positions.
  uint64_t peer[5] = {};
  uint64_t web[5] = {};
  BitBase_GetTotals(base->BitBase, &peer[0], &peer[1], &peer[2], &peer[3], &peer[4]);
  WebBase_GetTotals(base->WebBase, &web[0], &web[1], &web[2], &web[3], &web[4]);
  *read = peer[0] + web[0];
  *sent = peer[1] + web[1];
  *confirmed = peer[2] + web[2];
  *corrupt = peer[3] + web[3];
  *discarded = peer[4] + web[4];
  return 1;
}

// The peer set's rates of one kind plus the web sources' of the same kind.
static int Base_SumRates(BaseStruct *base, int (*peers)(BitBaseStruct *, double *, double *, double *),
                         int (*web)(WebBaseStruct *, double *, double *, double *), double *current, double *average,
                         double *peak) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(current);
  CORE_CHECK_POINTER(average);
  CORE_CHECK_POINTER(peak);
  // Slots are current, average and peak. The peaks are added as they stand: 300 from peers and 200
  // from web sources give 500 even if they were reached at different moments.
  double fromPeers[3] = {};
  double fromWeb[3] = {};
  peers(base->BitBase, &fromPeers[0], &fromPeers[1], &fromPeers[2]);
  web(base->WebBase, &fromWeb[0], &fromWeb[1], &fromWeb[2]);
  *current = fromPeers[0] + fromWeb[0];
  *average = fromPeers[1] + fromWeb[1];
  *peak = fromPeers[2] + fromWeb[2];
  return 1;
}

int Base_GetReadRates(BaseStruct *base, double *current, double *average, double *peak) {
  return Base_SumRates(base, BitBase_GetReadRates, WebBase_GetReadRates, current, average, peak);
}

int Base_GetWriteRates(BaseStruct *base, double *current, double *average, double *peak) {
  return Base_SumRates(base, BitBase_GetWriteRates, WebBase_GetWriteRates, current, average, peak);
}

int Base_CountConnections(BaseStruct *base, uint64_t *incoming, uint64_t *outgoing) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(incoming);
  CORE_CHECK_POINTER(outgoing);
  uint64_t peersIn = 0, peersOut = 0, unused = 0, sources = 0;
  BitBase_CountConnections(base->BitBase, &peersIn, &peersOut);
  // Web sources are connections this side opened, so they count as outgoing only. With 3 peers in,
  // 5 out and 2 sources, the results are 3 and 7.
  WebBase_CountPeers(base->WebBase, &unused, &sources);
  *incoming = peersIn;
  *outgoing = peersOut + sources;
  return 1;
}

int Base_AddAvailability(BaseStruct *base, uint8_t *counters, int32_t pieceCount) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(counters);
  // Peers and web sources work on the same counters, peers first. If the peer set refuses, the web
  // sources are not asked and the result is 0.
  if (!BitBase_AddAvailability(base->BitBase, 1, counters, pieceCount)) return 0;
  return WebBase_AddAvailability(base->WebBase, 0, counters, pieceCount) > 0 ? 1 : 0;
}

// ---- logs -----------------------------------------------------------------------------------

int Base_LogUnchecked(BaseStruct *base, const char *format, ...) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(format);
  // Formatting happens in a local buffer before the lock is taken, so StatusLock is held just for
  // the copy. Base_SetActive logs while holding the download's lock, so code under StatusLock must
  // not try to take that one.
  char text[kBaseTextSize];
  va_list arguments;
  va_start(arguments, format);
  String_FormatV(text, sizeof(text), format, arguments);
  va_end(arguments);
  Mutex_Lock(base->StatusLock, -1, CORE_SITE);
  String_CopyN(base->Status, text, kBaseTextSize);
  base->StatusLines++;
  Mutex_Unlock(base->StatusLock, CORE_SITE);
  // Posted at level 1500, so a sink threshold of 1000 drops these lines while the level 1000 notes
  // still pass. The name has at most 9 characters and is padded to 10, which keeps the lines
  // aligned.
  if (base->Verbose) {
    char name[kBaseShortNameSize] = {};
    Content_GetSourceFilename(base->Content, name, sizeof(name));
    Alert_Post(kAlertInformation, kAlertLevelVerbose, "%10s: %s", static_cast<const char *>(name),
               static_cast<const char *>(text));
  }
  return 1;
}

int Base_GetStatus(BaseStruct *base, char *buffer, int size) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(buffer);
  // Copied under the lock so that a line being logged on another thread cannot mix with the one
  // read here.
  Mutex_Lock(base->StatusLock, -1, CORE_SITE);
  String_CopyN(buffer, base->Status, size);
  Mutex_Unlock(base->StatusLock, CORE_SITE);
  return 1;
}

int Base_PrintStatus(BaseStruct *base) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  BitBase_PrintStatus(base->BitBase);
  WebBase_PrintStatus(base->WebBase);
  return 1;
}

int Base_PrintStats(BaseStruct *base) {
  // Each line goes through Base_Log and replaces the status text, so after this call
  // Base_GetStatus returns the last line printed.
  CORE_CHECK_HANDLE(base, kBaseTag);
  double now = Time_GetSeconds();
  uint64_t web[5] = {};
  uint64_t peer[5] = {};
  double webIn[3] = {}, webOut[3] = {}, peerIn[3] = {}, peerOut[3] = {};
  uint64_t everIn = 0, everOut = 0;
  WebBase_GetTotals(base->WebBase, &web[0], &web[1], &web[2], &web[3], &web[4]);
  WebBase_GetReadRates(base->WebBase, &webIn[0], &webIn[1], &webIn[2]);
  WebBase_GetWriteRates(base->WebBase, &webOut[0], &webOut[1], &webOut[2]);
  BitBase_GetTotals(base->BitBase, &peer[0], &peer[1], &peer[2], &peer[3], &peer[4]);
  BitBase_GetTransferTotals(base->BitBase, &everIn, &everOut);
  BitBase_GetReadRates(base->BitBase, &peerIn[0], &peerIn[1], &peerIn[2]);
  BitBase_GetWriteRates(base->BitBase, &peerOut[0], &peerOut[1], &peerOut[2]);
  // The web sources' part of all bytes read. With 1024 bytes from web sources and 3072 from peers
  // it is 0.25, shown as 25.0% there and 75.0% for peers. The test for 0 also avoids dividing 0 by
  // 0 when nothing was read.
  double webShare = web[0] != 0 ? static_cast<double>(web[0]) / static_cast<double>(peer[0] + web[0]) : 0.0;
  char duration[kDurationSize];
  Time_FormatDuration(now - base->StartTime, kDurationFlags, duration, sizeof(duration));
  uint32_t failures = 0;
  Content_GetHashFailures(base->Content, &failures);
  Base_Log(base, "Operational         : %s", static_cast<const char *>(duration));
  Base_Log(base, "Hash Failures       : %d", static_cast<int32_t>(failures));
  // A group that neither read nor sent anything is left out, here for web sources and below for
  // peers.
  if (web[0] != 0 || web[1] != 0) {
    Base_Log(base,
             "WebPeer Transfer    : %I64dk sent / %I64dk read / %I64dk confirmed / %I64dk corrupt / %I64dk "
             "discarded (%.1f%%)",
             static_cast<int64_t>(web[1] / 1024), static_cast<int64_t>(web[0] / 1024),
             static_cast<int64_t>(web[2] / 1024), static_cast<int64_t>(web[3] / 1024),
             static_cast<int64_t>(web[4] / 1024), webShare * 100.0);
    // Overall takes slot 1, the average, and Max takes slot 2, the peak; the current rate in slot
    // 0 is not printed.
    Base_Log(base, "WebPeer Performance : Overall (In: %.1fk  Out: %.1fk)  Max (In: %.1fk  Out: %.1fk)",
             webIn[1] / 1024.0, webOut[1] / 1024.0, webIn[2] / 1024.0, webOut[2] / 1024.0);
  }
  if (peer[0] != 0 || peer[1] != 0) {
    Base_Log(base,
             "BitPeer Transfer    : %I64dk sent / %I64dk read / %I64dk confirmed / %I64dk corrupt / %I64dk "
             "discarded (%.1f%%)",
             static_cast<int64_t>(peer[1] / 1024), static_cast<int64_t>(peer[0] / 1024),
             static_cast<int64_t>(peer[2] / 1024), static_cast<int64_t>(peer[3] / 1024),
             static_cast<int64_t>(peer[4] / 1024), (1.0 - webShare) * 100.0);
    Base_Log(base, "BitPeer Performance : Overall (In: %.1fk  Out: %.1fk)  Max (In: %.1fk  Out: %.1fk)",
             peerIn[1] / 1024.0, peerOut[1] / 1024.0, peerIn[2] / 1024.0, peerOut[2] / 1024.0);
    Base_Log(base, "BitPeer Connections : %I64d incoming / %I64d outgoing", static_cast<int64_t>(everIn),
             static_cast<int64_t>(everOut));
  }
  return 1;
}
