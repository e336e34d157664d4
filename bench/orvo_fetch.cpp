// orvo-fetch: the engine driven through its own interface, the way the client sets up a
// download (manager, member with the client's default transfer options, metainfo from a file,
// save folder, existing-data check with resume files in the per-user cache folder, activation),
// for interop tests and benchmarks beside other clients. Data already in FOLDER is found by the check, so the same command seeds.
//
//   orvo-fetch [--port N] [--seed-seconds N] [--timeout-seconds N] [--web-only] [--down-limit BYTES]
//              [--web-reserve PIECES] [--log FILE] METAINFO FOLDER
//
// The torrent's own web seeds are used beside its peers; --web-only leaves the peers out.
// --web-reserve sets how many consecutive pieces one web-seed request may cover, as the skin's
// "ReliableSource_ReserveMaxPieces" does for the client (1 without it).
// --down-limit caps what the peer connections receive, in bytes a second (the download's rate
// limit, which the web seeds do not share).
//
// stderr: one progress line a second. stdout: "complete BYTES SECONDS" once every piece is
// verified and on disk, then "sources peers BYTES web BYTES first-byte SECONDS" (what each kind
// of source delivered, and when the first piece was verified, as libtorrent counts its first
// wanted bytes done). On the timeout, each web seed's state and the last reason a web seed was
// dropped for go to stderr. Exit 0 after seeding and the stop announce, 1 on a failure, 2 on the
// timeout. A failure's last lines on stderr are "failed: " with the step and the engine's first
// error of it, then its later ones ("  then: "); a download that its disk stops ends with
// "failed: " and the disk's reason ("... (the disk is full)"). SIGINT or SIGTERM ends the
// seeding early (exit 0), or the download before completion (exit 2), with the same orderly stop.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/kickstrt.h"
#include "BASE/manager.h"
#include "BASE/tracker.h"
#include "BASE/urllist.h"
#include "BASE/trnsport.h"
#include "BASE/webbase.h"
#include "BASE/webpeer.h"
#include "CLIENT/trnthlpr.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "runtime/core.h"
#include "runtime/file.h"
#include "runtime/thread.h"
#include "runtime/winsys.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitTimeout = 2;
// Short, so the first byte and the completion are timed closely in benchmarks.
constexpr uint32_t kPollMs = 5;

struct FetchOptions {
  uint32_t Port = 0;
  double SeedSeconds = 0;
  double TimeoutSeconds = 0;  // 0: none
  double DownLimit = 0;       // bytes a second; 0: none
  int32_t WebReserve = 1;     // pieces one web-seed request may cover
  bool WebOnly = false;
  const char *LogPath = nullptr;
  const char *Metainfo = nullptr;
  const char *Folder = nullptr;
};

FILE *gLog = nullptr;
// The engine's error lines of the step that failed: the first names the cause, the later ones
// what gave up because of it. Lines come from the engine thread too.
constexpr int kKeptErrors = 8;
std::mutex gErrorsLock;
char gErrors[kKeptErrors][320];
int gErrorCount = 0;
char gLastWebClose[1024];

// Every engine line goes through here: errors kept for the failure reason, all copied to --log.
int FetchPrintLine(const char *text) {
  if (strncmp(text, "**** ", 5) == 0) {
    std::lock_guard<std::mutex> hold(gErrorsLock);
    if (gErrorCount < kKeptErrors) {
      char *kept = gErrors[gErrorCount++];
      snprintf(kept, sizeof(gErrors[0]), "%s", text + 5);
      size_t length = strlen(kept);
      while (length > 0 && (kept[length - 1] == '\n' || kept[length - 1] == '\r')) kept[--length] = 0;
    }
  }
  // A web seed's connection logs why it closed; kept as the reason when the download cannot finish.
  const char *closing = strstr(text, "Closing at [");
  if (closing != nullptr) {
    snprintf(gLastWebClose, sizeof(gLastWebClose), "%s", closing + 12);
    char *end = strchr(gLastWebClose, ']');
    if (end != nullptr) *end = 0;
  }
  if (gLog != nullptr) {
    fputs(text, gLog);
    fflush(gLog);
  }
  return 1;
}

int Usage() {
  fprintf(stderr,
          "usage: orvo-fetch [--port N] [--seed-seconds N] [--timeout-seconds N] [--web-only] [--down-limit BYTES] "
          "[--web-reserve PIECES] [--log FILE] METAINFO FOLDER\n");
  return kExitFailure;
}

int ParseNumber(const char *text, double *value) {
  char *end = nullptr;
  double parsed = strtod(text, &end);
  if (end == text || *end != 0 || !(parsed >= 0)) return 0;
  *value = parsed;
  return 1;
}

int ParseOptions(int argc, char **argv, FetchOptions *options) {
  int positional = 0;
  for (int at = 1; at < argc; at++) {
    std::string word = argv[at];
    double number = 0;
    if (word == "--web-only") {
      options->WebOnly = true;
    } else if (word == "--port" || word == "--seed-seconds" || word == "--timeout-seconds" || word == "--down-limit" ||
               word == "--web-reserve" || word == "--log") {
      if (at + 1 >= argc) return 0;
      const char *value = argv[++at];
      if (word == "--log") {
        options->LogPath = value;
        continue;
      }
      if (!ParseNumber(value, &number)) return 0;
      if (word == "--port") {
        if (number > 65535) return 0;
        options->Port = static_cast<uint32_t>(number);
      } else if (word == "--seed-seconds") {
        options->SeedSeconds = number;
      } else if (word == "--down-limit") {
        options->DownLimit = number;
      } else if (word == "--web-reserve") {
        if (number < 1 || number > 65536 || number != static_cast<int32_t>(number)) return 0;
        options->WebReserve = static_cast<int32_t>(number);
      } else {
        options->TimeoutSeconds = number;
      }
    } else if (word.rfind("--", 0) == 0) {
      return 0;
    } else if (positional == 0) {
      options->Metainfo = argv[at];
      positional++;
    } else if (positional == 1) {
      options->Folder = argv[at];
      positional++;
    } else {
      return 0;
    }
  }
  return positional == 2;
}

void StartRuntime(const FetchOptions &options) {
  Core_CreateLock();
  Memory_EnableTracking(1);
  Memory_Init(kMemoryNoLimit);
  if (options.LogPath != nullptr) gLog = fopen(options.LogPath, "w");
  Core_SetPrintCallback(FetchPrintLine);
  Core_SetLogOptions(nullptr, kCoreConsole);
  // Sockets and files share one descriptor limit.
  Platform_RaiseDescriptorLimit();
  Thread_ModuleInit();
  Alert_Init();
  Transport_Init();
}

void StopRuntime() {
  Transport_Exit();
  Alert_Free();
  Thread_ModuleExit();
  if (gLog != nullptr) fclose(gLog);
  gLog = nullptr;
}

std::atomic<int> gCompleted{0};
std::atomic<double> gCompletedAt{0};
volatile sig_atomic_t gStopAsked = 0;

// SIGINT and SIGTERM end the run as the seeding time would: the download stops and announces it.
void AskStop(int) { gStopAsked = 1; }

int OnComplete(BaseStruct *, echandle) {
  if (!gCompleted) gCompletedAt = Time_GetSeconds();
  gCompleted = 1;
  return 1;
}

// The engine as the client drives it: one manager, one download.
struct Fetch {
  ManagerStruct *Manager = nullptr;
  ManagerMemberStruct *Member = nullptr;
  BaseStruct *Base = nullptr;
  ContentStruct *Content = nullptr;
  uint64_t TotalSize = 0;
  char TrackerStatus[kContentTextSize] = {};

  // The step, then every error line the engine gave for it.
  int Fail(const char *what) {
    std::lock_guard<std::mutex> hold(gErrorsLock);
    fprintf(stderr, "failed: %s%s%s\n", what, gErrorCount > 0 ? ": " : "", gErrorCount > 0 ? gErrors[0] : "");
    for (int at = 1; at < gErrorCount; at++) fprintf(stderr, "  then: %s\n", gErrors[at]);
    return 0;
  }
  // Errors before a step belong to earlier ones.
  static void ForgetErrors() {
    std::lock_guard<std::mutex> hold(gErrorsLock);
    gErrorCount = 0;
  }

  int Setup(const FetchOptions &options) {
    Manager_Create(&Manager);
    char temp[kFilePathSize] = {};
    if (WinSys_GetTempFolder(temp, sizeof(temp))) {
      KickstartStruct *kick = nullptr;
      Manager_GetKickstart(Manager, &kick);
      char folder[kFilePathSize];
      String_Format(folder, sizeof(folder), "%sKorvaneCache", static_cast<const char *>(temp));
      Kickstart_SetPath(kick, folder);
      Kickstart_SetEnabled(kick, 1);
      Kickstart_SetFlags(kick, kKickstartPerDownload);
    }
    // The client's transfer options with their defaults, applied as the client applies them.
    TorrentOptionsStruct transfer;
    TorrentHelper_InitOptions(&transfer);
    transfer.ListenPort = options.Port;
    Manager_AddMember(Manager, &Member);
    Manager_GetMemberBase(Manager, Member, &Base);
    Base_GetContent(Base, &Content);
    TorrentHelper_ApplyOptions(Manager, Member, &transfer);
    Content_SetSliceSize(Content, 1 << transfer.SliceExponent);
    Content_SetSource(Content, kContentSourceFile, options.Metainfo);
    ForgetErrors();
    if (!Content_Initialize(Content)) return Fail("the metainfo cannot be used");
    ForgetErrors();
    Content_GetTotalSize(Content, &TotalSize);
    if (options.WebOnly) {
      UrlListStruct *sources = nullptr;
      int count = 0;
      if (Content_GetReliableList(Content, &sources)) UrlList_GetCount(sources, &count);
      if (count == 0) return Fail("--web-only, but the metainfo names no web seed (\"reliable\" or \"reliable-list\")");
    }
    // A torrent of several files goes into a folder of its own name, as the client puts it.
    std::string output = options.Folder;
    if (output.empty() || output.back() != '/') output += '/';
    int32_t files = 0;
    Content_GetFileCount(Content, &files);
    FileListStruct *list = nullptr;
    Content_GetFileList(Content, &list);
    char root[kFilePathSize] = {};
    if (files > 1 && list != nullptr) FileList_GetRootPath(list, root, sizeof(root));
    if (root[0] != 0) output += std::string(root) + "/";
    Content_SetOutputPath(Content, output.c_str());
    Base_SetCompleteCallback(Base, 0, OnComplete);
    if (options.WebOnly) Base_SetPeerEnabled(Base, 0);
    if (options.WebReserve > 1) {
      WebBaseStruct *web = nullptr;
      Base_GetWebBase(Base, &web);
      WebBase_SetReserveMaxPieces(web, options.WebReserve);
    }
    if (options.DownLimit > 0) Base_SetRateLimit(Base, 1, options.DownLimit, 0);
    ForgetErrors();
    if (!Manager_SetActive(Manager, 1)) return Fail("the engine thread cannot start");
    ForgetErrors();
    if (!Content_ScanExisting(Content, 1)) return Fail("the files cannot be created or checked");
    Base_SetActive(Base, 1);
    return 1;
  }

  void Teardown() {
    if (Manager == nullptr) return;
    if (Member != nullptr) {
      if (Base != nullptr) Base_SetActive(Base, 0);
      Manager_RemoveMember(Manager, Member);
      Manager_ReleaseMember(Manager, &Member);
    }
    Manager_SetActive(Manager, 0);
    Manager_Destroy(&Manager);
  }

  void PrintProgress(double elapsed) {
    uint64_t left = 0;
    Content_GetBytesLeft(Content, &left);
    double percent = TotalSize == 0 ? 100.0 : 100.0 * static_cast<double>(TotalSize - left) / TotalSize;
    double down[3] = {}, up[3] = {};
    Base_GetReadRates(Base, &down[0], &down[1], &down[2]);
    Base_GetWriteRates(Base, &up[0], &up[1], &up[2]);
    uint64_t in = 0, out = 0;
    Base_CountConnections(Base, &in, &out);
    fprintf(stderr, "%6.1fs %5.1f%% down %.1f kB/s up %.1f kB/s peers %llu\n", elapsed, percent, down[0] / 1024.0,
            up[0] / 1024.0, static_cast<unsigned long long>(in + out));
    PrintTrackerStatus();
  }

  // The tracker's status line whenever it changes, so a failing tracker shows why.
  void PrintTrackerStatus() {
    TrackerStruct *tracker = nullptr;
    Base_GetTracker(Base, &tracker);
    char status[kContentTextSize] = {};
    Tracker_GetStatus(tracker, status, sizeof(status));
    if (strcmp(status, TrackerStatus) == 0) return;
    String_CopyN(TrackerStatus, status, sizeof(TrackerStatus));
    size_t length = strlen(status);
    while (length > 0 && (status[length - 1] == '\n' || status[length - 1] == '\r')) status[--length] = 0;
    fprintf(stderr, "tracker: %s\n", status);
  }

  // 1 with the reason printed when the download can no longer keep its data on disk.
  int Faulted() {
    uint32_t fault = 0;
    char reason[kContentTextSize] = {};
    Content_GetWriteFault(Content, &fault, reason, sizeof(reason));
    if (!fault) return 0;
    fprintf(stderr, "failed: %s\n", reason);
    return 1;
  }

  void PrintTrackerReason() {
    TrackerStruct *tracker = nullptr;
    Base_GetTracker(Base, &tracker);
    char reason[kContentTextSize] = {};
    Tracker_GetFailureReason(tracker, reason, sizeof(reason));
    if (reason[0] != 0) fprintf(stderr, "tracker: %s\n", reason);
  }

  uint64_t BytesLeft() {
    uint64_t left = 0;
    Content_GetBytesLeft(Content, &left);
    return left;
  }

  void PrintSources(double firstByte) {
    BitBaseStruct *peers = nullptr;
    WebBaseStruct *web = nullptr;
    Base_GetBitBase(Base, &peers);
    Base_GetWebBase(Base, &web);
    uint64_t peer[5] = {}, seed[5] = {};
    BitBase_GetTotals(peers, &peer[0], &peer[1], &peer[2], &peer[3], &peer[4]);
    WebBase_GetTotals(web, &seed[0], &seed[1], &seed[2], &seed[3], &seed[4]);
    printf("sources peers %llu web %llu first-byte %.3f\n", static_cast<unsigned long long>(peer[0]),
           static_cast<unsigned long long>(seed[0]), firstByte);
    fflush(stdout);
  }

  void PrintWebSeeds() {
    WebBaseStruct *set = nullptr;
    Base_GetWebBase(Base, &set);
    WebBaseMemberStruct *member = nullptr;
    for (int more = WebBase_FirstPeer(set, &member); more; more = WebBase_NextPeer(set, member, &member)) {
      char url[kWebBaseUrlSize] = {}, state[64] = {};
      WebPeer_GetUrl(member->Connection, url, sizeof(url));
      WebPeer_GetStateName(member->Connection, state, sizeof(state));
      fprintf(stderr, "web seed %s: %s\n", url, state);
    }
    if (gLastWebClose[0] != 0) fprintf(stderr, "web seed dropped: %s\n", gLastWebClose);
  }

  int Complete() {
    uint32_t onDisk = 0;
    Base_IsComplete(Base, &onDisk);
    return gCompleted && onDisk;
  }
};

int Run(const FetchOptions &options) {
  Fetch fetch;
  int result = 0;
  if (!fetch.Setup(options)) {
    result = kExitFailure;
  } else {
    double started = Time_GetSeconds();
    double lastPrint = started;
    double completedAt = 0;
    double firstByte = 0;
    uint64_t leftAtStart = fetch.BytesLeft();
    for (;;) {
      Platform_Sleep(kPollMs);
      double now = Time_GetSeconds();
      if (now - lastPrint >= 1.0) {
        fetch.PrintProgress(now - started);
        lastPrint = now;
      }
      if (fetch.Faulted()) {
        result = kExitFailure;
        break;
      }
      if (firstByte == 0 && fetch.BytesLeft() < leftAtStart) firstByte = now - started;
      if (completedAt == 0 && fetch.Complete()) {
        completedAt = now;
        double took = (gCompletedAt > started ? gCompletedAt.load() : now) - started;
        printf("complete %llu %.3f\n", static_cast<unsigned long long>(fetch.TotalSize), took);
        fflush(stdout);
        fetch.PrintSources(firstByte);
      }
      if (completedAt != 0 && (now - completedAt >= options.SeedSeconds || gStopAsked)) break;
      if (gStopAsked) {
        fprintf(stderr, "stopped before completion\n");
        result = kExitTimeout;
        break;
      }
      if (completedAt == 0 && options.TimeoutSeconds > 0 && now - started >= options.TimeoutSeconds) {
        fprintf(stderr, "timeout after %.0f s\n", options.TimeoutSeconds);
        fetch.PrintTrackerReason();
        fetch.PrintWebSeeds();
        result = kExitTimeout;
        break;
      }
    }
  }
  fetch.Teardown();
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  FetchOptions options;
  if (!ParseOptions(argc, argv, &options)) return Usage();
  signal(SIGINT, AskStop);
  signal(SIGTERM, AskStop);
  StartRuntime(options);
  int result = Run(options);
  StopRuntime();
  return result;
}
