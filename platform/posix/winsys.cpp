// Instance lock over flock, folders from the environment and the XDG user-dirs file, uname,
// strerror and getrandom.
#include "platform/winsys.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Copies all or nothing: "home" needs a size of 5, and with 4 the buffer becomes empty and the
// result is 0.
int CopyText(char *buffer, int size, const char *text) {
  size_t length = strlen(text);
  if (size < 1 || length >= static_cast<size_t>(size)) {
    if (size > 0) buffer[0] = 0;
    return 0;
  }
  memcpy(buffer, text, length + 1);
  return 1;
}

}  // namespace

int Platform_TryLockFile(const char *path, int *busy, int *error) {
  *busy = 0;
  *error = 0;
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_CLOEXEC keeps the
  // descriptor, and the lock with it, out of programs started later.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = errno;
    return 0;
  }
  // LOCK_NB returns at once when the lock is held elsewhere; only that case sets busy, other
  // failures give just the error number.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno;
    *busy = (errno == EWOULDBLOCK) ? 1 : 0;
    // The error is stored before this call, since close may change errno.
    close(fd);
    return 0;
  }
  return 1;  // the descriptor stays open: closing it would release the lock
}

uint32_t Platform_GetUserId() { return static_cast<uint32_t>(getuid()); }

// A variable set to nothing gives 1 with an empty buffer; an unset one, or a value that does not
// fit, gives 0.
int Platform_GetEnvironment(const char *name, char *buffer, int size) {
  const char *value = getenv(name);
  if (value == nullptr) {
    if (size > 0) buffer[0] = 0;
    return 0;
  }
  return CopyText(buffer, size, value);
}

int Platform_GetHomeFolder(char *buffer, int size) {
  const char *home = getenv("HOME");
  // A relative or empty HOME falls through to the user database. An absolute one that does not fit
  // fails without that second try.
  if (home && home[0] == '/') return CopyText(buffer, size, home);
  struct passwd entry;
  struct passwd *found = nullptr;
  char scratch[4096];
  // getpwuid_r returns 0 with found left null when the user has no entry. The folder's text lies
  // in scratch, so it must be copied out before returning.
  if (getpwuid_r(getuid(), &entry, scratch, sizeof(scratch), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    if (size > 0) buffer[0] = 0;
    return 0;
  }
  return CopyText(buffer, size, found->pw_dir);
}

int Platform_GetCurrentFolder(char *buffer, int size) {
  if (size < 1 || getcwd(buffer, static_cast<size_t>(size)) == nullptr) {
    if (size > 0) buffer[0] = 0;
    return 0;
  }
  return 1;
}

int Platform_GetTempFolderName(char *buffer, int size) {
  // A relative or empty $TMPDIR would put the folder wherever the process happens to run.
  const char *root = getenv("TMPDIR");
  if (root == nullptr || root[0] != '/') root = "/tmp";
  // The second round matters when the first root makes a name too long for the buffer.
  for (const char *base : {root, "/tmp"}) {
    size_t length = strlen(base);
    while (length > 0 && base[length - 1] == '/') length--;
    // Trailing slashes are left out through the precision: "/tmp/" has its length cut from 5 to 4.
    // snprintf returns the length it needed, so n >= size means the name was cut.
    int n = snprintf(buffer, static_cast<size_t>(size), "%.*s/KorvaneOrvo-%u", static_cast<int>(length), base,
                     Platform_GetUserId());
    if (n > 0 && n < size) return 1;
  }
  if (size > 0) buffer[0] = 0;
  return 0;
}

// Creates the folder or accepts an existing one, but only as a real directory of this user with no
// group or other permissions.
int Platform_PreparePrivateFolder(const char *path, int *error) {
  *error = 0;
  // An existing entry is no failure yet; the checks below decide whether it will do.
  if (mkdir(path, 0700) != 0 && errno != EEXIST) {
    *error = errno;
    return 0;
  }
  struct stat status;
  // lstat looks at the link itself, where stat would follow it and hide it from the next check.
  if (lstat(path, &status) != 0) {
    *error = errno;
    return 0;
  }
  if (S_ISLNK(status.st_mode)) {
    *error = ELOOP;
    return 0;
  }
  if (!S_ISDIR(status.st_mode)) {
    *error = ENOTDIR;
    return 0;
  }
  if (status.st_uid != getuid()) {
    *error = EPERM;
    return 0;
  }
  // Mode 0700 passes; 0750 leaves 050 after the mask and is refused.
  if ((status.st_mode & 077) != 0) {
    *error = EACCES;
    return 0;
  }
  return 1;
}

// Takes the first usable line for the key; the buffer stays empty and the result is 0 when there
// is none.
int Platform_GetXdgUserFolder(const char *key, char *buffer, int size) {
  if (size > 0) buffer[0] = 0;
  char home[4096];
  if (!Platform_GetHomeFolder(home, sizeof(home))) return 0;
  char file[4200];
  const char *config = getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') {
    snprintf(file, sizeof(file), "%s/user-dirs.dirs", config);
  } else {
    snprintf(file, sizeof(file), "%s/.config/user-dirs.dirs", home);
  }
  FILE *in = fopen(file, "re");
  if (in == nullptr) return 0;
  char wanted[64];
  // The opening quote is part of the prefix, so the value starts right behind it.
  snprintf(wanted, sizeof(wanted), "XDG_%s_DIR=\"", key);
  size_t wantedLength = strlen(wanted);
  char line[4096];
  int found = 0;
  while (!found && fgets(line, sizeof(line), in)) {
    if (strncmp(line, wanted, wantedLength) != 0) continue;
    char *value = line + wantedLength;
    char *close = strchr(value, '"');
    if (close == nullptr) continue;
    *close = 0;
    // The file allows only "$HOME/..." or an absolute path.
    char path[8300];
    // With home "/home/u", "$HOME/Music" becomes "/home/u/Music". The test of the sixth character
    // keeps a name such as "$HOMES" from matching.
    if (strncmp(value, "$HOME", 5) == 0 && (value[5] == '/' || value[5] == 0)) {
      snprintf(path, sizeof(path), "%s%s", home, value + 5);
    } else if (value[0] == '/') {
      snprintf(path, sizeof(path), "%s", value);
    } else {
      continue;
    }
    // A path that does not fit leaves found at 0, so the search goes on with the next line.
    found = CopyText(buffer, size, path);
  }
  fclose(in);
  return found;
}

int Platform_GetOSVersion(PlatformOSVersion *version) {
  // Zeroing first leaves every text empty when uname fails.
  memset(version, 0, sizeof(*version));
  struct utsname name;
  if (uname(&name) != 0) return 0;
  snprintf(version->System, sizeof(version->System), "%s", name.sysname);
  snprintf(version->Release, sizeof(version->Release), "%s", name.release);
  snprintf(version->Version, sizeof(version->Version), "%s", name.version);
  snprintf(version->Machine, sizeof(version->Machine), "%s", name.machine);
  return 1;
}

// Call it directly after the failure, as later library calls may overwrite errno.
int Platform_GetLastError() { return errno; }

int Platform_GetErrorText(int error, char *buffer, int size) {
  if (size < 1) return 0;
  char scratch[512];
  // The GNU strerror_r returns the text, which may not be in scratch.
  const char *text = strerror_r(error, scratch, sizeof(scratch));
  if (text == nullptr || text[0] == 0 || strncmp(text, "Unknown error", 13) == 0) {
    buffer[0] = 0;
    return 0;
  }
  // Unlike CopyText, a text that is too long is cut and still counts as success.
  snprintf(buffer, static_cast<size_t>(size), "%s", text);
  return 1;
}

int Platform_GetRandomBytes(void *bytes, int length) {
  char *out = static_cast<char *>(bytes);
  int done = 0;
  while (done < length) {
    // getrandom may deliver fewer bytes than asked for, so each round requests only the rest, and
    // an interrupted call is repeated.
    ssize_t got = getrandom(out + done, static_cast<size_t>(length - done), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    done += static_cast<int>(got);
  }
  return 1;
}
