// The registry itself: the first component names the root key ("HKEY_CURRENT_USER",
// "HKEY_LOCAL_MACHINE", ...), the others the path below it. Errors are the registry's own codes
// (2 for a missing key or value, 234 for a value longer than the buffer).
#include "platform/registry.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <cstring>

struct PlatformRegistryKey {
  HKEY Key;
};

namespace {

struct Root {
  const char *Name;
  HKEY Key;
};

const Root kRoots[] = {
    {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},         {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},         {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    {"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA}, {"HKEY_DYN_DATA", HKEY_DYN_DATA},
};

// The root and the subkey path of the components; false for an unknown root or a bad text.
bool Split(const char *const *components, int count, HKEY *root, std::wstring *path) {
  if (count < 1) return false;
  *root = nullptr;
  for (const Root &candidate : kRoots) {
    if (strcmp(candidate.Name, components[0]) == 0) *root = candidate.Key;
  }
  if (*root == nullptr) return false;
  path->clear();
  for (int i = 1; i < count; i++) {
    std::wstring part;
    if (!Win32_Widen(components[i], &part)) return false;
    if (i > 1) *path += L'\\';
    *path += part;
  }
  return true;
}

}  // namespace

int PlatformRegistry_KeyExists(const char *const *components, int count) {
  HKEY root;
  std::wstring path;
  if (!Split(components, count, &root, &path)) return 0;
  HKEY key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  RegCloseKey(key);
  return 1;
}

int PlatformRegistry_CreateKey(const char *const *components, int count, int *error) {
  HKEY root;
  std::wstring path;
  if (!Split(components, count, &root, &path)) {
    *error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  if (count == 1) return 1;  // the root is always there
  HKEY key;
  LONG result = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr);
  if (result != ERROR_SUCCESS) {
    *error = static_cast<int>(result);
    return 0;
  }
  RegCloseKey(key);
  return 1;
}

int PlatformRegistry_OpenKey(const char *const *components, int count, PlatformRegistryKey **key, int *error) {
  *key = nullptr;
  HKEY root;
  std::wstring path;
  if (!Split(components, count, &root, &path)) {
    *error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  HKEY opened;
  LONG result = RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &opened);
  if (result != ERROR_SUCCESS) {
    *error = static_cast<int>(result);
    return 0;
  }
  *key = new PlatformRegistryKey{opened};
  return 1;
}

void PlatformRegistry_CloseKey(PlatformRegistryKey *key) {
  if (key == nullptr) return;
  RegCloseKey(key->Key);
  delete key;
}

// Value names and string data are UTF-8 to the callers and UTF-16 in the registry; other types
// are stored as the bytes given.
int PlatformRegistry_SetValue(PlatformRegistryKey *key, const char *name, uint32_t type, const void *data, int size,
                              int *error) {
  std::wstring wideName;
  if (!Win32_Widen(name, &wideName)) {
    *error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  LONG result;
  if (type == REG_SZ) {
    std::string text(static_cast<const char *>(data), static_cast<size_t>(size));
    text = text.c_str();  // up to the terminator
    std::wstring wide;
    if (!Win32_Widen(text.c_str(), &wide)) {
      *error = ERROR_INVALID_PARAMETER;
      return 0;
    }
    result = RegSetValueExW(key->Key, wideName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(wide.c_str()),
                            static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  } else {
    result = RegSetValueExW(key->Key, wideName.c_str(), 0, type, static_cast<const BYTE *>(data),
                            static_cast<DWORD>(size));
  }
  if (result != ERROR_SUCCESS) {
    *error = static_cast<int>(result);
    return 0;
  }
  return 1;
}

int PlatformRegistry_GetValue(PlatformRegistryKey *key, const char *name, uint32_t *type, void *buffer, int size,
                              int *got, int *error) {
  *got = 0;
  std::wstring wideName;
  if (!Win32_Widen(name, &wideName)) {
    *error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  DWORD stored = 0, bytes = 0;
  LONG result = RegQueryValueExW(key->Key, wideName.c_str(), nullptr, &stored, nullptr, &bytes);
  if (result != ERROR_SUCCESS) {
    *error = static_cast<int>(result);
    return 0;
  }
  std::string raw(bytes + sizeof(wchar_t), '\0');
  result = RegQueryValueExW(key->Key, wideName.c_str(), nullptr, &stored, reinterpret_cast<BYTE *>(raw.data()),
                            &bytes);
  if (result != ERROR_SUCCESS) {
    *error = static_cast<int>(result);
    return 0;
  }
  *type = stored;
  std::string value;
  if (stored == REG_SZ || stored == REG_EXPAND_SZ) {
    // The UTF-8 text with its terminator, as it was given.
    std::wstring wide(reinterpret_cast<const wchar_t *>(raw.data()), bytes / sizeof(wchar_t));
    wide = wide.c_str();
    char text[4096];
    if (!Win32_Narrow(wide.c_str(), text, sizeof(text))) {
      *error = ERROR_MORE_DATA;
      return 0;
    }
    value.assign(text, strlen(text) + 1);
  } else {
    value.assign(raw.data(), bytes);
  }
  if (value.size() > static_cast<size_t>(size)) {
    *got = static_cast<int>(value.size());
    *error = ERROR_MORE_DATA;
    return 0;
  }
  memcpy(buffer, value.data(), value.size());
  *got = static_cast<int>(value.size());
  return 1;
}

// Writes to the registry are the system's to make durable: there is no commit step to hook.
void PlatformRegistry_SetCommitHook(void (*hook)(const char *temporaryPath)) { (void)hook; }
