// The engine for benchmarks: the runtime started with its log lines dropped, and one download
// (a manager with one member whose content reads, from memory, a single-file metainfo of the
// given pieces, their hashes all zero, so nothing verifies).
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/alert.h"
#include "BASE/manager.h"
#include "runtime/core.h"

inline int BenchDiscardLine(const char *) { return 1; }

// Logs and memory as the engine needs them, without tracking or output; the alert sink on.
inline void BenchStartQuietRuntime() {
  Core_CreateLock();
  Memory_EnableTracking(0);
  Memory_Init(kMemoryNoLimit);
  Core_SetPrintCallback(BenchDiscardLine);
  Core_SetLogOptions(nullptr, kCoreConsole);
  Alert_Init();
}

struct BenchDownload {
  ManagerStruct *Manager = nullptr;
  ManagerMemberStruct *Member = nullptr;
  BaseStruct *Base = nullptr;
  ContentStruct *Content = nullptr;
  std::string Metainfo;

  BenchDownload(int pieces, int pieceLength) {
    std::string hashes(static_cast<size_t>(pieces) * 20, '\0');
    Metainfo = "d4:infod6:lengthi" + std::to_string(static_cast<int64_t>(pieces) * pieceLength) +
               "e4:name5:bench12:piece lengthi" + std::to_string(pieceLength) + "e6:pieces" +
               std::to_string(hashes.size()) + ":" + hashes + "ee";
    Manager_Create(&Manager);
    Manager_AddMember(Manager, &Member);
    Manager_GetMemberBase(Manager, Member, &Base);
    Base_GetContent(Base, &Content);
    Content_SetSource(Content, kContentSourceMemory, "bench");
    Content_SetMemorySource(Content, Metainfo.data(), static_cast<int64_t>(Metainfo.size()));
    if (!Content_Initialize(Content)) {
      std::fprintf(stderr, "the bench torrent was refused\n");
      std::exit(1);
    }
  }
  ~BenchDownload() {
    Manager_RemoveMember(Manager, Member);
    Manager_ReleaseMember(Manager, &Member);
    Manager_Destroy(&Manager);
  }
};
