// Torrent helper: the settings of one download as a record with defaults, applied to an engine
// download, and the helper command line that names the download's source and carries its few
// per-download switches. The controller writes that line and the helper reads it back; every
// value the line carries is one field, whatever it holds.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct ManagerStruct;
struct ManagerMemberStruct;

constexpr int kTorrentNameSize = 80;
constexpr int kTorrentPathSize = 320;
constexpr int kTorrentCommandLineSize = 10240;

// The message box every prompt of an open goes through: (owner, prompt key, text, caption,
// style, context) -> the box's answer. The keys are those of trnthlpr_open.h.
typedef int (*TorrentHelperMessageBoxFunction)(void *owner, const char *key, const char *text, const char *caption,
                                               unsigned style, void *context);

// Lookup of a user parameter by name: 1 with its value copied (cut to size), 0 when absent.
typedef int (*TorrentHelperParameterFunction)(echandle context, const char *name, char *buffer, int size);

struct TorrentOptionsStruct {
  int32_t PromptForOutput;
  int32_t PromptOnExit;
  int32_t AutoDeletePercent;
  int32_t StorageSlots;
  int32_t AutoDeleteIfEmpty;
  int32_t DeleteMetaFileOnSuccess;
  int32_t CopyFromInternetCache;
  uint8_t ListenAddress[4];  // network order; 0.0.0.0 listens on every interface
  uint32_t ListenPort;
  int32_t PeerLogging;
  int32_t HaveSuppression;
  int32_t HaveQueueSize;
  int32_t ReleaseOnChoke;
  int32_t PureSource;
  int32_t KeepAliveSeconds;
  int32_t SliceExponent;
  int32_t AddressAttempts;
  int32_t AddressRetrySeconds;
  int32_t ConnectIntervalSeconds;
  int32_t ConnectTimeoutSeconds;
  uint32_t PieceOrder;
  int32_t SplitRateLimit;
  uint32_t PeerExtra;
  char SeedingModeName[kTorrentNameSize];
  int32_t PartialExtensionOn;
  char PartialExtension[kTorrentNameSize];
  int32_t TrackerMaxFailures;
  int32_t TrackerFailureSeconds;
  int32_t MaxPeers;
  int32_t UploadLimitKB;
  int32_t DownloadLimitKB;
  int32_t ShapingState;
  char SaveFolder[kTorrentPathSize];  // with a trailing separator
  int32_t AcceleratorOn;
  char AcceleratorFolder[kTorrentPathSize];
  int32_t AppendTopLevelDirectory;
  int32_t SuggestOutputPath;
  int32_t DHTOn;
  TorrentHelperMessageBoxFunction MessageBoxFunction;  // copied from the override by each open
  void *MessageBoxContext;
};

// Zeroes the record and sets every default; SaveFolder is the user's desktop folder.
int TorrentHelper_InitOptions(TorrentOptionsStruct *options);

// The seeding mode of a name ("Normal", "Super", "Stealth", any case); 0 for any other text.
uint32_t TorrentHelper_SeedingMode(const char *name);

// Applies the record to the member's download, its peer set, address list and tracker, and to
// the manager's listen settings and storage. Always 1.
int TorrentHelper_ApplyOptions(ManagerStruct *manager, ManagerMemberStruct *member, const TorrentOptionsStruct *options);

// Writes the helper command line of a download from the controller's URLs and the user
// parameters "User.NoReliable", "User.NoPeer" and "User.MaxPeers" (read through lookup; the
// last only as its number). Every value is written as one field, quoted where it holds a blank
// or a quote. 0 with an error line and an empty buffer when the line does not fit in size.
int TorrentHelper_WriteCommandLine(char *buffer, int size, const char *metaURL, const char *downloadURL,
                                   const char *urlUniqueID, TorrentHelperParameterFunction lookup,
                                   echandle context);

// Adds a download to the manager (handed out in member, one reference the caller owns),
// applies the record and reads the switches of the command line. fileName and folder
// (kTorrentPathSize bytes each) receive "Filename" and "Path"; both are emptied first.
// 1 when the whole line was read. 0 with an error line when a field cannot be read, a switch
// lacks its value or a value does not fit where it goes: the download's source is then
// emptied, so opening it fails, and the member is still handed out for the caller to remove.
int TorrentHelper_ParseCommandLine(const char *commandLine, ManagerStruct *manager, TorrentOptionsStruct *options,
                                   ManagerMemberStruct **member, char *fileName, char *folder);
