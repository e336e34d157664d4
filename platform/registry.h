// Linux stand-in for the registry: a file-backed key store. A key is a folder under the store
// ($KORVANE_REGISTRY_DIR, else $XDG_CONFIG_HOME/Korvane, else ~/.config/Korvane); its values
// live in one file that is replaced whole (temporary file, fsync, rename), so a crash at any
// moment leaves either the old or the new values. Callers pass key paths whose components
// they have checked; each component is stored lower-cased and escaped, so names match without
// regard to case and no name can reach outside the store. A component whose escaped name would
// pass the file system's name limit is stored under a hash of it, with its full name kept in
// its folder.
#pragma once
#include <cstdint>

struct PlatformRegistryKey;

// components: count names, each non-empty and neither "." nor "..".
int PlatformRegistry_KeyExists(const char *const *components, int count);
// Creates the last component's folder (its parent must exist); an existing key is success.
int PlatformRegistry_CreateKey(const char *const *components, int count, int *error);
int PlatformRegistry_OpenKey(const char *const *components, int count, PlatformRegistryKey **key, int *error);
void PlatformRegistry_CloseKey(PlatformRegistryKey *key);

int PlatformRegistry_SetValue(PlatformRegistryKey *key, const char *name, uint32_t type, const void *data, int size,
                              int *error);
// 0 with error ENOENT when missing, E2BIG when the value holds more than size bytes (*got is
// then its size), EINVAL when the key's file is damaged.
int PlatformRegistry_GetValue(PlatformRegistryKey *key, const char *name, uint32_t *type, void *buffer, int size,
                              int *got, int *error);

// Tests: called after the new values are on disk and before they replace the old ones.
void PlatformRegistry_SetCommitHook(void (*hook)(const char *temporaryPath));
