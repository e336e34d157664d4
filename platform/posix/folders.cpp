// The shell's folders on Linux: the XDG user folders for the desktop and the documents, pictures,
// music, videos and templates, the XDG base folders for application data and the cache, and
// the home folder for the profile and wherever a user folder is not set.
#include <cstdio>
#include <cstring>

#include "platform/winsys.h"

constexpr int kFolderSize = 4096;
constexpr int kNotFound = 2;  // the number the shell reports for an unknown folder

int Platform_GetShellFolder(int folderId, char *buffer, int size, int *error) {
  if (size > 0) buffer[0] = 0;
  const char *xdgKey = nullptr;
  const char *baseVariable = nullptr;
  const char *baseDefault = nullptr;
  switch (folderId) {
    case kPlatformFolderDesktop: case kPlatformFolderDesktopDirectory: xdgKey = "DESKTOP"; break;
    case kPlatformFolderDocuments: xdgKey = "DOCUMENTS"; break;
    case kPlatformFolderMusic: xdgKey = "MUSIC"; break;
    case kPlatformFolderVideos: xdgKey = "VIDEOS"; break;
    case kPlatformFolderPictures: xdgKey = "PICTURES"; break;
    case kPlatformFolderTemplates: xdgKey = "TEMPLATES"; break;
    case kPlatformFolderAppData: baseVariable = "XDG_CONFIG_HOME"; baseDefault = ".config"; break;
    case kPlatformFolderLocalAppData: baseVariable = "XDG_DATA_HOME"; baseDefault = ".local/share"; break;
    case kPlatformFolderInternetCache: baseVariable = "XDG_CACHE_HOME"; baseDefault = ".cache"; break;
    case kPlatformFolderProfile: break;
    default: *error = kNotFound; return 0;
  }
  char home[kFolderSize];
  if (!Platform_GetHomeFolder(home, sizeof(home))) {
    *error = kNotFound;
    return 0;
  }
  char path[2 * kFolderSize];
  if (xdgKey) {
    if (!Platform_GetXdgUserFolder(xdgKey, path, sizeof(path))) snprintf(path, sizeof(path), "%s", home);
  } else if (baseVariable) {
    if (!Platform_GetEnvironment(baseVariable, path, sizeof(path)) || path[0] != '/') {
      snprintf(path, sizeof(path), "%s/%s", home, baseDefault);
    }
  } else {
    snprintf(path, sizeof(path), "%s", home);
  }
  if (strlen(path) >= static_cast<size_t>(size)) {
    *error = kNotFound;
    return 0;
  }
  snprintf(buffer, static_cast<size_t>(size), "%s", path);
  return 1;
}
