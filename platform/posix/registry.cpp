// The key store. Values file format: the line "KORVREG1", then per value a line
// "<type> <name bytes> <data bytes>" followed by the name, the data and a line feed.
#include "platform/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Keeps registry-style keys as folders on disk and the values of each key in one file inside its
// folder. The public calls turn a list of components into a path through KeyFolder, which picks
// the store root, escapes short names and looks up long ones by hash. An opened key holds just
// that path, so each read or write goes back to the disk. Writers take the key's lock, read the
// values, change one and replace the file by a rename; readers take no lock, because the rename
// shows them a complete old or new file.
constexpr char kMagic[] = "KORVREG1\n";
constexpr char kValuesFile[] = ".values";
constexpr char kLockFile[] = ".lock";
constexpr size_t kMaxFileBytes = 16u << 20;

// Called by WriteValues with the temporary file's path when that file is complete but not yet
// renamed; null means no call.
void (*gCommitHook)(const char *) = nullptr;
// Shared by WriteValues and CreateHashed. Together with the process id it keeps temporary names
// apart, within one process and between several.
unsigned gTemporaryCounter = 0;

struct Value {
  uint32_t Type;
  std::string Name;
  std::string Data;
};

// Picks the store root from the environment, first match wins: the explicit folder as it stands,
// then XDG_CONFIG_HOME or HOME with a fixed tail. A relative path is passed over as if unset,
// since it would move the store with the working directory.
bool StoreFolder(std::string *folder) {
  const char *explicitFolder = getenv("KORVANE_REGISTRY_DIR");
  if (explicitFolder && explicitFolder[0] == '/') {
    *folder = explicitFolder;
    return true;
  }
  const char *config = getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') {
    *folder = std::string(config) + "/Korvane";
    return true;
  }
  const char *home = getenv("HOME");
  if (home && home[0] == '/') {
    *folder = std::string(home) + "/.config/Korvane";
    return true;
  }
  return false;
}

// Creates every missing folder of an absolute path, new ones 0700.
bool MakeFolders(const std::string &path, int *error) {
  // Starts at 1 to step over the leading slash. For "/a/b" it stops at 2 and makes "/a", then at
  // 4, the end, and makes "/a/b".
  for (size_t at = 1; at <= path.size(); at++) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = errno;
      return false;
    }
  }
  return true;
}

// Makes a component usable as one file name and folds ASCII case, so names differing just in case
// share a folder. Other bytes become % and two hex digits: "A/B" gives "a%2Fb". The percent sign
// is escaped too, so two different lower-cased names never give the same result.
std::string Escape(const char *name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    unsigned char c = *p;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    // A dot is kept except in first place, where ".lock" becomes "%2Elock" and cannot meet the
    // key's own lock file.
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ' ' ||
                 (c == '.' && !out.empty());
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Uses lstat, so a symbolic link does not count as a folder even when it points to one.
bool IsFolder(const std::string &path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Compares value names without regard to ASCII case; bytes outside A to Z must match exactly.
bool NameEqual(const std::string &a, const char *b) {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Loops because write may take just part of the text; a signal that interrupts it is not a
// failure.
bool WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// ---- long component names ------------------------------------------------------------------
// A component whose escaped name passes the file system's name limit is stored under a name of
// its hash, "#" and 16 hex digits (with "-N" for the N-th of names that share a hash), and its
// folder keeps the full lower-cased name in kFullNameFile. No escaped name starts with '#' or
// '.', so neither form can meet the other or a key's own files.

constexpr size_t kMaxStoredName = 255;
constexpr char kFullNameFile[] = ".name";
// Bounds both the slots searched for one hash and the rounds CreateHashed plays against other
// writers.
constexpr int kHashProbes = 16;

// Folds the same letters as Escape, so long names ignore case just as short ones do. The result is
// both hashed and stored for comparison.
std::string Lowered(const char *name) {
  std::string out(name);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string HashedName(const std::string &lowered, int probe) {
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  // The unsigned loop variable keeps bytes from 0x80 up from being sign-extended, and the product
  // is meant to wrap at 64 bits.
  for (unsigned char c : lowered) hash = (hash ^ c) * 0x100000001b3ull;
  char text[40];
  if (probe == 0) {
    snprintf(text, sizeof(text), "#%016llX", static_cast<unsigned long long>(hash));
  } else {
    snprintf(text, sizeof(text), "#%016llX-%d", static_cast<unsigned long long>(hash), probe);
  }
  return text;
}

// False means the name file could not be opened. A failed read just ends the text early, and the
// caller's comparison then decides.
bool ReadFullName(const std::string &folder, std::string *name) {
  name->clear();
  int fd = open((folder + "/" + kFullNameFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char chunk[1024];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    name->append(chunk, static_cast<size_t>(got));
    if (name->size() > 4 * kMaxStoredName) break;
  }
  close(fd);
  return true;
}

// The folder of a long component under parent: the one whose full name matches, else the first
// free slot (*exists false). 0 when every slot holds another name.
bool ResolveHashed(const std::string &parent, const std::string &lowered, std::string *folder, bool *exists) {
  // Names go into the lowest free slot, so the search can end at the first gap. A slot that is no
  // folder, or has no readable name, counts as taken by another name.
  for (int probe = 0; probe < kHashProbes; probe++) {
    std::string candidate = parent + "/" + HashedName(lowered, probe);
    struct stat status;
    if (lstat(candidate.c_str(), &status) != 0) {
      *folder = candidate;
      *exists = false;
      return true;
    }
    std::string stored;
    if (S_ISDIR(status.st_mode) && ReadFullName(candidate, &stored) && stored == lowered) {
      *folder = candidate;
      *exists = true;
      return true;
    }
  }
  return false;
}

// Makes the folder of a long component whole: made under a private name with its full name
// inside, then renamed into a free slot, so no reader ever sees a slot without its name.
bool CreateHashed(const std::string &parent, const std::string &lowered, int *error) {
  for (int attempt = 0; attempt < kHashProbes; attempt++) {
    std::string folder;
    bool exists = false;
    if (!ResolveHashed(parent, lowered, &folder, &exists)) {
      *error = ENOSPC;
      return false;
    }
    // The key is already there, perhaps made by another process since the last round, which is as
    // good as making it.
    if (exists) return true;
    char suffix[64];
    snprintf(suffix, sizeof(suffix), ".new-%d-%u", static_cast<int>(getpid()), gTemporaryCounter++);
    std::string temporary = parent + "/" + HashedName(lowered, 0) + suffix;
    if (mkdir(temporary.c_str(), 0700) != 0) {
      *error = errno;
      return false;
    }
    std::string nameFile = temporary + "/" + kFullNameFile;
    int fd = open(nameFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The name is synced before the rename, so that a crash cannot leave a visible slot with an
    // incomplete name.
    bool written = fd >= 0 && WriteAll(fd, lowered) && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    // A rename onto a folder that is not empty fails, and a finished slot holds its name file, so
    // two writers cannot overwrite each other's slot.
    if (written && rename(temporary.c_str(), folder.c_str()) == 0) return true;
    // Saved now, because the clean-up calls below may change errno.
    int failed = errno;
    unlink(nameFile.c_str());
    rmdir(temporary.c_str());
    // Another writer took the slot first: look again, it may hold this very name.
    if (written && (failed == EEXIST || failed == ENOTEMPTY)) continue;
    *error = written ? failed : (failed ? failed : EIO);
    return false;
  }
  *error = ENOSPC;
  return false;
}

// The store folder of a key; *lastHashed tells that the last component is a long one whose
// folder may still have to be made by CreateHashed.
bool KeyFolder(const char *const *components, int count, std::string *folder, int *error, bool *lastHashed = nullptr) {
  if (lastHashed) *lastHashed = false;
  if (!StoreFolder(folder)) {
    *error = ENOENT;
    return false;
  }
  for (int i = 0; i < count; i++) {
    if (components[i] == nullptr || components[i][0] == 0 || strcmp(components[i], ".") == 0 ||
        strcmp(components[i], "..") == 0) {
      *error = EINVAL;
      return false;
    }
    std::string escaped = Escape(components[i]);
    // The limit applies to the escaped form: 90 bytes that each need escaping make 270 characters
    // and go to a hashed slot.
    if (escaped.size() <= kMaxStoredName) {
      *folder += "/" + escaped;
      continue;
    }
    bool exists = false;
    // The same string is passed as parent and as result. This works because ResolveHashed builds
    // the candidate path first and returns straight after assigning it.
    if (!ResolveHashed(*folder, Lowered(components[i]), folder, &exists)) {
      *error = ENOSPC;
      return false;
    }
    if (lastHashed && i == count - 1) *lastHashed = true;
  }
  return true;
}

// Reads the values file; a missing file is an empty key.
bool ReadValues(const std::string &folder, std::vector<Value> *values, int *error) {
  values->clear();
  std::string path = folder + "/" + kValuesFile;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *error = errno;
    return false;
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
    // Stops reading as soon as the limit is passed; the check below then refuses the file.
    if (text.size() > kMaxFileBytes) break;
  }
  close(fd);
  size_t magic = sizeof(kMagic) - 1;
  if (text.size() > kMaxFileBytes || text.compare(0, magic, kMagic) != 0) {
    *error = EINVAL;
    return false;
  }
  size_t at = magic;
  // With "1 3 2" at offset 9, the line feed is at 14, the name takes 15 to 17, the data 18 and 19,
  // the closing line feed is at 20 and the next record starts at 21.
  while (at < text.size()) {
    size_t line = text.find('\n', at);
    if (line == std::string::npos || line - at > 64) {
      *error = EINVAL;
      return false;
    }
    unsigned long type = 0, nameBytes = 0, dataBytes = 0;
    char tail = 0;
    std::string head = text.substr(at, line - at);
    // The extra %c catches anything after the third number: it would make the count 4. Both
    // lengths are checked alone before they are added, so the sum cannot wrap round and pass the
    // size test.
    if (sscanf(head.c_str(), "%lu %lu %lu%c", &type, &nameBytes, &dataBytes, &tail) != 3 || type > 0xFFFFFFFFul ||
        nameBytes > text.size() || dataBytes > text.size() || line + 1 + nameBytes + dataBytes + 1 > text.size() ||
        text[line + 1 + nameBytes + dataBytes] != '\n') {
      *error = EINVAL;
      return false;
    }
    Value value;
    value.Type = static_cast<uint32_t>(type);
    value.Name = text.substr(line + 1, nameBytes);
    value.Data = text.substr(line + 1 + nameBytes, dataBytes);
    values->push_back(value);
    at = line + 1 + nameBytes + dataBytes + 1;
  }
  return true;
}

// Writes the complete list to a new file and renames it over the old one. Lengths stand before the
// bytes, so names and data may contain line feeds or zero bytes.
bool WriteValues(const std::string &folder, const std::vector<Value> &values, int *error) {
  std::string text = kMagic;
  for (const Value &value : values) {
    char head[80];
    snprintf(head, sizeof(head), "%u %zu %zu\n", value.Type, value.Name.size(), value.Data.size());
    text += head;
    text += value.Name;
    text += value.Data;
    text += '\n';
  }
  char suffix[64];
  snprintf(suffix, sizeof(suffix), ".tmp-%d-%u", static_cast<int>(getpid()), gTemporaryCounter++);
  std::string temporary = folder + "/" + kValuesFile + suffix;
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  // The data must be on the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!WriteAll(fd, text) || fsync(fd) != 0) {
    *error = errno ? errno : EIO;
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  close(fd);
  if (gCommitHook) gCommitHook(temporary.c_str());
  std::string path = folder + "/" + kValuesFile;
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    *error = errno;
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced is no failure: the new values are already in place.
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// Serialises writers of one key across processes, so no update is lost between read and write.
int LockKey(const std::string &folder) {
  std::string path = folder + "/" + kLockFile;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

// Holds no descriptor and no cached values, so an open key sees what other processes have written
// since.
struct PlatformRegistryKey {
  std::string Folder;
};

int PlatformRegistry_KeyExists(const char *const *components, int count) {
  std::string folder;
  int error = 0;
  return KeyFolder(components, count, &folder, &error) && IsFolder(folder) ? 1 : 0;
}

// Creates just the last component, so parents must be created first; a count of 0 makes the store
// root with its missing parents. A key that exists already is a success.
int PlatformRegistry_CreateKey(const char *const *components, int count, int *error) {
  std::string folder;
  bool hashed = false;
  if (!KeyFolder(components, count, &folder, error, &hashed)) return 0;
  if (count == 0) return MakeFolders(folder, error) ? 1 : 0;
  if (hashed) {
    std::string parent;
    // The parent is resolved anew because CreateHashed picks the slot itself and needs the folder
    // above it.
    if (!KeyFolder(components, count - 1, &parent, error)) return 0;
    return CreateHashed(parent, Lowered(components[count - 1]), error) ? 1 : 0;
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = errno;
    return 0;
  }
  // The EEXIST accepted above may come from a plain file or a link, which is no key.
  if (!IsFolder(folder)) {
    *error = ENOTDIR;
    return 0;
  }
  return 1;
}

// Opens existing keys only. On success the caller owns *key and gives it back through
// PlatformRegistry_CloseKey; on failure *key is null.
int PlatformRegistry_OpenKey(const char *const *components, int count, PlatformRegistryKey **key, int *error) {
  *key = nullptr;
  std::string folder;
  if (!KeyFolder(components, count, &folder, error)) return 0;
  if (!IsFolder(folder)) {
    *error = ENOENT;
    return 0;
  }
  auto *made = new (std::nothrow) PlatformRegistryKey;
  if (made == nullptr) {
    *error = ENOMEM;
    return 0;
  }
  made->Folder = folder;
  *key = made;
  return 1;
}

void PlatformRegistry_CloseKey(PlatformRegistryKey *key) { delete key; }

// Holds the lock from before the read until after the rewrite, so a change made by another writer
// in between cannot be lost. A value that exists keeps the spelling of its name and takes the new
// type and data.
int PlatformRegistry_SetValue(PlatformRegistryKey *key, const char *name, uint32_t type, const void *data, int size,
                              int *error) {
  int lock = LockKey(key->Folder);
  if (lock < 0) {
    *error = errno;
    return 0;
  }
  std::vector<Value> values;
  bool ok = ReadValues(key->Folder, &values, error);
  if (ok) {
    Value *found = nullptr;
    for (Value &value : values) {
      if (NameEqual(value.Name, name)) found = &value;
    }
    if (found == nullptr) {
      values.push_back(Value{type, name, std::string()});
      found = &values.back();
    }
    found->Type = type;
    found->Data.assign(static_cast<const char *>(data), static_cast<size_t>(size));
    ok = WriteValues(key->Folder, values, error);
  }
  // Reached on failure too, so the lock never outlives the call.
  close(lock);
  return ok ? 1 : 0;
}

// When the buffer is too small, nothing is copied but the type and the needed size are still
// given: 10 bytes of data for a buffer of 4 set *got to 10 with E2BIG, and the caller can retry.
int PlatformRegistry_GetValue(PlatformRegistryKey *key, const char *name, uint32_t *type, void *buffer, int size,
                              int *got, int *error) {
  *got = 0;
  std::vector<Value> values;
  if (!ReadValues(key->Folder, &values, error)) return 0;
  for (const Value &value : values) {
    if (!NameEqual(value.Name, name)) continue;
    *type = value.Type;
    if (value.Data.size() > static_cast<size_t>(size)) {
      *got = static_cast<int>(value.Data.size());
      *error = E2BIG;
      return 0;
    }
    // Empty data skips the copy, so the buffer may then be null.
    if (!value.Data.empty()) memcpy(buffer, value.Data.data(), value.Data.size());
    *got = static_cast<int>(value.Data.size());
    return 1;
  }
  *error = ENOENT;
  return 0;
}

void PlatformRegistry_SetCommitHook(void (*hook)(const char *)) { gCommitHook = hook; }
