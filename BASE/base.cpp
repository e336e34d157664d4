// Download object, disk side: the record that binds a download's content and address list to
// the manager and holds its abort event, the one way to stop its existing-data check.
#include "BASE/base.h"

#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"

static const char kBaseTag[] = "base.c";

int Base_Open(BaseStruct **base) {
  CORE_CHECK_POINTER(base);
  BaseStruct *created = MEMORY_NEW(BaseStruct);
  created->ClassCheck = kBaseTag;
  created->AcceleratorEnabled = 1;
  Mutex_Create(&created->Lock);
  Event_Create(&created->AbortEvent);
  IPList_Create(&created->IPList);
  Content_Open(&created->Content);
  *base = created;
  return 1;
}

int Base_Close(BaseStruct **base) {
  CORE_CHECK_POINTER(base);
  BaseStruct *doomed = *base;
  CORE_CHECK_HANDLE(doomed, kBaseTag);
  Content_Close(&doomed->Content);
  IPList_Destroy(&doomed->IPList);
  Event_Destroy(&doomed->AbortEvent);
  Mutex_Destroy(&doomed->Lock);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *base = nullptr;
  return 1;
}

int Base_IsValid(const void *pointer) {
  return pointer != nullptr && static_cast<const BaseStruct *>(pointer)->ClassCheck == kBaseTag;
}

int Base_SetParent(BaseStruct *base, ManagerStruct *manager) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(manager);
  if (base->Manager != nullptr) {
    CORE_FAIL("Parent handle already set\n");
  }
  base->Manager = manager;
  Content_SetParent(base->Content, base);
  Content_SetVerbose(base->Content, base->Verbose);
  return 1;
}

#define BASE_HANDLE_GETTER(name, Type, field) \
  int name(BaseStruct *base, Type **handle) { \
    CORE_CHECK_HANDLE(base, kBaseTag);        \
    CORE_CHECK_POINTER(handle);               \
    *handle = base->field;                    \
    return 1;                                 \
  }

BASE_HANDLE_GETTER(Base_GetManager, ManagerStruct, Manager)
BASE_HANDLE_GETTER(Base_GetContent, ContentStruct, Content)
BASE_HANDLE_GETTER(Base_GetIPList, IPListStruct, IPList)
BASE_HANDLE_GETTER(Base_GetAbortEvent, EventStruct, AbortEvent)

int Base_SetVerbose(BaseStruct *base, int on) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  base->Verbose = on ? 1 : 0;
  Content_SetVerbose(base->Content, base->Verbose);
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
  Mutex_Lock(base->Lock, -1, CORE_SITE);
  base->FileCompleteCallback = callback;
  base->FileCompleteContext = context;
  Mutex_Unlock(base->Lock, CORE_SITE);
  return 1;
}

int Base_NotifyFileComplete(BaseStruct *base, const char *name) {
  CORE_CHECK_HANDLE(base, kBaseTag);
  CORE_CHECK_POINTER(name);
  Mutex_Lock(base->Lock, -1, CORE_SITE);
  BaseFileCompleteCallback callback = base->FileCompleteCallback;
  echandle context = base->FileCompleteContext;
  Mutex_Unlock(base->Lock, CORE_SITE);
  if (callback != nullptr) callback(base, context, name);
  return 1;
}
