// Registry keys over the platform's key store. Key paths come from callers but are checked all
// the same: empty, "." and ".." components and over-long paths are refused, so no path can
// leave the store.
#include "runtime/registry.h"

#include "platform/registry.h"

// Turns a root code and a text path into a list of components, then opens, creates, reads and
// writes keys by passing that list, or an open handle, to the platform layer. The calls that take
// a path run SplitPath first, so a bad path fails before the platform is asked. A successful open
// or create yields a RegistryStruct that owns one platform handle; the value calls work through it
// until Registry_Close releases both. Failures come back as 0, and the open and create calls have
// cleared the caller's key pointer by then.
static const char kRegistryTag[] = "registry.c";

// The longest accepted path has 319 characters, so one-character components with separators give
// at most 160 parts; the root's name makes 161, which fits.
constexpr int kRegistryMaxDepth = kRegistryPathSize / 2 + 2;

const char *Registry_RootKey(int root) {
  switch (root) {
    case kRegistryDynData: return "HKEY_DYN_DATA";
    case kRegistryPerformanceData: return "HKEY_PERFORMANCE_DATA";
    case kRegistryLocalMachine: return "HKEY_LOCAL_MACHINE";
    case kRegistryClassesRoot: return "HKEY_CLASSES_ROOT";
    case kRegistryCurrentConfig: return "HKEY_CURRENT_CONFIG";
    default: return "HKEY_CURRENT_USER";
  }
}

// The key path split into the root's name and the path's components, in `copy`.
struct KeyPath {
  // Components point into this buffer, so a KeyPath is passed by reference: a plain copy would
  // still point into the original.
  char Copy[kRegistryPathSize];
  const char *Components[kRegistryMaxDepth];
  int Count;
};

static int SplitPath(int root, const char *path, KeyPath *key) {
  if (String_Length(path) >= kRegistryPathSize) {
    Core_Print("Registry key path too long [%.64s...]\n", path);
    return 0;
  }
  const char *text = path;
  // Only one leading backslash is dropped; a leading slash or a second backslash leaves an empty
  // first component and the path is refused. An empty path yields the root alone.
  if (*text == '\\') text++;
  String_CopyN(key->Copy, text, kRegistryPathSize);
  key->Count = 0;
  key->Components[key->Count++] = Registry_RootKey(root);
  char *at = key->Copy;
  while (*at != 0) {
    char *start = at;
    while (*at != 0 && *at != '\\' && *at != '/') at++;
    bool last = *at == 0 || at[1] == 0;  // one trailing separator is allowed
    if (*at != 0) *at++ = 0;
    if (start[0] == 0 || String_Equal(start, ".") || String_Equal(start, "..")) {
      Core_Print("Invalid registry key path [%s]\n", path);
      return 0;
    }
    key->Components[key->Count++] = start;
    if (last) break;
  }
  return 1;
}

// The record takes over the handle; Registry_Close hands it back to the platform.
static void MakeRecord(RegistryStruct **key, PlatformRegistryKey *handle) {
  RegistryStruct *made = MEMORY_NEW(RegistryStruct);
  made->ClassCheck = kRegistryTag;
  made->Handle = handle;
  *key = made;
}

int Registry_Open(RegistryStruct **key, int root, const char *path) {
  CORE_CHECK_POINTER(key);
  CORE_CHECK_POINTER(path);
  *key = nullptr;
  KeyPath split;
  if (!SplitPath(root, path, &split)) return 0;
  PlatformRegistryKey *handle = nullptr;
  int error = 0;
  if (!PlatformRegistry_OpenKey(split.Components, split.Count, &handle, &error)) return 0;
  MakeRecord(key, handle);
  return 1;
}

// A refused path also answers 0, so the result alone does not tell a malformed path from a missing
// key.
int Registry_KeyExists(int root, const char *path) {
  CORE_CHECK_POINTER(path);
  KeyPath split;
  if (!SplitPath(root, path, &split)) return 0;
  return PlatformRegistry_KeyExists(split.Components, split.Count);
}

// Creates components[0..count) with every missing parent; count 0 is the store itself.
static int CreateLevels(const KeyPath &split, int count, int root, const char *path) {
  // Recursion climbs to the deepest level that exists and creates the rest on the way back. With
  // two of four components present, counts 4 and 3 recurse, 2 returns at once, then 3 and 4 are
  // created. Only the level that fails prints; the deeper ones return 0 quietly.
  if (count > 0 && PlatformRegistry_KeyExists(split.Components, count)) return 1;
  if (count > 0 && !CreateLevels(split, count - 1, root, path)) return 0;
  int error = 0;
  if (PlatformRegistry_CreateKey(split.Components, count, &error)) return 1;
  Core_Print("Create failed %d:[%s]:%d\n", root, path, error);
  return 0;
}

int Registry_CreateKey(RegistryStruct **key, int root, const char *path) {
  CORE_CHECK_POINTER(key);
  CORE_CHECK_POINTER(path);
  *key = nullptr;
  KeyPath split;
  if (!SplitPath(root, path, &split)) return 0;
  if (!CreateLevels(split, split.Count, root, path)) return 0;
  PlatformRegistryKey *handle = nullptr;
  int error = 0;
  if (!PlatformRegistry_OpenKey(split.Components, split.Count, &handle, &error)) {
    Core_Print("Create failed %d:[%s]:%d\n", root, path, error);
    return 0;
  }
  MakeRecord(key, handle);
  return 1;
}

int Registry_OpenOrCreate(RegistryStruct **key, int root, const char *path) {
  CORE_CHECK_POINTER(key);
  CORE_CHECK_POINTER(path);
  *key = nullptr;
  // A path that SplitPath refuses counts as missing here, so it goes on to Registry_CreateKey,
  // which refuses it again.
  if (Registry_KeyExists(root, path)) {
    if (Registry_Open(key, root, path)) return 1;
    Core_Print("Unable to open key '%s'\n", path);
    return 0;
  }
  if (Registry_CreateKey(key, root, path)) return 1;
  Core_Print("Unable to create key '%s'\n", path);
  return 0;
}

int Registry_Close(RegistryStruct **key) {
  CORE_CHECK_POINTER(key);
  RegistryStruct *object = *key;
  CORE_CHECK_HANDLE(object, kRegistryTag);
  // The platform handle goes first, because the record freed below holds the pointer to it.
  PlatformRegistry_CloseKey(object->Handle);
  object->ClassCheck = nullptr;
  MEMORY_DELETE(object);
  *key = nullptr;
  return 1;
}

int Registry_SetValue(RegistryStruct *key, uint32_t type, const char *name, const void *data, int size) {
  CORE_CHECK_HANDLE(key, kRegistryTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(data);
  if (size < 0) return 0;
  int error = 0;
  if (PlatformRegistry_SetValue(key->Handle, name, type, data, size, &error)) return 1;
  Core_Print("Unable to set registry value [%s] (%d)\n", name, error);
  return 0;
}

int Registry_GetValue(RegistryStruct *key, uint32_t type, const char *name, void *buffer, int size, int *sizeRead) {
  CORE_CHECK_HANDLE(key, kRegistryTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(buffer);
  CORE_CHECK_POINTER(sizeRead);
  *sizeRead = 0;
  uint32_t stored = 0;
  int got = 0;
  int error = 0;
  if (!PlatformRegistry_GetValue(key->Handle, name, &stored, buffer, size, &got, &error)) {
    if (error != 2) Core_Print("Unable to read registry value [%s] (%d)\n", name, error);
    return 0;
  }
  // The type is known only after the read, so on a mismatch the buffer may already hold the
  // value's bytes; sizeRead stays 0.
  if (stored != type) return 0;
  *sizeRead = got;
  return 1;
}

int Registry_SetString(RegistryStruct *key, const char *name, const char *text) {
  CORE_CHECK_HANDLE(key, kRegistryTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(text);
  // Counting the terminator makes even an empty text a one-byte value.
  return Registry_SetValue(key, kRegistryString, name, text, String_Length(text) + 1);
}

int Registry_GetString(RegistryStruct *key, const char *name, char *buffer, int size) {
  CORE_CHECK_HANDLE(key, kRegistryTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(buffer);
  if (size < 1) return 0;
  int got = 0;
  if (!Registry_GetValue(key, kRegistryString, name, buffer, size, &got)) {
    // Hides whatever a read of another type may have left in the buffer.
    buffer[0] = 0;
    return 0;
  }
  // A stored string need not carry its terminator.
  if (got >= size) got = size - 1;
  // "abc" stored with its terminator is 4 bytes: in a 4-byte buffer got drops to 3 and the
  // terminator is rewritten in place, in a larger one a second zero follows it.
  buffer[got] = 0;
  return 1;
}
