// Registry keys: open a key (creating it and its missing parents) and read or write named
// values. On Linux the keys live in the platform's file-backed store.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct PlatformRegistryKey;

// Root codes; any code not listed is the current user's.
constexpr int kRegistryCurrentUser = 1;
constexpr int kRegistryDynData = 2;
constexpr int kRegistryPerformanceData = 3;
constexpr int kRegistryLocalMachine = 4;
constexpr int kRegistryClassesRoot = 5;
constexpr int kRegistryCurrentConfig = 6;

// Value types.
constexpr uint32_t kRegistryString = 1;
constexpr uint32_t kRegistryBinary = 3;
constexpr uint32_t kRegistryNumber = 4;

constexpr int kRegistryPathSize = 320;

struct RegistryStruct {
  const char *ClassCheck;
  PlatformRegistryKey *Handle;
};

// The root's name ("HKEY_CURRENT_USER", ...).
const char *Registry_RootKey(int root);
// The handle is 0 after a failure.
int Registry_OpenOrCreate(RegistryStruct **key, int root, const char *path);
int Registry_Open(RegistryStruct **key, int root, const char *path);
// Creates the missing parents first; an existing key is simply opened.
int Registry_CreateKey(RegistryStruct **key, int root, const char *path);
int Registry_KeyExists(int root, const char *path);
int Registry_Close(RegistryStruct **key);
// Stores the text with its terminator.
int Registry_SetString(RegistryStruct *key, const char *name, const char *text);
// 0 (and an empty buffer) when missing, not a string, or longer than size bytes.
int Registry_GetString(RegistryStruct *key, const char *name, char *buffer, int size);
int Registry_SetValue(RegistryStruct *key, uint32_t type, const char *name, const void *data, int size);
// 0 when missing, of another type, or longer than size bytes.
int Registry_GetValue(RegistryStruct *key, uint32_t type, const char *name, void *buffer, int size, int *sizeRead);
