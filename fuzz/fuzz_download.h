// A download made in memory for the fuzz targets of the engine: the runtime, the alert sink and
// the transports started, a manager with one member whose content is read from a metainfo held
// in memory and laid out under a fresh folder in /tmp, and the download's piece picker.
#pragma once
#include <stdlib.h>

#include <string>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/picker.h"
#include "BASE/trnsport.h"
#include "fuzz/fuzz_start.h"

struct FuzzDownload {
  ManagerStruct *Manager = nullptr;
  ManagerMemberStruct *Member = nullptr;
  BaseStruct *Base = nullptr;
  ContentStruct *Content = nullptr;
  PieceStruct *Picker = nullptr;
  std::string Metainfo;  // must outlive the download
};

// Aborts when the download cannot be made: the target would test nothing.
inline void FuzzDownload_Open(FuzzDownload *download, const std::string &metainfo, const std::string &name) {
  Fuzz_StartQuietRuntime();
  Alert_Init();
  Transport_Init();
  download->Metainfo = metainfo;
  Manager_Create(&download->Manager);
  Manager_AddMember(download->Manager, &download->Member);
  Manager_GetMemberBase(download->Manager, download->Member, &download->Base);
  Base_GetContent(download->Base, &download->Content);
  Content_SetSource(download->Content, kContentSourceMemory, "fuzz");
  Content_SetMemorySource(download->Content, download->Metainfo.data(), static_cast<int64_t>(download->Metainfo.size()));
  if (!Content_Initialize(download->Content)) abort();
  std::string folder = "/tmp/fuzz-" + name + "-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) abort();
  Content_SetOutputPath(download->Content, folder.c_str());
  // Lays the files out under the folder, as a starting download does; blocks land there.
  if (!Content_ScanExisting(download->Content, 1)) abort();
  Piece_Open(&download->Picker);
  Piece_SetParent(download->Picker, download->Base);
}
