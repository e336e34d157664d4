// Resume files: an XML record of a download's output folder, its files (name, modification
// time, size, selection), the bit field of verified pieces and the info hash, so that a download
// started again can skip hashing the data on disk. One per manager, shared by all downloads; a
// per-download document and its lock serve every save and load. A resume file is written only
// after the download's files are written out and synced, atomically, and refused when a file
// changed after it was written.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct FileStruct;
struct ManagerStruct;
struct XMLStruct;

constexpr uint32_t kKickstartPerDownload = 1;
constexpr uint32_t kKickstartManagerDocument = 2;
constexpr int kKickstartPathSize = 320;
constexpr int kKickstartScratchSize = 10240;
// How far (in packed minutes) a file's time may differ from the one recorded.
constexpr uint32_t kKickstartTimeSlack = 5;

struct KickstartStruct {
  const char *ClassCheck;
  uint32_t Enabled;
  uint32_t DeleteAfterUse;
  uint32_t Flags;
  MutexStruct *DocumentLock;
  XMLStruct *Document;
  FileStruct *File;
  MutexStruct *ManagerLock;
  XMLStruct *ManagerDocument;
  char Folder[kKickstartPathSize];
  uint8_t *Scratch;
  int32_t ScratchSize;
};

int Kickstart_Create(KickstartStruct **kick);
int Kickstart_Destroy(KickstartStruct **kick);
// Stores the folder with a trailing separator; 0 for a folder of 319 characters or more.
int Kickstart_SetPath(KickstartStruct *kick, const char *folder);
int Kickstart_GetPath(KickstartStruct *kick, char *buffer, int size);
int Kickstart_SetEnabled(KickstartStruct *kick, int on);
int Kickstart_IsEnabled(KickstartStruct *kick, uint32_t *enabled);
int Kickstart_SetFlags(KickstartStruct *kick, uint32_t flags);
// The resume file's path for a download: folder + info hash text + ".kick".
int Kickstart_GetFileName(KickstartStruct *kick, BaseStruct *download, char *buffer, int size);
// Writes out and syncs the download's files, then writes its resume file atomically into the
// folder (created 0700). 1 at once when per-download files are off; 0 when it was not written.
int Kickstart_SaveBase(KickstartStruct *kick, BaseStruct *download);
// Reads, checks and applies the download's resume file; 1 only when its bit field was applied.
int Kickstart_LoadBase(KickstartStruct *kick, BaseStruct *download);
// The "OutputPath" of the download's resume file; the buffer stays empty when there is none.
int Kickstart_LoadOutputPath(KickstartStruct *kick, BaseStruct *download, char *buffer, int size);
int Kickstart_SaveManager(KickstartStruct *kick, ManagerStruct *manager);
// The object has no thread: returns 1 at once.
int Kickstart_StopThread(KickstartStruct *kick);
