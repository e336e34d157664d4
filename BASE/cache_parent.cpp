// The block cache's binding to the engine manager, apart from the cache itself so that the
// cache can stand on a storage alone (tests, tools) without the manager being linked.
#include "BASE/cache.h"

extern const char kCacheTag[];
struct StorageStruct;
int Manager_GetStorage(ManagerStruct *manager, StorageStruct **storage);

int Cache_SetParent(CacheStruct *cache, ManagerStruct *manager) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(manager);
  if (cache->Manager != nullptr) {
    Core_SetFailSite(CORE_SITE);
    Core_Abort("Parent handle already set\n");
  }
  cache->Manager = manager;
  StorageStruct *storage = nullptr;
  Manager_GetStorage(manager, &storage);
  return Cache_SetStorage(cache, storage);
}
