// Download object: one torrent. It owns its content and its candidate address list and holds
// the abort event that stops its existing-data check; the engine's disk side reaches the
// manager through it. The swarm side (peers, tracker, web sources) is added to this record.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"

struct ContentStruct;
struct IPListStruct;
struct ManagerStruct;

struct BaseStruct;
typedef void (*BaseFileCompleteCallback)(BaseStruct *base, echandle context, const char *name);

struct BaseStruct {
  const char *ClassCheck;
  ManagerStruct *Manager;
  ContentStruct *Content;
  IPListStruct *IPList;
  EventStruct *AbortEvent;
  std::atomic<uint32_t> AcceleratorEnabled;
  std::atomic<uint32_t> Verbose;
  MutexStruct *Lock;  // guards the callback below
  BaseFileCompleteCallback FileCompleteCallback;
  echandle FileCompleteContext;
};

// Creates a download with its content, address list, abort event (reset) and lock.
int Base_Open(BaseStruct **base);
// Frees the download with all its parts and clears the handle.
int Base_Close(BaseStruct **base);
int Base_IsValid(const void *pointer);
// Binds the download and its content to the manager once ("Parent handle already set\n").
int Base_SetParent(BaseStruct *base, ManagerStruct *manager);
int Base_GetManager(BaseStruct *base, ManagerStruct **manager);
int Base_GetContent(BaseStruct *base, ContentStruct **content);
int Base_GetIPList(BaseStruct *base, IPListStruct **list);
int Base_GetAbortEvent(BaseStruct *base, EventStruct **event);
int Base_SetVerbose(BaseStruct *base, int on);
// 1 by default; 0 keeps the content from writing and reading the download's resume file.
int Base_SetAcceleratorEnabled(BaseStruct *base, int on);
int Base_IsAcceleratorEnabled(BaseStruct *base, uint32_t *flag);
// The listener hears of every file that took its final name; none is set in this client.
int Base_SetFileCompleteCallback(BaseStruct *base, echandle context, BaseFileCompleteCallback callback);
int Base_NotifyFileComplete(BaseStruct *base, const char *name);
