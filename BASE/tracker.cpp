// Tracker client: the announce cycle of one download on the engine thread. Each pass advances
// one non-blocking HTTP request by a step; failures are retried at the failure interval and a URL
// that keeps failing is left for the next one of the announce list. The reply side (header,
// callback, bencoded body, peers) lives in tracker_reply.cpp. The whole pass runs under the
// tracker's mutex; the flags other threads read are atomics.
#include "BASE/tracker.h"

#include <cstring>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/urllist.h"
#include "BASE/webbase.h"
#include "BASE/metafile.h"
#include "net/webget.h"
#include "runtime/bitfield.h"

// Tracker_IsValid compares the address of this array, not its characters, so an equal text stored
// elsewhere does not pass as the tag.
const char kTrackerTag[] = "tracker.c";
constexpr int kLockForever = -1;
// A log line of the tracker: its longest texts (URL, failure reason, tracker id) fit whole.
constexpr int kTrackerLineSize = 1024;

// Both tables are indexed by the phase value, so their order must follow the phase constants. An
// empty event text means that the announce carries no event parameter.
static const char *const kPhaseNames[] = {"Idle", "Starting", "Leeching", "Completed", "Seeding", "Stopping"};
static const char *const kPhaseEvents[] = {"", "started", "", "completed", "", "stopped"};

const char *TrackerInternal_PhaseName(uint32_t phase) { return phase <= kTrackerStopping ? kPhaseNames[phase] : "Unknown"; }

// ---- status and log -------------------------------------------------------------------------

// The whole line goes to the sink; the status keeps what fits of it.
int TrackerInternal_PostUnchecked(TrackerStruct *tracker, int kind, const char *format, ...) {
  // The line is formatted into a local buffer first, so the text mutex is held only for the copy.
  // The status is updated even while logging is off.
  char text[kTrackerLineSize];
  va_list arguments;
  va_start(arguments, format);
  String_FormatV(text, sizeof(text), format, arguments);
  va_end(arguments);
  Mutex_Lock(tracker->TextMutex, kLockForever, CORE_SITE);
  String_CopyN(tracker->Status, text, sizeof(tracker->Status));
  Mutex_Unlock(tracker->TextMutex, CORE_SITE);
  if (tracker->LogEnabled.load(std::memory_order_relaxed) != 0) {
    // The finished line is passed as an argument and not as the format, because a URL inside it
    // may hold percent signs.
    Alert_Post(kind, kAlertLevelNormal, "%s", static_cast<const char *>(text));
  }
  return 1;
}

void TrackerInternal_Lock(TrackerStruct *tracker) {
  int locked = Mutex_Lock(tracker->Mutex, kLockForever, CORE_SITE);
  CORE_ASSERT(locked, "tracker mutex taken without time limit\n");
}

void TrackerInternal_Unlock(TrackerStruct *tracker) { Mutex_Unlock(tracker->Mutex, CORE_SITE); }

// The step is a plain field, unlike the phase, so it may be changed only while the tracker's mutex
// is held.
void TrackerInternal_SetStep(TrackerStruct *tracker, uint8_t step) { tracker->Step = step; }

// Every phase change passes here: a stop that ends while a start is wanted starts again.
void TrackerInternal_SetPhase(TrackerStruct *tracker, uint8_t phase) {
  // The idle phase is replaced before it is stored, so readers of the phase see no idle moment
  // between the stop and the new start. The zero interval makes that start due at once, and with
  // Contacted cleared a further stop can end without an announce.
  if (phase == kTrackerIdle && tracker->RestartWanted != 0) {
    tracker->RestartWanted = 0;
    tracker->Contacted = 0;
    tracker->Interval = 0;
    phase = kTrackerStarting;
    Tracker_Log(tracker, "Tracker restarting...");
  }
  tracker->Phase.store(phase, std::memory_order_relaxed);
}

// Every piece of the download is verified (the have bit field is full).
uint32_t TrackerInternal_HaveAll(TrackerStruct *tracker) {
  ContentStruct *content = nullptr;
  BitFieldStruct *have = nullptr;
  uint32_t full = 0;
  // A download without content counts as incomplete, so it is never announced as completed.
  if (!Base_GetContent(tracker->Base, &content) || content == nullptr) return 0;
  // The content's state lock covers both fetching the bit field and testing it. During a pass it
  // is taken while the tracker's mutex is held, so code that holds it must not call a tracker
  // method that takes that mutex, or the two threads could wait for each other.
  Content_LockState(content);
  if (Content_GetBitfield(content, &have) && have != nullptr) full = BitField_IsFull(have) ? 1 : 0;
  Content_UnlockState(content);
  return full;
}

// ---- life -----------------------------------------------------------------------------------

// Appends to the request's in-memory body, refusing a reply beyond the tracker's bound.
static int Tracker_TakeBody(WebGetStruct *webget, echandle context, const uint8_t *data, uint32_t length,
                            uint32_t *complete) {
  // The sum is made in 64 bits so that a large length cannot wrap past the bound. A body of
  // exactly kTrackerMaxReply bytes is still accepted.
  if (static_cast<int64_t>(webget->BodyLength) + length > kTrackerMaxReply) {
    Core_Print("Tracker reply exceeds %I64d bytes - dropped\n", kTrackerMaxReply);
    webget->SizeExceeded = 1;
    *complete = 1;
    return 0;
  }
  return WebGet_AppendToMemory(webget, context, data, length, complete);
}

// The new tracker is idle, so Tracker_Process does nothing until a parent is set and
// Tracker_SetActive starts the cycle.
int Tracker_Open(TrackerStruct **tracker) {
  CORE_CHECK_POINTER(tracker);
  TrackerStruct *created = MEMORY_NEW(TrackerStruct);
  created->ClassCheck = kTrackerTag;
  Mutex_Create(&created->Mutex);
  Mutex_Create(&created->TextMutex);
  created->LogEnabled = 0;
  created->UseFast = 0;
  created->SendIp = 1;
  created->Phase = kTrackerIdle;
  created->Step = kTrackerWait;
  String_CopyN(created->Status, "Initialized", sizeof(created->Status));
  created->FailureInterval = kTrackerDefaultFailureInterval;
  created->MaxFailures = kTrackerDefaultMaxFailures;
  WebGet_Create(&created->Request);
  // The HTTP client gets a single attempt because retries belong to the tracker:
  // Tracker_CountFailure spaces them and decides when to change the URL.
  WebGet_SetMaxAttempts(created->Request, 1);
  WebGet_SetIOTimeout(created->Request, kTrackerIOTimeout);
  WebGet_SetContentCallback(created->Request, 0, Tracker_TakeBody);
  MetaFile_Create(&created->Document);
  *tracker = created;
  return 1;
}

int Tracker_Close(TrackerStruct **tracker) {
  CORE_CHECK_POINTER(tracker);
  TrackerStruct *doomed = *tracker;
  CORE_CHECK_HANDLE(doomed, kTrackerTag);
  // Taking the mutex waits for a pass that is still running; it is released again at once because
  // it is destroyed next. The caller must make sure that no other call on this tracker begins from
  // here on.
  if (Mutex_Lock(doomed->Mutex, kLockForever, CORE_SITE)) {
    Mutex_Unlock(doomed->Mutex, CORE_SITE);
  } else {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Unable to lock tracker mutex");
  }
  Mutex_Destroy(&doomed->Mutex);
  Mutex_Destroy(&doomed->TextMutex);
  MetaFile_Destroy(&doomed->Document);
  WebGet_Destroy(&doomed->Request);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *tracker = nullptr;
  return 1;
}

int Tracker_IsValid(const void *pointer) {
  return pointer != nullptr && static_cast<const TrackerStruct *>(pointer)->ClassCheck == kTrackerTag;
}

// The base is borrowed: Tracker_Close does not free it, so it has to outlive the passes of this
// tracker.
int Tracker_SetParent(TrackerStruct *tracker, BaseStruct *base) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(base);
  if (tracker->Base != nullptr) {
    CORE_FAIL("Parent handle already set\n");
  }
  tracker->Base = base;
  return 1;
}

// ---- settings and state ---------------------------------------------------------------------

int Tracker_SetLogEnabled(TrackerStruct *tracker, uint32_t on) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  tracker->LogEnabled.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
  return 1;
}

// A start and a stop only change the phase and make the next announce due; Tracker_Process does
// the sending. Starting a tracker that already runs, or stopping an idle one, changes nothing.
int Tracker_SetActive(TrackerStruct *tracker, uint32_t on) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  TrackerInternal_Lock(tracker);
  uint8_t phase = tracker->Phase.load(std::memory_order_relaxed);
  if (on != 0 && phase == kTrackerIdle) {
    TrackerInternal_SetPhase(tracker, kTrackerStarting);
    // With an interval of 0 any elapsed time is enough, so the next pass that finds the step at
    // kTrackerWait announces.
    tracker->Interval = 0;
  } else if (on == 0 && phase != kTrackerIdle) {
    // This withdraws a restart asked for during the stop: stop, start, stop ends idle. A stop
    // already under way is not begun a second time.
    tracker->RestartWanted = 0;
    if (phase != kTrackerStopping) {
      TrackerInternal_SetPhase(tracker, kTrackerStopping);
      tracker->Interval = 0;
    }
  } else if (on != 0 && phase == kTrackerStopping) {
    // The "stopped" announce goes out first; the start follows once it has ended.
    tracker->RestartWanted = 1;
  }
  TrackerInternal_Unlock(tracker);
  return 1;
}

int Tracker_IsActive(TrackerStruct *tracker, uint32_t *active) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(active);
  *active = tracker->Phase.load(std::memory_order_relaxed) != kTrackerIdle ? 1 : 0;
  return 1;
}

int Tracker_GetState(TrackerStruct *tracker, uint32_t *phase) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(phase);
  *phase = tracker->Phase.load(std::memory_order_relaxed);
  return 1;
}

// A flag rather than a zero contact time: the engine clock may itself be younger than the
// interval, and then a zero time would not make the announce due.
int Tracker_ContactNow(TrackerStruct *tracker) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  // The flag is cleared when an announce is built, not when its reply arrives. A call made while a
  // request is in flight therefore survives and leads to one more announce after it.
  tracker->ContactDue.store(1, std::memory_order_relaxed);
  return 1;
}

int Tracker_SetParamCallback(TrackerStruct *tracker, echandle context, TrackerParamCallback callback) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  // The context and the callback change together under the mutex, so a pass cannot pair the new
  // callback with the old context.
  TrackerInternal_Lock(tracker);
  tracker->ParamContext = context;
  tracker->ParamCallback = callback;
  TrackerInternal_Unlock(tracker);
  return 1;
}

int Tracker_SetFailureInterval(TrackerStruct *tracker, int32_t seconds) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  // The value is read at the next failure; a wait that has already begun keeps its length.
  tracker->FailureInterval.store(seconds, std::memory_order_relaxed);
  return 1;
}

int Tracker_SetMaxFailures(TrackerStruct *tracker, int32_t count) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  // The count is compared after it has been raised, so a maximum of 1 or less leaves a URL at its
  // first failure.
  tracker->MaxFailures.store(count, std::memory_order_relaxed);
  return 1;
}

int Tracker_GetFailureReason(TrackerStruct *tracker, char *buffer, int size) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(buffer);
  // Without room for even a terminator the buffer is left untouched, and the call still reports 1.
  if (size <= 0) return 1;
  // The texts have a mutex of their own, so a reader waits only for a short copy and not for a
  // whole pass under the tracker's main mutex.
  Mutex_Lock(tracker->TextMutex, kLockForever, CORE_SITE);
  String_CopyN(buffer, tracker->FailureReason, size);
  Mutex_Unlock(tracker->TextMutex, CORE_SITE);
  return 1;
}

int Tracker_GetStatus(TrackerStruct *tracker, char *buffer, int size) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(buffer);
  if (size <= 0) return 1;
  Mutex_Lock(tracker->TextMutex, kLockForever, CORE_SITE);
  String_CopyN(buffer, tracker->Status, size);
  Mutex_Unlock(tracker->TextMutex, CORE_SITE);
  return 1;
}

void TrackerInternal_SetFailureReason(TrackerStruct *tracker, const char *text) {
  Mutex_Lock(tracker->TextMutex, kLockForever, CORE_SITE);
  String_CopyN(tracker->FailureReason, text, sizeof(tracker->FailureReason));
  Mutex_Unlock(tracker->TextMutex, CORE_SITE);
}

int Tracker_GetSendIp(TrackerStruct *tracker, uint32_t *flag) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(flag);
  *flag = tracker->SendIp.load(std::memory_order_relaxed);
  return 1;
}

int Tracker_GetUseFast(TrackerStruct *tracker, uint32_t *on) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(on);
  *on = tracker->UseFast.load(std::memory_order_relaxed);
  return 1;
}

int Tracker_HasTraverseServer(TrackerStruct *tracker, uint32_t *flag) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(flag);
  *flag = tracker->TraverseKnown.load(std::memory_order_relaxed);
  return 1;
}

int Tracker_GetTraverseServerAddress(TrackerStruct *tracker, uint8_t *address) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(address);
  uint32_t word = tracker->TraverseAddress.load(std::memory_order_relaxed);
  // The four bytes are copied as they lie in memory, with no change of byte order, so the word
  // must have been stored from address bytes in the same way.
  memcpy(address, &word, 4);
  return 1;
}

int Tracker_GetTraverseServerPort(TrackerStruct *tracker, uint32_t *port) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(port);
  *port = tracker->TraversePort.load(std::memory_order_relaxed);
  return 1;
}

int Tracker_GetTraverseTime(TrackerStruct *tracker, double *seconds) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(seconds);
  *seconds = tracker->TraverseTime.load(std::memory_order_relaxed);
  return 1;
}

int Tracker_SetTraverseTime(TrackerStruct *tracker, double seconds) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  tracker->TraverseTime.store(seconds, std::memory_order_relaxed);
  return 1;
}

// ---- URL rotation ---------------------------------------------------------------------------

static UrlListStruct *Tracker_AnnounceList(TrackerStruct *tracker) {
  ContentStruct *content = nullptr;
  UrlListStruct *list = nullptr;
  if (tracker->Base == nullptr || !Base_GetContent(tracker->Base, &content) || content == nullptr) return nullptr;
  if (!Content_GetAnnounceList(content, &list)) return nullptr;
  return list;
}

// Leaves the current URL after too many failures: the next announce goes to another URL and
// starts there again.
static void Tracker_LeaveURL(TrackerStruct *tracker, int markInvalid) {
  UrlListStruct *list = Tracker_AnnounceList(tracker);
  if (list != nullptr && tracker->CurrentURL != nullptr) {
    int tries = 0;
    UrlList_GetTries(list, tracker->CurrentURL, &tries);
    tries++;
    Core_Print("Hitting tracker list (%d)\n", tries);
    UrlList_SetTries(list, tracker->CurrentURL, tries);
    if (markInvalid) UrlList_SetValid(list, tracker->CurrentURL, 0);
  }
  tracker->Failures = 0;
  TrackerInternal_SetPhase(tracker, kTrackerStarting);
  // The extra statistics named for the old URL are forgotten, so the first announce to the next
  // one carries none of them.
  tracker->Parameters[0] = 0;
}

// The hour counts from now, also when an announce had been asked for at once.
static void Tracker_WaitAnHour(TrackerStruct *tracker) {
  // The contact time has to be renewed too: the pass that got here was already due, and with the
  // old time part of the wait would count as over.
  tracker->LastContact = Time_GetSeconds();
  tracker->ContactDue.store(0, std::memory_order_relaxed);
  tracker->Interval = kTrackerAllFailedInterval;
  Tracker_Log(tracker, "Unable to contact a valid tracker - retry set to %d minutes.", tracker->Interval / 60);
}

// A stop that cannot reach any tracker ends idle instead of waiting an hour: the download is
// freed only once its tracker is idle.
static void Tracker_ForceIdle(TrackerStruct *tracker) {
  Tracker_Log(tracker, "Tracker forced to idle...");
  // Contacted is cleared before the phase is set, because SetPhase may turn idle into a restart,
  // and that start has to begin as not yet contacted.
  tracker->Contacted = 0;
  TrackerInternal_SetStep(tracker, kTrackerWait);
  TrackerInternal_SetPhase(tracker, kTrackerIdle);
}

// 1 with the current URL set when an announce may go out now.
static int Tracker_PickURL(TrackerStruct *tracker) {
  UrlListStruct *list = Tracker_AnnounceList(tracker);
  UrlListMemberStruct *entry = nullptr;
  int32_t maxFailures = tracker->MaxFailures.load(std::memory_order_relaxed);
  if (list != nullptr) UrlList_Dump(list);
  if (list == nullptr || !UrlList_SelectLeastTried(list, 1, &entry)) {
    Tracker_Post(tracker, kAlertError, "All trackers failed (%d)", maxFailures);
    Tracker_WaitAnHour(tracker);
    if (list != nullptr) {
      // Every entry becomes valid again, or the selection after the wait would find nothing once
      // more.
      for (UrlList_First(list, &entry); entry != nullptr; UrlList_Next(list, entry, &entry)) {
        UrlList_SetValid(list, entry, 1);
      }
    }
    return 0;
  }
  int tries = 0;
  UrlList_GetTries(list, entry, &tries);
  // The entry is the least tried one, so a count of 1 here means that no selectable URL is left
  // untried in this round.
  if (tries >= 1) {
    Tracker_Post(tracker, kAlertError, "Exceeded retry count on all trackers (%d)", maxFailures);
    Tracker_WaitAnHour(tracker);
    for (UrlList_First(list, &entry); entry != nullptr; UrlList_Next(list, entry, &entry)) {
      // Only the tries are reset here; entries marked invalid stay out until no valid one is left
      // to select.
      UrlList_SetTries(list, entry, 0);
    }
    return 0;
  }
  // The pointer refers to a member of the content's list and is not owned by the tracker.
  tracker->CurrentURL = entry;
  return 1;
}

// ---- the announce ---------------------------------------------------------------------------

namespace {

// The request URL, built piece by piece; a piece that does not fit marks the whole URL as cut.
struct RequestText {
  char Text[kTrackerRequestSize];
  int Length = 0;
  bool Cut = false;
  void Add(const char *piece) {
    int length = String_Length(piece);
    // The comparison keeps one byte for the terminator. Once a piece has been refused, all later
    // ones are too, so a short parameter cannot follow a gap and make a damaged URL look whole.
    if (Cut || Length + length >= kTrackerRequestSize) {
      Cut = true;
      return;
    }
    memcpy(Text + Length, piece, static_cast<size_t>(length));
    Length += length;
    Text[Length] = 0;
  }
  // The length the HTTP client stores: "http://" put before a URL that names no scheme, and
  // control and non-ASCII bytes escaped.
  int StoredLength() const {
    const char *scheme = nullptr;
    int length = String_Find(Text, "://", &scheme) ? 0 : String_Length("http://");
    for (int i = 0; i < Length; i++) {
      uint8_t c = static_cast<uint8_t>(Text[i]);
      length += (c < 0x21 || c >= 0x7F) ? 3 : 1;
    }
    return length;
  }
};

struct AnnounceFigures {
  uint64_t PeerRead = 0, PeerWritten = 0, PeerConfirmed = 0, PeerCorrupt = 0, PeerDiscarded = 0;
  uint64_t WebRead = 0, WebWritten = 0, WebConfirmed = 0, WebCorrupt = 0, WebDiscarded = 0;
  uint64_t Incoming = 0, Outgoing = 0;
  uint64_t Left = 0;
  uint32_t HttpOnly = 0;
  uint32_t Complete = 0;
  uint8_t InfoHash[20] = {};
  uint8_t PeerId[20] = {};
  uint32_t UniqueId = 0;
  uint32_t Port = 0;
};

// Every byte the download and its manager contribute to one announce. A part the download does
// not have (yet) counts as zero.
void GatherFigures(TrackerStruct *tracker, AnnounceFigures *f) {
  BaseStruct *base = tracker->Base;
  BitBaseStruct *peers = nullptr;
  WebBaseStruct *web = nullptr;
  ContentStruct *content = nullptr;
  ManagerStruct *manager = nullptr;
  uint32_t peersActive = 0, webActive = 0;
  if (Base_GetBitBase(base, &peers) && peers != nullptr) {
    BitBase_GetTotals(peers, &f->PeerRead, &f->PeerWritten, &f->PeerConfirmed, &f->PeerCorrupt, &f->PeerDiscarded);
    BitBase_GetTransferTotals(peers, &f->Incoming, &f->Outgoing);
    BitBase_IsActive(peers, &peersActive);
  }
  if (Base_GetWebBase(base, &web) && web != nullptr) {
    WebBase_GetTotals(web, &f->WebRead, &f->WebWritten, &f->WebConfirmed, &f->WebCorrupt, &f->WebDiscarded);
    WebBase_IsActive(web, &webActive);
  }
  // Set only when web transfers are active and peer transfers are not; with both inactive it stays
  // 0.
  f->HttpOnly = (peersActive == 0 && webActive != 0) ? 1 : 0;
  if (Base_GetContent(base, &content) && content != nullptr) {
    Content_GetBytesLeft(content, &f->Left);
    Content_GetInfoHash(content, f->InfoHash, sizeof(f->InfoHash));
  }
  f->Complete = TrackerInternal_HaveAll(tracker);
  if (Base_GetManager(base, &manager) && manager != nullptr) {
    Manager_GetPeerId(manager, f->PeerId, sizeof(f->PeerId));
    Manager_GetUniqueId(manager, &f->UniqueId);
    // The TCP listener's own port, else the configured one; a gateway's mapped port wins.
    uint32_t port = 0, mapped = 0;
    Manager_GetLocalPort(manager, &port);
    if (port == 0) Manager_GetListenPort(manager, &port);
    Manager_GetMappedPort(manager, &mapped);
    f->Port = mapped != 0 ? mapped : port;
  }
}

// One optional parameter: the word that asks for it, its text and the figure to print. The member
// pointer lets one loop serve the whole table. The formats go through the unchecked formatter, so
// each must take exactly one 64-bit integer.
struct Statistic {
  const char *Word;
  const char *Format;
  uint64_t AnnounceFigures::*Value;
};

constexpr Statistic kStatistics[] = {
    {"InConn", "&inconn=%I64d", &AnnounceFigures::Incoming},
    {"OutConn", "&outconn=%I64d", &AnnounceFigures::Outgoing},
    {"BitConfirm", "&bitconfirm=%I64d", &AnnounceFigures::PeerConfirmed},
    {"BitCorrupt", "&bitcorrupt=%I64d", &AnnounceFigures::PeerCorrupt},
    {"BitDiscard", "&bitdiscard=%I64d", &AnnounceFigures::PeerDiscarded},
    {"ReliableRead", "&reliableread=%I64d", &AnnounceFigures::WebRead},
    {"ReliableConfirm", "&reliableconfirm=%I64d", &AnnounceFigures::WebConfirmed},
    {"ReliableCorrupt", "&reliablecorrupt=%I64d", &AnnounceFigures::WebCorrupt},
    {"ReliableDiscard", "&reliablediscard=%I64d", &AnnounceFigures::WebDiscarded},
};

}  // namespace

// Builds the announce of the current phase and queues it. 0 (nothing queued) when the URL with
// its parameters does not fit the request.
static int Tracker_Announce(TrackerStruct *tracker) {
  WebGetStruct *request = tracker->Request;
  // The request object is reused for every announce, so headers of the previous one must go before
  // new ones are set.
  WebGet_ClearHeaders(request);
  // The interval runs from here and not from the reply. The time is also set when the URL turns
  // out too long, so that failure waits for the failure interval like the others.
  tracker->LastContact = Time_GetSeconds();
  tracker->ContactDue.store(0, std::memory_order_relaxed);

  AnnounceFigures figures;
  GatherFigures(tracker, &figures);
  // Form encoding can turn one byte into three characters: a 20-byte hash needs up to 60 and a
  // terminator, which fits 64. The tracker id buffer follows the same rule.
  char infoHash[64], peerId[64], trackerId[3 * kTrackerIdSize + 1];
  WebGet_FormEncode(figures.InfoHash, sizeof(figures.InfoHash), infoHash, sizeof(infoHash));
  WebGet_FormEncode(figures.PeerId, sizeof(figures.PeerId), peerId, sizeof(peerId));
  trackerId[0] = 0;
  if (tracker->TrackerIdLength > 0) {
    WebGet_FormEncode(tracker->TrackerId, tracker->TrackerIdLength, trackerId, sizeof(trackerId));
  }
  char url[kTrackerTextSize] = "";
  UrlListStruct *list = Tracker_AnnounceList(tracker);
  if (list != nullptr && tracker->CurrentURL != nullptr) UrlList_GetUrl(list, tracker->CurrentURL, url, sizeof(url));

  uint8_t phase = tracker->Phase.load(std::memory_order_relaxed);
  // Only a leeching tracker moves to completed, so a download that is already whole when it starts
  // announces "started" and not "completed".
  if (phase == kTrackerLeeching && figures.Complete) {
    TrackerInternal_SetPhase(tracker, kTrackerCompleted);
    phase = kTrackerCompleted;
  }
  if (phase == kTrackerStarting) tracker->TrackerIdLength = 0;
  // The check also guards the lookup in kPhaseEvents further down, which is indexed by this phase.
  if (phase < kTrackerStarting || phase > kTrackerStopping) {
    CORE_FAIL("Unknown phase in tracker (%d)\n", static_cast<int32_t>(phase));
  }
  Tracker_Log(tracker, "Contacting tracker, notify of status '%s'...", TrackerInternal_PhaseName(phase));
  WebGet_SetDebug(request, tracker->LogEnabled.load(std::memory_order_relaxed));

  RequestText text;
  char piece[3 * kTrackerIdSize + 32];
  text.Add(url);
  // A URL that carries a query already continues it; one that ends its query starts the pair.
  const char *query = nullptr;
  int urlLength = String_Length(url);
  char last = urlLength > 0 ? url[urlLength - 1] : 0;
  if (last == '?' || last == '&') {
    text.Add("info_hash=");
  } else if (String_FindChar(url, '?', &query)) {
    text.Add("&info_hash=");
  } else {
    text.Add("?info_hash=");
  }
  text.Add(infoHash);
  String_Format(piece, sizeof(piece), "&peer_id=%s", static_cast<const char *>(peerId));
  text.Add(piece);
  String_Format(piece, sizeof(piece), "&port=%d", figures.Port);
  text.Add(piece);
  // Uploaded and downloaded count peer traffic only; the web figures appear only in the optional
  // statistics below.
  String_Format(piece, sizeof(piece), "&uploaded=%I64d", static_cast<int64_t>(figures.PeerWritten));
  text.Add(piece);
  String_Format(piece, sizeof(piece), "&downloaded=%I64d", static_cast<int64_t>(figures.PeerRead));
  text.Add(piece);
  String_Format(piece, sizeof(piece), "&left=%I64d", static_cast<int64_t>(figures.Left));
  text.Add(piece);
  // The id is padded to eight hexadecimal digits: 0x1A2B is sent as 00001A2B.
  String_Format(piece, sizeof(piece), "&key=%.8X", figures.UniqueId);
  text.Add(piece);
  text.Add("&compact=1");
  text.Add("&externalport=1");
  IPv4Address lan;
  if (tracker->SendIp.load(std::memory_order_relaxed) != 0 && Socket_GetLANAddress(&lan)) {
    String_Format(piece, sizeof(piece), "&ip=%d.%d.%d.%d", lan.Bytes[0], lan.Bytes[1], lan.Bytes[2], lan.Bytes[3]);
    text.Add(piece);
  }
  if (trackerId[0] != 0) {
    String_Format(piece, sizeof(piece), "&trackerid=%s", static_cast<const char *>(trackerId));
    text.Add(piece);
  }
  if (kPhaseEvents[phase][0] != 0) {
    String_Format(piece, sizeof(piece), "&event=%s", kPhaseEvents[phase]);
    text.Add(piece);
  }
  for (const Statistic &statistic : kStatistics) {
    // Parameters is a comma-separated list of words; a statistic is sent only when its word is in
    // it.
    if (!String_FindWord(tracker->Parameters, ',', statistic.Word)) continue;
    String_FormatUnchecked(piece, sizeof(piece), statistic.Format, static_cast<int64_t>(figures.*statistic.Value));
    text.Add(piece);
  }
  if (String_FindWord(tracker->Parameters, ',', "HttpOnly")) {
    String_Format(piece, sizeof(piece), "&httponly=%d", figures.HttpOnly);
    text.Add(piece);
  }
  // Cut is tested first because a refused first piece leaves the text unset, and StoredLength must
  // not read it then. The second test uses the length after escaping, which can exceed the limit
  // although the raw text fitted.
  if (text.Cut || text.StoredLength() >= kWebGetURLSize - 4) {
    Tracker_Post(tracker, kAlertError, "Tracker request too long for '%s' - not sent", static_cast<const char *>(url));
    return 0;
  }

  ManagerStruct *manager = nullptr;
  char proxy[kManagerProxySize] = "";
  tracker->UserAgent[0] = 0;
  if (Base_GetManager(tracker->Base, &manager) && manager != nullptr) {
    Manager_GetUserAgent(manager, tracker->UserAgent, sizeof(tracker->UserAgent));
    Manager_GetProxy(manager, proxy, sizeof(proxy));
  }
  if (tracker->UserAgent[0] != 0) WebGet_SetHeader(request, "User-Agent", tracker->UserAgent);
  // The proxy is set on every announce, even when empty, so a changed manager setting takes effect
  // with the next request.
  WebGet_SetProxy(request, proxy);
  WebGet_SetURL(request, text.Text);
  WebGet_SetMethod(request, kWebGetGet);
  // Non-blocking mode lets WebGet_Process advance the request by a step in each pass without
  // holding up the engine thread.
  WebGet_SetBlocking(request, 0);
  return 1;
}

// ---- one pass -------------------------------------------------------------------------------

// One more failure of the current URL: the retry follows after the failure interval, and the
// URL is left once failures reach the maximum (marked invalid when the reply was the failure).
static void Tracker_CountFailure(TrackerStruct *tracker, int failedReply) {
  int32_t failureInterval = tracker->FailureInterval.load(std::memory_order_relaxed);
  int32_t maxFailures = tracker->MaxFailures.load(std::memory_order_relaxed);
  const char *plural = tracker->Failures == 1 ? "" : "s";
  // Logged before the interval is overwritten, because the line shows both the old and the new
  // value.
  if (failedReply) {
    Tracker_Log(tracker, "Tracker returned failure (%d time%s) interval changed from %d secs to %d secs.",
                tracker->Failures, plural, tracker->Interval, failureInterval);
  } else {
    Tracker_Log(tracker, "Failed to contact tracker (%d time%s) interval changed from %d secs to %d secs.",
                tracker->Failures, plural, tracker->Interval, failureInterval);
  }
  tracker->Failures++;
  tracker->Interval = failureInterval;
  if (failedReply) {
    Tracker_Post(tracker, kAlertError, "Tracker returned failure %d (max %d)", tracker->Failures, maxFailures);
  } else {
    Tracker_Post(tracker, kAlertError, "Tracker failure %d (max %d)", tracker->Failures, maxFailures);
  }
  // The test uses the raised count. Tracker_LeaveURL sets Failures back to 0, so the next URL
  // starts with a full allowance.
  if (tracker->Failures >= maxFailures) Tracker_LeaveURL(tracker, failedReply);
  TrackerInternal_SetStep(tracker, kTrackerWait);
}

// The request could not be made or ended without a complete 2xx answer. A failed stop ends the
// cycle instead: it is no failure of the URL.
static void Tracker_RequestFailed(TrackerStruct *tracker) {
  // Without this exit a stop could reach Tracker_LeaveURL, which sets the phase to starting and
  // would bring the download back to life.
  if (tracker->Phase.load(std::memory_order_relaxed) == kTrackerStopping) {
    Tracker_ForceIdle(tracker);
    return;
  }
  Tracker_CountFailure(tracker, 0);
}

static void Tracker_ReplyStep(TrackerStruct *tracker) {
  if (TrackerInternal_HandleReply(tracker)) {
    // A good reply clears both counters, so only failures in a row make the tracker leave a URL,
    // and a URL that works again takes part in the round as untried.
    tracker->Failures = 0;
    UrlListStruct *list = Tracker_AnnounceList(tracker);
    if (list != nullptr && tracker->CurrentURL != nullptr) UrlList_SetTries(list, tracker->CurrentURL, 0);
    TrackerInternal_SetStep(tracker, kTrackerWait);
  } else if (tracker->Phase.load(std::memory_order_relaxed) == kTrackerStopping) {
    Tracker_ForceIdle(tracker);
  } else {
    Tracker_CountFailure(tracker, 1);
  }
}

// The steps are tested one after another, not as alternatives, so one pass can go from waiting
// through sending to the first work on the request, and a finished request has its reply handled
// in the same pass. The caller has to keep calling, since a pass does not wait for the network.
int Tracker_Process(TrackerStruct *tracker) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  TrackerInternal_Lock(tracker);
  uint8_t phase = tracker->Phase.load(std::memory_order_relaxed);
  if (phase == kTrackerIdle || tracker->Base == nullptr) {
    TrackerInternal_Unlock(tracker);
    return 1;
  }
  if (phase == kTrackerStopping && tracker->Contacted == 0) {
    Tracker_Log(tracker, "Never contacted tracker - set to idle...");
    // A "started" still under way is dropped: nothing is sent for a download never announced.
    if (tracker->Step == kTrackerInFlight || tracker->Step == kTrackerReply) {
      WebGet_CloseConnection(tracker->Request, 1);
      TrackerInternal_SetStep(tracker, kTrackerWait);
    }
    TrackerInternal_SetPhase(tracker, kTrackerIdle);
    TrackerInternal_Unlock(tracker);
    return 1;
  }
  if (tracker->Step == kTrackerWait) {
    // An explicit request overrides the interval, but only in the waiting step: it never
    // interrupts a request in flight.
    bool due = tracker->ContactDue.load(std::memory_order_relaxed) != 0 ||
               Time_GetSeconds() - tracker->LastContact >= tracker->Interval;
    if (due) {
      if (Tracker_PickURL(tracker)) {
        TrackerInternal_SetStep(tracker, kTrackerSend);
      } else if (phase == kTrackerStopping) {
        Tracker_ForceIdle(tracker);
      }
    }
  }
  if (tracker->Step == kTrackerSend) {
    if (Tracker_Announce(tracker)) {
      TrackerInternal_SetStep(tracker, kTrackerInFlight);
    } else {
      Tracker_RequestFailed(tracker);
    }
  }
  if (tracker->Step == kTrackerInFlight) {
    uint32_t ok = 0;
    // A nonzero result means that the request is still running, and the step stays for the next
    // pass. On zero it has ended, and ok tells whether there is a reply to handle.
    if (WebGet_Process(tracker->Request, &ok) == 0) {
      if (ok != 0) {
        TrackerInternal_SetStep(tracker, kTrackerReply);
      } else {
        int32_t code = 0;
        char reason[80];
        WebGet_GetStatus(tracker->Request, &code);
        WebGet_GetStatusText(tracker->Request, reason, sizeof(reason));
        Core_Print("Tracker request ended with %d (%s)\n", code, static_cast<const char *>(reason));
        Tracker_RequestFailed(tracker);
      }
    }
  }
  if (tracker->Step == kTrackerReply) Tracker_ReplyStep(tracker);
  TrackerInternal_Unlock(tracker);
  return 1;
}
