// File descriptors over open/pread/pwrite, with an in-process table of open files keyed by
// (device, inode) that enforces the share modes the program asks for.
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Opens, reads, writes, renames and measures files, reporting failure as 0 with a code in the
// optional error argument. An open adds an entry to a shared table after checking it against the
// entries for the same file, and a close takes the entry out, both under one lock. Reads and
// writes go straight to the descriptor with an explicit position and do not consult the table. The
// calls that take a path do not consult it either, so share modes bind only handles opened here.
struct OpenEntry {
  int Handle;
  dev_t Device;
  ino_t Inode;
  uint32_t Access;
  uint32_t Share;
};

std::mutex gTableLock;
// One entry per open handle, so a file opened twice has two entries and a new opener must agree
// with both.
std::vector<OpenEntry> gOpen;

// The usual rule: every open handle must allow what the new one does, and the new one must
// allow what every open handle does.
bool Conflicts(const OpenEntry &open, uint32_t access, uint32_t share) {
  // Tested in both directions. With a reader open that shares only reading, a newcomer asking to
  // write fails on the second test. With a writer open that shares both, a newcomer that reads but
  // shares only reading fails on the fourth.
  if ((access & kPlatformFileRead) && !(open.Share & kPlatformShareRead)) return true;
  if ((access & kPlatformFileWrite) && !(open.Share & kPlatformShareWrite)) return true;
  if ((open.Access & kPlatformFileRead) && !(share & kPlatformShareRead)) return true;
  if ((open.Access & kPlatformFileWrite) && !(share & kPlatformShareWrite)) return true;
  return false;
}

void FillInfo(const struct stat &status, PlatformFileInfo *info) {
  info->Size = static_cast<int64_t>(status.st_size);
  info->AccessTime = static_cast<int64_t>(status.st_atim.tv_sec);
  info->ModifyTime = static_cast<int64_t>(status.st_mtim.tv_sec);
  info->ChangeTime = static_cast<int64_t>(status.st_ctim.tv_sec);
  info->Mode = static_cast<uint32_t>(status.st_mode);
  info->IsFolder = S_ISDIR(status.st_mode) ? 1 : 0;
}

int Fail(int *error, int code) {
  if (error) *error = code;
  return 0;
}

}  // namespace

// Follows symbolic links, so the info describes the target. On failure the info is left all zero.
int PlatformFile_Stat(const char *path, PlatformFileInfo *info, int *error) {
  memset(info, 0, sizeof(*info));
  struct stat status;
  if (stat(path, &status) != 0) return Fail(error, errno);
  FillInfo(status, info);
  return 1;
}

// Looks at the name itself: a symbolic link sets exists to 1 but returns 0, even when it leads to
// a regular file of the same user. The status is read only after lstat succeeded, since it is not
// filled in otherwise.
int PlatformFile_IsOwnRegularFile(const char *path, int *exists) {
  struct stat status;
  *exists = lstat(path, &status) == 0;
  return *exists && S_ISREG(status.st_mode) && status.st_uid == geteuid() ? 1 : 0;
}

int PlatformFile_Open(const char *path, uint32_t access, uint32_t share, int create, int *handle, int *error) {
  *handle = -1;
  int flags = O_CLOEXEC;
  if ((access & kPlatformFileRead) && (access & kPlatformFileWrite)) {
    flags |= O_RDWR;
  } else if (access & kPlatformFileWrite) {
    flags |= O_WRONLY;
  } else if (access & kPlatformFileRead) {
    flags |= O_RDONLY;
  } else {
    return Fail(error, kPlatformErrorInvalid);
  }
  // Neither O_EXCL nor O_TRUNC is added, so an existing file is opened with its contents kept.
  if (create) flags |= O_CREAT;
  // The table lock spans open and check, so two of our own openers cannot both win.
  std::lock_guard<std::mutex> hold(gTableLock);
  int fd = open(path, flags, 0666);
  if (fd < 0) return Fail(error, errno);
  struct stat status;
  // Identity comes from the descriptor, not the path, so it stays right if the name is changed
  // meanwhile, and two hard links to one file count as the same file.
  if (fstat(fd, &status) != 0) {
    int code = errno;
    close(fd);
    return Fail(error, code);
  }
  // A read-only open of a folder succeeds on POSIX, so folders are turned away here.
  if (S_ISDIR(status.st_mode)) {
    close(fd);
    return Fail(error, EISDIR);
  }
  for (const OpenEntry &entry : gOpen) {
    if (entry.Device == status.st_dev && entry.Inode == status.st_ino && Conflicts(entry, access, share)) {
      close(fd);
      return Fail(error, kPlatformErrorSharing);
    }
  }
  gOpen.push_back(OpenEntry{fd, status.st_dev, status.st_ino, access, share});
  *handle = fd;
  return 1;
}

int PlatformFile_Close(int handle, int *error) {
  {
    std::lock_guard<std::mutex> hold(gTableLock);
    // A handle that is not in the table is still passed to close below.
    for (size_t i = 0; i < gOpen.size(); i++) {
      if (gOpen[i].Handle == handle) {
        gOpen.erase(gOpen.begin() + static_cast<long>(i));
        break;
      }
    }
    // Closed under the lock: the number must not be reused by another open before it leaves
    // the table.
    if (close(handle) != 0) return Fail(error, errno);
  }
  return 1;
}

// May return fewer bytes than asked, and got is 0 at the end of the file. pread leaves the
// descriptor's own offset alone, so callers sharing a handle do not disturb each other's position.
int PlatformFile_Read(int handle, int64_t position, void *buffer, int64_t length, int64_t *got, int *error) {
  *got = 0;
  for (;;) {
    ssize_t n = pread(handle, buffer, static_cast<size_t>(length), static_cast<off_t>(position));
    if (n >= 0) {
      *got = n;
      return 1;
    }
    if (errno != EINTR) return Fail(error, errno);
  }
}

int PlatformFile_Write(int handle, int64_t position, const void *buffer, int64_t length, int64_t *written,
                       int *error) {
  *written = 0;
  const char *bytes = static_cast<const char *>(buffer);
  // Each pass resumes after what is already stored: with length 10 and a first write of 4, the
  // next one sends 6 bytes at position + 4. On failure, written still tells how much went out.
  while (*written < length) {
    ssize_t n = pwrite(handle, bytes + *written, static_cast<size_t>(length - *written),
                       static_cast<off_t>(position + *written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(error, errno);
    }
    // No progress without an error would otherwise repeat forever.
    if (n == 0) return Fail(error, ENOSPC);
    *written += n;
  }
  return 1;
}

int PlatformFile_GetSize(int handle, int64_t *size, int *error) {
  struct stat status;
  if (fstat(handle, &status) != 0) {
    *size = 0;
    return Fail(error, errno);
  }
  *size = static_cast<int64_t>(status.st_size);
  return 1;
}

int PlatformFile_Truncate(int handle, int64_t size, int *error) {
  if (ftruncate(handle, static_cast<off_t>(size)) != 0) return Fail(error, errno);
  return 1;
}

int PlatformFile_Sync(int handle, int *error) {
  if (fsync(handle) != 0) return Fail(error, errno);
  return 1;
}

// Changes nothing on the file; it only confirms that the handle is a regular file.
int PlatformFile_SetSparse(int handle, int *error) {
  struct stat status;
  if (fstat(handle, &status) != 0) return Fail(error, errno);
  if (!S_ISREG(status.st_mode)) return Fail(error, kPlatformErrorInvalid);
  return 1;
}

// st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks give
// 4096. A file with holes can occupy less than its size.
int PlatformFile_GetAllocatedSize(int handle, int64_t *bytes, int *error) {
  struct stat status;
  if (fstat(handle, &status) != 0) {
    *bytes = 0;
    return Fail(error, errno);
  }
  *bytes = static_cast<int64_t>(status.st_blocks) * 512;
  return 1;
}

int PlatformFile_MakeFolder(const char *path, int *error) {
  if (mkdir(path, 0777) != 0) return Fail(error, errno);
  return 1;
}

int PlatformFile_RemoveFolder(const char *path, int *error) {
  if (rmdir(path) != 0) return Fail(error, errno);
  return 1;
}

// Removes only the name: handles still open on the file keep working, and their table entries stay
// until they are closed.
int PlatformFile_Delete(const char *path, int *error) {
  if (unlink(path) != 0) return Fail(error, errno);
  return 1;
}

int PlatformFile_RenameByLink(const char *oldPath, const char *newPath, int *error) {
  // link refuses an existing name just as renameat2 does. Folders cannot be linked; they fall
  // back to a check and rename, racy only against another program taking the name at once.
  struct stat status;
  // lstat, so a symbolic link to a folder is not treated as a folder.
  if (lstat(oldPath, &status) != 0) return Fail(error, errno);
  if (S_ISDIR(status.st_mode)) {
    if (lstat(newPath, &status) == 0) return Fail(error, kPlatformErrorExists);
    if (rename(oldPath, newPath) != 0) return Fail(error, errno);
    return 1;
  }
  if (link(oldPath, newPath) != 0) return Fail(error, errno);
  // Both names exist at this point. If the old one cannot be removed, the new one is taken back so
  // the file is left under its old name; errno is saved first because the second unlink may
  // overwrite it.
  if (unlink(oldPath) != 0) {
    int code = errno;
    unlink(newPath);
    return Fail(error, code);
  }
  return 1;
}

int PlatformFile_Rename(const char *oldPath, const char *newPath, int *error) {
#ifdef SYS_renameat2
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  if (syscall(SYS_renameat2, AT_FDCWD, oldPath, AT_FDCWD, newPath, kNoReplace) == 0) return 1;
  // Only these two codes lead to the fallback. Others, such as an existing target, are final
  // answers.
  if (errno != EINVAL && errno != ENOSYS) return Fail(error, errno);
#endif
  // File systems without renameat2.
  return PlatformFile_RenameByLink(oldPath, newPath, error);
}

// Times are whole seconds since the epoch; the nanoseconds are set to zero. Symbolic links are
// followed.
int PlatformFile_SetTimes(const char *path, int64_t accessTime, int64_t modifyTime, int *error) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(accessTime);
  times[0].tv_nsec = 0;
  times[1].tv_sec = static_cast<time_t>(modifyTime);
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, path, times, 0) != 0) return Fail(error, errno);
  return 1;
}

// Counts the blocks open to unprivileged users, leaving out any reserve, in f_frsize units: 1000
// blocks of 4096 give 4096000 bytes.
int PlatformFile_GetFreeSpace(const char *path, int64_t *bytes, int *error) {
  struct statvfs status;
  if (statvfs(path, &status) != 0) {
    *bytes = 0;
    return Fail(error, errno);
  }
  *bytes = static_cast<int64_t>(status.f_bavail) * static_cast<int64_t>(status.f_frsize);
  return 1;
}

int PlatformFile_RealPath(const char *path, char *buffer, int size, int *error) {
  if (size > 0) buffer[0] = 0;
  char *resolved = realpath(path, nullptr);
  if (resolved == nullptr) return Fail(error, errno);
  size_t length = strlen(resolved);
  // The length excludes the terminator, so a buffer of 5 holds a path of 4 characters and one of 5
  // is refused. Nothing is cut short; the buffer stays an empty string.
  if (size < 1 || length >= static_cast<size_t>(size)) {
    free(resolved);
    return Fail(error, ENAMETOOLONG);
  }
  memcpy(buffer, resolved, length + 1);
  free(resolved);
  return 1;
}
