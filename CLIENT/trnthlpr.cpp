// Torrent helper: the option record of one download, how it reaches the engine, and the helper
// command line between the controller and the open step. The controller's values (URLs and
// the user parameters) arrive from the skin and the process command line, so the writer makes
// each one a single field and the reader takes every value field as it stands: no value can
// turn into further switches.
#include "CLIENT/trnthlpr.h"

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/metafile.h"
#include "BASE/picker.h"
#include "BASE/storage.h"
#include "BASE/tracker.h"
#include "runtime/cmdline.h"
#include "runtime/file.h"
#include "runtime/winsys.h"

namespace {

// Fills an option record with defaults, pushes such a record into the engine's objects, and
// translates the helper command line in both directions. Parsing adds a member to the manager,
// applies the whole record to it and only then walks the switches, so a switch overrides the
// option for the same setting. The switch table drives that walk: it says how many value fields
// follow a name and how long each may be, and ApplySwitch carries out the entry. The writer
// produces only a few of the switches the reader knows, and both return 0 when a line cannot be
// completed.
constexpr char kProgramField[] = "SkinTorrent";
// Holds a switch name or the formatted peer count. The longest name in the table has 19
// characters, and the longest peer count text, with -2147483648, has 22.
constexpr int kSwitchFieldSize = 80;
// The content keeps one byte of its source text free for a separator.
constexpr int kSourceLimit = kContentTextSize - 2;
// One less than the path buffers, leaving room for the terminator when ApplySwitch copies a file
// name or folder.
constexpr int kPathLimit = kTorrentPathSize - 1;
constexpr int64_t kPortLimit = 65535;
constexpr int64_t kBytesPerKB = 1024;
constexpr int64_t kLimitCeiling = 0x7FFFFFFF;

// Starts from a zeroed record, so a field not named here defaults to 0. The text fields are filled
// at run time by TorrentHelper_InitOptions.
constexpr TorrentOptionsStruct kDefaults = [] {
  TorrentOptionsStruct o{};
  o.PromptForOutput = 1;
  o.StorageSlots = kStorageDefaultSlots;
  o.CopyFromInternetCache = 1;
  o.ListenPort = 6881;
  o.HaveSuppression = 1;
  o.HaveQueueSize = 16;
  o.PureSource = 1;
  o.KeepAliveSeconds = 120;
  o.SliceExponent = 14;
  o.AddressAttempts = 1;
  o.AddressRetrySeconds = 120;
  o.ConnectIntervalSeconds = 2;
  o.ConnectTimeoutSeconds = 15;
  o.PieceOrder = kPieceScarcity;
  o.SplitRateLimit = 1;
  o.PeerExtra = 30;
  o.PartialExtensionOn = 1;
  o.TrackerMaxFailures = 3;
  o.TrackerFailureSeconds = 30;
  o.MaxPeers = 50;
  o.AppendTopLevelDirectory = 1;
  o.SuggestOutputPath = 1;
  return o;
}();

// The position in this array is the mode number handed to the peer set, so the order must not
// change.
constexpr const char *kSeedingModeNames[] = {"Normal", "Super", "Stealth"};

// A rate in kB/s as bytes/s within the peer set's 32-bit limit; 0 (none) for 0 or less.
uint32_t LimitBytes(int32_t kilobytes) {
  if (kilobytes <= 0) return 0;
  // The product is formed in 64 bits so that it cannot overflow before the cap. 2097151 kB gives
  // 2147482624 bytes and passes; 2097152 kB would give 2147483648 and is cut to 2147483647.
  int64_t bytes = static_cast<int64_t>(kilobytes) * kBytesPerKB;
  return static_cast<uint32_t>(bytes > kLimitCeiling ? kLimitCeiling : bytes);
}

// Appends text to the line; 0 when it does not fit.
int AppendText(char *buffer, int size, int *used, const char *text) {
  int length = String_Length(text);
  // The extra 1 is the terminator: "SkinTorrent" has 11 characters and needs a size of at least
  // 12. A piece that does not fit is not written at all, but earlier pieces stay in the buffer, so
  // the caller has to discard the line.
  if (*used + length + 1 > size) return 0;
  String_Copy(buffer + *used, text);
  *used += length;
  return 1;
}

// Appends " " and the value as one field: quoted (inner quotes doubled) when it is empty or
// holds a separator or a quote, so the field reader gives back exactly the value.
int AppendValue(char *buffer, int size, int *used, const char *value) {
  // An empty value written bare would leave no field, and the reader would take the next switch as
  // the value.
  bool quote = value[0] == 0;
  for (const char *p = value; *p != 0 && !quote; p++) {
    quote = *p == '"' || String_IsBlank(static_cast<unsigned char>(*p));
  }
  if (!AppendText(buffer, size, used, quote ? " \"" : " ")) return 0;
  if (!quote) return AppendText(buffer, size, used, value);
  for (const char *p = value; *p != 0; p++) {
    // An ordinary character becomes a one-character string and a quote becomes two, so the value a
    // b"c is written as "a b""c".
    char piece[3] = {*p, *p == '"' ? '"' : '\0', 0};
    if (!AppendText(buffer, size, used, piece)) return 0;
  }
  return AppendText(buffer, size, used, "\"");
}

enum SwitchId {
  kSwitchNotPureSource,
  kSwitchFilename,
  kSwitchPath,
  kSwitchTorrentAgent,
  kSwitchMetaFile,
  kSwitchMetaURL,
  kSwitchPort,
  kSwitchIP,
  kSwitchRateLimit,
  kSwitchOrder,
  kSwitchHaveSuppression,
  kSwitchMaxPeers,
  kSwitchNoStrictEnforcement,
  kSwitchNoReliable,
  kSwitchNoPeer,
  kSwitchDownloadURL,
  kSwitchURLUniqueID,
};

// One row of the table that steers the parser. Values may be at most 2, because the value array in
// TorrentHelper_ParseCommandLine has two rows; Limit applies to each value separately.
struct SwitchEntry {
  const char *Name;
  SwitchId Id;
  int Values;
  int Limit;  // longest value in characters
};

constexpr SwitchEntry kSwitches[] = {
    {"NotPureSource", kSwitchNotPureSource, 0, 0},
    {"Filename", kSwitchFilename, 1, kPathLimit},
    {"Path", kSwitchPath, 1, kPathLimit},
    {"TorrentAgent", kSwitchTorrentAgent, 1, kPathLimit},
    {"MetaFile", kSwitchMetaFile, 1, kSourceLimit},
    {"MetaURL", kSwitchMetaURL, 1, kSourceLimit},
    {"Port", kSwitchPort, 1, kPathLimit},
    {"IP", kSwitchIP, 1, kPathLimit},
    {"RateLimit", kSwitchRateLimit, 2, kPathLimit},
    {"Order", kSwitchOrder, 1, kPathLimit},
    {"HaveSuppression", kSwitchHaveSuppression, 1, kPathLimit},
    {"MaxPeers", kSwitchMaxPeers, 1, kPathLimit},
    {"NoStrictEnforcement", kSwitchNoStrictEnforcement, 0, 0},
    {"NoReliable", kSwitchNoReliable, 0, 0},
    {"NoPeer", kSwitchNoPeer, 0, 0},
    {"DownloadURL", kSwitchDownloadURL, 1, kSourceLimit},
    // Read by the open step itself; consumed here with its value so the value is never taken
    // for a switch.
    {"URLUniqueID", kSwitchURLUniqueID, 1, kSourceLimit},
};

const SwitchEntry *FindSwitch(const char *field) {
  // The first character is the switch mark and is not checked.
  if (field[0] == 0) return nullptr;
  // Case is ignored, which is what lets the writer's /NORELIABLE and /MAXPEERS match their
  // entries.
  for (const SwitchEntry &entry : kSwitches) {
    if (String_EqualNoCase(field + 1, entry.Name)) return &entry;
  }
  return nullptr;
}

// Everything a switch may act on, collected once before the first switch is read. FileName and
// Folder are the caller's buffers and must hold kTorrentPathSize characters each.
struct ParseTargets {
  ManagerStruct *Manager;
  BaseStruct *Base;
  BitBaseStruct *BitBase;
  ContentStruct *Content;
  MetaFileStruct *MetaFile;
  uint32_t EngineRunning;
  char *FileName;
  char *Folder;
};

// Only the first entry.Values rows of values belong to this switch; the others may be unset or
// left from an earlier one, so a case must not read beyond its own count. A value refused here
// raises an alert or is ignored, and parsing goes on.
void ApplySwitch(const ParseTargets &t, const SwitchEntry &entry, char values[2][kTorrentCommandLineSize]) {
  const char *value = values[0];
  switch (entry.Id) {
    case kSwitchNotPureSource:
      BitBase_SetPureSource(t.BitBase, 0);
      break;
    case kSwitchFilename:
      String_CopyN(t.FileName, value, kTorrentPathSize);
      break;
    case kSwitchPath:
      String_CopyN(t.Folder, value, kTorrentPathSize);
      break;
    case kSwitchTorrentAgent:
      Manager_SetPeerIdPrefix(t.Manager, value);
      break;
    case kSwitchMetaFile:
      Content_SetSource(t.Content, kContentSourceFile, value);
      break;
    case kSwitchMetaURL:
      Content_SetSource(t.Content, kContentSourceURL, value);
      break;
    case kSwitchDownloadURL:
      Content_SetSource(t.Content, kContentSourceDownloadURL, value);
      break;
    case kSwitchPort: {
      // With the engine already running, the port and address switches are skipped without an
      // alert.
      if (t.EngineRunning) break;
      int64_t port = String_ToInt(value);
      // The range is checked on the 64-bit number, before the cast could wrap it: 65535 is
      // accepted, while 65536 is reported and leaves the port from the options in place.
      if (port < 0 || port > kPortLimit) {
        Alert_Post(kAlertError, kAlertLevelNormal, "Port out of range (%s)", value);
        break;
      }
      Manager_SetListenPort(t.Manager, static_cast<uint32_t>(port));
      break;
    }
    case kSwitchIP: {
      if (t.EngineRunning) break;
      uint8_t address[4];
      // Text that is not an IPv4 address is ignored, and the address from the options stays.
      if (String_ToIPv4(value, address)) Manager_SetListenAddress(t.Manager, address);
      break;
    }
    case kSwitchRateLimit:
      // Both numbers are passed on as written, without the kB conversion that LimitBytes does for
      // the option record.
      Base_SetRateLimit(t.Base, 1, static_cast<double>(String_ToInt(values[0])),
                        static_cast<double>(String_ToInt(values[1])));
      break;
    case kSwitchOrder: {
      int64_t order = String_ToInt(value);
      if (order < kPieceSequential || order > kPieceSequentialRanged) {
        Alert_Post(kAlertError, kAlertLevelNormal, "Piece order out of range (%s)", value);
        break;
      }
      Base_SetChunkSelection(t.Base, static_cast<uint32_t>(order));
      break;
    }
    case kSwitchHaveSuppression:
      // The value is read and ignored: the switch always turns suppression on.
      BitBase_SetHaveSuppression(t.BitBase, 1);
      break;
    case kSwitchMaxPeers:
      BitBase_SetMaxPeers(t.BitBase, static_cast<int32_t>(String_ToInt(value)));
      break;
    case kSwitchNoStrictEnforcement:
      MetaFile_SetStrict(t.MetaFile, 0);
      break;
    case kSwitchNoReliable:
      Base_SetReliableEnabled(t.Base, 0);
      break;
    case kSwitchNoPeer:
      Base_SetPeerEnabled(t.Base, 0);
      break;
    case kSwitchURLUniqueID:
      break;
  }
}

}  // namespace

int TorrentHelper_InitOptions(TorrentOptionsStruct *options) {
  CORE_CHECK_POINTER(options);
  *options = kDefaults;
  // The assignment above replaces the whole record, so the texts have to be filled in after it.
  String_CopyN(options->SeedingModeName, "Normal", kTorrentNameSize);
  String_CopyN(options->PartialExtension, ".partial", kTorrentNameSize);
  if (WinSys_GetSpecialFolder(kFolderDesktopDirectory, options->SaveFolder, kTorrentPathSize)) {
    File_NormalizePath(options->SaveFolder, 1);
  } else {
    options->SaveFolder[0] = 0;
  }
  return 1;
}

uint32_t TorrentHelper_SeedingMode(const char *name) {
  CORE_CHECK_POINTER(name);
  for (uint32_t mode = 0; mode < sizeof(kSeedingModeNames) / sizeof(kSeedingModeNames[0]); mode++) {
    if (String_EqualNoCase(name, kSeedingModeNames[mode])) return mode;
  }
  // An unknown name is not reported; it counts as normal seeding.
  return kSeedingNormal;
}

int TorrentHelper_ApplyOptions(ManagerStruct *manager, ManagerMemberStruct *member, const TorrentOptionsStruct *options) {
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(options);
  BaseStruct *base = nullptr;
  BitBaseStruct *set = nullptr;
  IPListStruct *addresses = nullptr;
  TrackerStruct *tracker = nullptr;
  StorageStruct *storage = nullptr;
  // The peer set, address list and tracker are reached through the member's base, but storage
  // comes from the manager. Storage, listen port and listen address are therefore set at manager
  // level, not for this member alone.
  Manager_GetMemberBase(manager, member, &base);
  Base_GetBitBase(base, &set);
  Base_GetIPList(base, &addresses);
  Base_GetTracker(base, &tracker);
  Manager_GetStorage(manager, &storage);

  Base_SetVerbose(base, 1);
  Tracker_SetFailureInterval(tracker, options->TrackerFailureSeconds);
  Tracker_SetMaxFailures(tracker, options->TrackerMaxFailures);
  Manager_SetListenPort(manager, options->ListenPort);
  Manager_SetListenAddress(manager, options->ListenAddress);
  BitBase_SetSeedingMode(set, TorrentHelper_SeedingMode(options->SeedingModeName));
  BitBase_SetPeerExtra(set, options->PeerExtra);
  Base_SetChunkSelection(base, options->PieceOrder);
  BitBase_SetHaveSuppression(set, options->HaveSuppression != 0);
  BitBase_SetHaveQueueSize(set, options->HaveQueueSize);
  BitBase_SetReleaseOnChoke(set, options->ReleaseOnChoke != 0);
  BitBase_SetPeerLogging(set, options->PeerLogging != 0);
  // The option record holds kB/s and the peer set takes bytes/s; 0 or a negative option means no
  // limit.
  BitBase_SetRateLimits(set, LimitBytes(options->DownloadLimitKB), LimitBytes(options->UploadLimitKB));
  BitBase_SetSplitRateLimit(set, options->SplitRateLimit != 0);
  BitBase_SetPureSource(set, options->PureSource != 0);
  BitBase_SetMaxPeers(set, options->MaxPeers);
  BitBase_SetKeepAliveInterval(set, options->KeepAliveSeconds);
  IPList_SetMaxAttempts(addresses, options->AddressAttempts);
  IPList_SetRetryInterval(addresses, options->AddressRetrySeconds);
  BitBase_SetConnectTimeout(set, options->ConnectTimeoutSeconds);
  BitBase_SetConnectInterval(set, options->ConnectIntervalSeconds);
  // Only a value of exactly 1 selects the record's extension, unlike the options above, where
  // anything but 0 counts as on.
  Storage_SetExtension(storage, options->PartialExtensionOn == 1 ? options->PartialExtension : "");
  Storage_SetSlotCount(storage, options->StorageSlots);
  return 1;
}

int TorrentHelper_WriteCommandLine(char *buffer, int size, const char *metaURL, const char *downloadURL,
                                   const char *urlUniqueID, TorrentHelperParameterFunction lookup,
                                   echandle context) {
  CORE_CHECK_POINTER(buffer);
  CORE_CHECK_POINTER(metaURL);
  CORE_CHECK_POINTER(downloadURL);
  CORE_CHECK_POINTER(urlUniqueID);
  CORE_CHECK_POINTER(lookup);
  CORE_ASSERT(size > 0, "Command line buffer has no room");
  int used = 0;
  buffer[0] = 0;
  // Once fits is 0, the short-circuit tests stop further appends, so a later, shorter piece cannot
  // slip in behind a missing one. The result is checked once at the end.
  int fits = AppendText(buffer, size, &used, kProgramField);
  // The meta URL wins: when both URLs are given, the download URL is left out of the line.
  if (metaURL[0] != 0) {
    fits = fits && AppendText(buffer, size, &used, " /MetaURL") && AppendValue(buffer, size, &used, metaURL);
  } else {
    fits = fits && AppendText(buffer, size, &used, " /DownloadURL") && AppendValue(buffer, size, &used, downloadURL);
  }
  if (urlUniqueID[0] != 0) {
    fits = fits && AppendText(buffer, size, &used, " /URLUniqueID") && AppendValue(buffer, size, &used, urlUniqueID);
  }
  char value[kTorrentPathSize];
  // The switch is written whenever the lookup returns nonzero; the text in value is not examined.
  // The same holds for User.NoPeer below.
  if (lookup(context, "User.NoReliable", value, sizeof(value))) {
    fits = fits && AppendText(buffer, size, &used, " /NORELIABLE");
  }
  if (lookup(context, "User.NoPeer", value, sizeof(value))) fits = fits && AppendText(buffer, size, &used, " /NOPEER");
  if (lookup(context, "User.MaxPeers", value, sizeof(value))) {
    // Only the number goes into the line, never the parameter's text.
    char number[kSwitchFieldSize];
    String_Format(number, sizeof(number), " /MAXPEERS %d", static_cast<int32_t>(String_ToInt(value)));
    fits = fits && AppendText(buffer, size, &used, number);
  }
  // A cut line could lack a switch or half a value, so the buffer is emptied rather than left with
  // a part.
  if (!fits) {
    buffer[0] = 0;
    Alert_Post(kAlertError, kAlertLevelNormal, "Command line too long (%d)", size);
    return 0;
  }
  return 1;
}

int TorrentHelper_ParseCommandLine(const char *commandLine, ManagerStruct *manager, TorrentOptionsStruct *options,
                                   ManagerMemberStruct **member, char *fileName, char *folder) {
  CORE_CHECK_POINTER(commandLine);
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(options);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(fileName);
  CORE_CHECK_POINTER(folder);
  int count = 0;
  Core_CountArguments(commandLine, &count);
  ParseTargets t{};
  t.Manager = manager;
  t.FileName = fileName;
  t.Folder = folder;
  // The member is added before anything is parsed and is not removed when a later field fails, so
  // the caller has it in *member even after a 0.
  Manager_AddMember(manager, member);
  Manager_GetMemberBase(manager, *member, &t.Base);
  Base_GetBitBase(t.Base, &t.BitBase);
  Base_GetContent(t.Base, &t.Content);
  Content_GetMetaFile(t.Content, &t.MetaFile);
  Manager_IsActive(manager, &t.EngineRunning);
  // Has to run before the switches: with MaxPeers 50 in the options and /MAXPEERS 20 on the line,
  // 20 must be the last value set.
  TorrentHelper_ApplyOptions(manager, *member, options);
  fileName[0] = 0;
  folder[0] = 0;

  char values[2][kTorrentCommandLineSize];
  // Field 0 is the program name and is skipped.
  int n = 1;
  while (n < count) {
    char field[kSwitchFieldSize];
    if (!Core_GetArgument(commandLine, n, field, sizeof(field))) {
      Alert_Post(kAlertError, kAlertLevelNormal, "Couldn't get field (%d)", n);
      Content_SetSource(t.Content, 0, "");
      return 0;
    }
    const SwitchEntry *entry = FindSwitch(field);
    n++;
    // Only this one field is skipped. Whatever follows an unknown switch is examined as a switch
    // itself, so a switch that carries a value needs a table entry even if nothing is done with
    // it.
    if (entry == nullptr) continue;
    // Index n moves along with the values. In "SkinTorrent /RateLimit 10 20 /NoPeer" the name is
    // field 1, the values are fields 2 and 3, and the outer loop continues at field 4.
    for (int v = 0; v < entry->Values; v++, n++) {
      const char *start = nullptr;
      const char *end = nullptr;
      if (n >= count || !Core_FindArgument(commandLine, n, nullptr, &start, &end)) {
        Alert_Post(kAlertError, kAlertLevelNormal, "Couldn't get field (%d)", n);
        Content_SetSource(t.Content, 0, "");
        return 0;
      }
      Core_CopyArgument(start, end, values[v], kTorrentCommandLineSize);
      // Checked before the switch is applied, so an overlong path or URL ends the parse instead of
      // being used in shortened form.
      if (String_Length(values[v]) > entry->Limit) {
        Alert_Post(kAlertError, kAlertLevelNormal, "Value of %s too long (%d > %d)", entry->Name,
                   String_Length(values[v]), entry->Limit);
        Content_SetSource(t.Content, 0, "");
        return 0;
      }
    }
    // Each switch takes effect at once. When a later field fails, the earlier ones stay applied,
    // and a repeated switch such as /MaxPeers ends with its last value.
    ApplySwitch(t, *entry, values);
  }
  return 1;
}
