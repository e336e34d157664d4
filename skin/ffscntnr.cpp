// Resource container. Opening checks the header's complements, that the directory and the whole
// container lie inside the host file, and (when asked) the CRC-32 trailer; every chunk read is
// held to the container's chunk area, so a damaged file is refused with a log line and never
// read past. The host file has one position: operations on one container never interleave.
#include "skin/ffscntnr.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/core.h"

// Serves files by name or key from one container inside a host file, or from disk while no
// container is open; a non-null Directory is what tells the two modes apart. FFS_Open finds and
// checks the container and loads its directory. A load then turns the name into a key,
// FFS_SeekChunk places the host file on the stored bytes, and the first codec that recognises them
// unpacks them, while bytes no codec claims are taken as they are. FFS_Close also drops the
// codecs, and FFS_Open starts with it, so codecs have to be added after each open.
static const char kFFSTag[] = "ffscntnr.c";
constexpr FileMode kFFSReadMode = kFileRead | kFileShareRead;  // 65: others may read, not write
constexpr int kFFSCrcBlock = 512;
// File_Read takes its count as an int, so longer reads are split into steps of 1 GB.
constexpr int kFFSReadStep = 1 << 30;

static FFSStruct *gFFSGlobal = nullptr;

// The directory's block; an empty directory still has one, since its presence marks an open container.
static int64_t FFS_DirectoryBytes(uint32_t count) {
  // Allocation and release both ask here, so Count must not change while the directory exists.
  return static_cast<int64_t>(count > 0 ? count : 1) * static_cast<int64_t>(sizeof(FFSDirectoryEntry));
}

static uint32_t FFS_Word(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// 1 only when all length bytes were read.
static int FFS_ReadExact(FileStruct *file, void *buffer, int64_t length) {
  auto *bytes = static_cast<uint8_t *>(buffer);
  while (length > 0) {
    int read = 0;
    int step = static_cast<int>(std::min<int64_t>(length, kFFSReadStep));
    // A short read is continued where it stopped; a read of 0 bytes counts as the end of the file
    // and fails.
    if (!File_Read(file, bytes, step, &read) || read <= 0) return 0;
    bytes += read;
    length -= read;
  }
  return 1;
}

static int FFS_ReadWord(FileStruct *file, uint32_t *value) {
  uint8_t bytes[4];
  if (!FFS_ReadExact(file, bytes, sizeof(bytes))) return 0;
  *value = FFS_Word(bytes);
  return 1;
}

int FFS_Create(FFSStruct **ffs) {
  CORE_CHECK_POINTER(ffs);
  FFSStruct *created = MEMORY_NEW(FFSStruct);
  created->ClassCheck = kFFSTag;
  *ffs = created;
  return 1;
}

int FFS_Destroy(FFSStruct **ffs) {
  CORE_CHECK_POINTER(ffs);
  FFSStruct *doomed = *ffs;
  CORE_CHECK_HANDLE(doomed, kFFSTag);
  *ffs = nullptr;
  // FFS_Close checks the handle, so the tag may be cleared only after it.
  FFS_Close(doomed);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  return 1;
}

// Closes the host file and drops the directory: disk mode again.
static void FFS_Release(FFSStruct *ffs) {
  if (ffs->File != nullptr) {
    // After a failed open the file object exists without being open, so the two steps are
    // separate.
    if (File_IsOpen(ffs->File)) File_Close(ffs->File);
    File_Destroy(&ffs->File);
  }
  if (ffs->Directory != nullptr) {
    // Has to run before Count is reset, since the block's size is worked out from it.
    Memory_Free(ffs->Directory, FFS_DirectoryBytes(ffs->Count), 1, CORE_SITE);
    ffs->Directory = nullptr;
  }
  ffs->Count = 0;
  ffs->Size = 0;
  ffs->Offset = 0;
  ffs->Flags = 0;
}

int FFS_Close(FFSStruct *ffs) {
  CORE_CHECK_HANDLE(ffs, kFFSTag);
  FFSCodec *codec = ffs->Codecs;
  ffs->Codecs = nullptr;
  while (codec != nullptr) {
    // Read before the node is deleted, as the link goes with it.
    FFSCodec *next = codec->Next;
    codec->Destroy(&codec->State);
    MEMORY_DELETE(codec);
    codec = next;
  }
  FFS_Release(ffs);
  if (ffs->HomeFolder != nullptr) {
    Memory_Free(ffs->HomeFolder, ffs->HomeFolderSize, 1, CORE_SITE);
    ffs->HomeFolder = nullptr;
    ffs->HomeFolderSize = 0;
  }
  Core_Print("Flat/Fast File System Removed...\n");
  return 1;
}

int FFS_IsOpen(FFSStruct *ffs) {
  CORE_CHECK_HANDLE(ffs, kFFSTag);
  return ffs->Directory != nullptr ? 1 : 0;
}

// Finds O: the probe offset when "FFS!" stands there, else the offset the trailer names.
static int FFS_FindStart(FFSStruct *ffs, int64_t hostSize, uint32_t probeOffset, uint32_t *start) {
  FileStruct *file = ffs->File;
  uint8_t tag[4];
  // A probe offset of 0 makes no seek and relies on the host file still standing at its start. On
  // success, here or through the trailer, the file stands right behind the tag, where FFS_OpenHost
  // reads on.
  if ((probeOffset == 0 || File_SeekFromStart(file, probeOffset)) && FFS_ReadExact(file, tag, sizeof(tag)) &&
      memcmp(tag, kFFSMagic, sizeof(tag)) == 0) {
    *start = probeOffset;
    return 1;
  }
  uint32_t trailer = 0;
  // The trailer has to be the very end of the host file. Its first word is the container's start,
  // as FFSPack_Build writes it, and must point inside the host.
  if (hostSize < kFFSTrailerSize || !File_SeekFromStart(file, hostSize - kFFSTrailerSize) ||
      !FFS_ReadWord(file, &trailer) || trailer == 0 || trailer >= hostSize) {
    Core_Print("File '%s' doesn't contain FFS data!\n", ffs->HostPath);
    return 0;
  }
  if (!File_SeekFromStart(file, trailer) || !FFS_ReadExact(file, tag, sizeof(tag)) ||
      memcmp(tag, kFFSMagic, sizeof(tag)) != 0) {
    Core_Print("FFS Does not contain proper tag (Read %d from %I64d)!!!\n", trailer, hostSize - 4);
    return 0;
  }
  *start = trailer;
  return 1;
}

// The sum starts at the caller's containerOffset, so for a verified open that has to be the
// container's own start.
static int FFS_Verify(FFSStruct *ffs, uint32_t containerOffset) {
  FileStruct *file = ffs->File;
  if (!File_SeekFromStart(file, containerOffset)) return 0;
  uint8_t block[kFFSCrcBlock];
  uint32_t crc = 0;
  // The last 4 bytes of the container are left out, just as FFSPack_Build leaves them out. The
  // result is not negative, because size was already held to at least the header.
  int64_t left = static_cast<int64_t>(ffs->Size) - 4;
  while (left > 0) {
    int read = 0;
    if (!File_Read(file, block, static_cast<int>(std::min<int64_t>(left, kFFSCrcBlock)), &read) || read <= 0) break;
    crc = Memory_Crc32Update(crc, block, read);
    left -= read;
  }
  uint32_t last = 0, trailerOffset = 0, stored = 0;
  // Reads the 4 uncovered bytes and the trailer's offset word only to get past them; the third
  // word is the stored sum.
  if (!File_SeekFromStart(file, static_cast<int64_t>(containerOffset) + ffs->Size - 4) ||
      !FFS_ReadWord(file, &last) || !FFS_ReadWord(file, &trailerOffset) || !FFS_ReadWord(file, &stored) ||
      crc != stored) {
    Core_Print("FFS: CMatch2 Fail %d != %d\n", crc, stored);
    return 0;
  }
  return 1;
}

// On failure the file, and perhaps the directory, stay in ffs; FFS_Open then releases them.
static int FFS_OpenHost(FFSStruct *ffs, const char *hostPath, uint32_t probeOffset, uint32_t containerOffset,
                        int verify) {
  File_Create(&ffs->File);
  File_SetRetries(ffs->File, 1);
  if (!File_Open(ffs->File, hostPath, kFFSReadMode)) {
    Core_Print("Couldn't open flat file '%s'!\n", hostPath);
    return 0;
  }
  String_CopyN(ffs->HostPath, hostPath, sizeof(ffs->HostPath));
  int64_t hostSize = 0;
  File_GetSize(ffs->File, &hostSize);
  if (hostSize < containerOffset) {
    Core_Print("Offset too large for flat file '%s' (%I64d < %d)!\n", ffs->HostPath, hostSize, containerOffset);
    return 0;
  }
  uint32_t start = 0;
  if (!FFS_FindStart(ffs, hostSize, probeOffset, &start)) return 0;

  uint32_t words[5];
  for (uint32_t &word : words) {
    if (!FFS_ReadWord(ffs->File, &word)) {
      Core_Print("File '%s' doesn't contain FFS data!\n", ffs->HostPath);
      return 0;
    }
  }
  uint32_t count = words[0], size = words[2];
  // Count and size are each stored with their complement, so a damaged value is noticed before
  // anything is allocated from it.
  if (count != ~words[1]) {
    Core_Print("FFS: CMatch Fail %d != %d\n", count, ~words[1]);
    return 0;
  }
  if (size != ~words[3]) {
    Core_Print("FFS: SMatch Fail %d != %d\n", size, ~words[3]);
    return 0;
  }
  // Worked in 64 bits: at 8 bytes an entry, a count of 0x20000000 would wrap to 0 in 32 bits and
  // seem to fit.
  int64_t directoryEnd = kFFSHeaderSize + static_cast<int64_t>(count) * kFFSEntrySize;
  if (directoryEnd > size) {
    Core_Print("FFS: Directory of %u entries does not fit in %u bytes\n", count, size);
    return 0;
  }
  if (static_cast<int64_t>(start) + size + kFFSTrailerSize > hostSize) {
    Core_Print("FFS: Container of %u bytes at %u runs past the end of '%s' (%I64d)\n", size, start, ffs->HostPath,
               hostSize);
    return 0;
  }
  // Count is set before the directory is allocated, because FFS_Release needs it for the size of
  // the block if reading the entries fails.
  ffs->Count = count;
  ffs->Size = size;
  ffs->Offset = start;
  ffs->Flags = words[4];
  auto *directory = static_cast<FFSDirectoryEntry *>(Memory_Alloc(FFS_DirectoryBytes(count), 1, CORE_SITE));
  ffs->Directory = directory;
  // Each word is put together from its bytes, so the result does not depend on the byte order or
  // struct layout of the machine.
  for (uint32_t i = 0; i < count; i++) {
    if (!FFS_ReadWord(ffs->File, &directory[i].Key) || !FFS_ReadWord(ffs->File, &directory[i].Offset)) {
      Core_Print("File '%s' doesn't contain FFS data!\n", ffs->HostPath);
      return 0;
    }
  }
  // Only the value 1 asks for the sum; any other value skips it.
  if (verify == 1 && !FFS_Verify(ffs, containerOffset)) return 0;
  // Sequential reading starts with the chunk after the directory, also after the sum.
  return File_SeekFromStart(ffs->File, start + directoryEnd);
}

int FFS_Open(FFSStruct *ffs, const char *hostPath, uint32_t probeOffset, uint32_t containerOffset, int verify) {
  CORE_CHECK_HANDLE(ffs, kFFSTag);
  CORE_CHECK_POINTER(hostPath);
  // Also removes the codecs of the previous container, whether or not the new one opens.
  FFS_Close(ffs);
  // An empty path is the regular way to choose disk mode, so it counts as success.
  if (hostPath[0] == 0) {
    Core_Print("Flat/Fast File System Bypassed...\n");
    return 1;
  }
  if (!FFS_OpenHost(ffs, hostPath, probeOffset, containerOffset, verify)) {
    FFS_Release(ffs);
    return 0;
  }
  return 1;
}

int FFS_AddCodec(FFSStruct *ffs, const char *name, const char *version, FFSCodecCreate create,
                 FFSCodecDestroy destroy, FFSCodecDecompress decompress, FFSCodecGetSize getsize,
                 FFSCodecDetect detect) {
  CORE_CHECK_HANDLE(ffs, kFFSTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(version);
  CORE_CHECK_POINTER(create);
  CORE_CHECK_POINTER(destroy);
  CORE_CHECK_POINTER(decompress);
  CORE_CHECK_POINTER(getsize);
  CORE_CHECK_POINTER(detect);
  FFSCodec *codec = MEMORY_NEW(FFSCodec);
  String_CopyN(codec->Name, name, sizeof(codec->Name));
  String_CopyN(codec->Version, version, sizeof(codec->Version));
  codec->Decompress = decompress;
  codec->GetSize = getsize;
  codec->Detect = detect;
  codec->Create = create;
  codec->Destroy = destroy;
  create(&codec->State);
  // Walks the links themselves, so an empty list needs no case of its own. Appending means that
  // codecs are asked in the order they were added.
  FFSCodec **tail = &ffs->Codecs;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = codec;
  return 1;
}

// ---- name keys ------------------------------------------------------------------------------

// The container's own form of a name, whatever the platform's separator: '\' between components,
// "." dropped, ".." removing the component before it (a leading ".." stays), no trailing '\'.
static void FFS_NormalizeName(char *name) {
  for (char *p = name; *p; p++) {
    if (*p == '/') *p = '\\';
  }
  // Rewrites the name in place; write never passes read, so nothing unread is lost. "a/./b/../c"
  // becomes "a\c": "." is skipped, "b\" is written, and ".." then takes it back.
  int read = 0, write = 0;
  while (name[read] != 0) {
    int end = read;
    while (name[end] != 0 && name[end] != '\\') end++;
    int length = end - read;
    int next = name[end] == '\\' ? end + 1 : end;
    if (length == 1 && name[read] == '.') {
      read = next;
      continue;
    }
    if (length == 2 && name[read] == '.' && name[read + 1] == '.' && write > 0) {
      // After the loop, previous is the start of the last component written.
      int previous = write - 1;  // the '\' that ends the component before
      while (previous > 0 && name[previous - 1] != '\\') previous--;
      bool parentIsDots = write - 1 - previous == 2 && name[previous] == '.' && name[previous + 1] == '.';
      // A ".." is kept when there is nothing it can cancel: "..\.." stays whole, and so does the
      // ".." right after a leading '\', where the component before is empty.
      if (!parentIsDots && write - 1 > previous) {
        write = previous;
        read = next;
        continue;
      }
    }
    // Copies the component together with its '\', which is why write - 1 is a separator when a
    // ".." looks back.
    for (int at = read; at < next; at++) name[write++] = name[at];
    read = next;
  }
  // A name that is just "\" keeps it.
  if (write > 1 && name[write - 1] == '\\') write--;
  name[write] = 0;
}

uint32_t FFS_KeyOfName(const char *name, uint32_t flags) {
  CORE_CHECK_POINTER(name);
  char normal[kFFSNameSize];
  String_CopyN(normal, name, sizeof(normal));
  FFS_NormalizeName(normal);
  uint32_t key = 0;
  // The key depends on the flags, so reader and packer have to use the same ones. The packer
  // hashes with kFFSProgramFlags and writes them into the header, from where FFS_NameKey takes
  // them.
  String_Crc32(normal, (flags & kFFSFlagUpperCase) ? 0 : 1, &key);
  return key;
}

uint32_t FFS_NameKey(FFSStruct *ffs, const char *name) {
  CORE_CHECK_HANDLE(ffs, kFFSTag);
  return FFS_KeyOfName(name, ffs->Flags);
}

// ---- chunks ---------------------------------------------------------------------------------

// Whether a chunk header at offset and its stored bytes lie in the chunk area.
static int FFS_ChunkFits(FFSStruct *ffs, uint32_t key, int64_t offset, uint32_t length) {
  // Offsets count from the start of the host file, as in the directory. The sums are made in 64
  // bits so that an offset near 4 GB plus a length cannot wrap round to a small number.
  int64_t first = static_cast<int64_t>(ffs->Offset) + kFFSHeaderSize + static_cast<int64_t>(ffs->Count) * kFFSEntrySize;
  int64_t end = static_cast<int64_t>(ffs->Offset) + ffs->Size;
  if (offset < first || offset + kFFSChunkHeaderSize + length > end) {
    Core_Print("FFS: Chunk [%.8X] at %I64d (%u bytes) lies outside the container\n", key, offset, length);
    return 0;
  }
  return 1;
}

// Returns the stored length and leaves the host file on the first stored byte, or returns 0 when
// there is no usable chunk. A stored length of 0 therefore also counts as not found.
uint32_t FFS_SeekChunk(FFSStruct *ffs, uint32_t key) {
  CORE_CHECK_HANDLE(ffs, kFFSTag);
  if (ffs->Directory == nullptr) return 0;
  FileStruct *file = ffs->File;
  // Tries the chunk at the current position first, which saves the search and the seek when chunks
  // are asked for in stored order. The position is taken before the key is read, so at is the
  // chunk's header.
  if (ffs->Flags & kFFSFlagSequential) {
    int64_t at = 0;
    uint32_t found = 0, length = 0;
    if (File_Tell(file, &at) && FFS_ReadWord(file, &found) && found == key && FFS_ReadWord(file, &length) &&
        length != 0 && FFS_ChunkFits(ffs, key, at, length)) {
      return length;
    }
    // One miss ends sequential mode until the container is opened again; this and later calls go
    // through the directory.
    ffs->Flags &= ~kFFSFlagSequential;
  }
  const FFSDirectoryEntry *first = ffs->Directory;
  const FFSDirectoryEntry *last = first + ffs->Count;
  // Needs keys in ascending order, which FFSPack_Build provides and opening does not check.
  const FFSDirectoryEntry *entry =
      std::lower_bound(first, last, key, [](const FFSDirectoryEntry &e, uint32_t k) { return e.Key < k; });
  if (entry == last || entry->Key != key) return 0;
  // The length is still unknown here, so only the header is tested; the full test follows once the
  // length has been read.
  if (!FFS_ChunkFits(ffs, key, entry->Offset, 0)) return 0;
  uint32_t found = 0, length = 0;
  if (!File_SeekFromStart(file, entry->Offset) || !FFS_ReadWord(file, &found)) return 0;
  // Every chunk repeats its key, which exposes a directory offset that leads to some other chunk.
  if (found != key) {
    Core_Print("FFS: Pos Fail %x != %x\n", key, found);
    return 0;
  }
  if (!FFS_ReadWord(file, &length) || length == 0) return 0;
  if (!FFS_ChunkFits(ffs, key, entry->Offset, length)) return 0;
  return length;
}

static FFSCodec *FFS_FindCodec(FFSStruct *ffs, const uint8_t *chunk) {
  // Codecs are asked in list order and the first that accepts wins. A null result means that the
  // chunk is stored raw.
  for (FFSCodec *codec = ffs->Codecs; codec != nullptr; codec = codec->Next) {
    if (codec->Detect(codec->State, chunk) == 1) return codec;
  }
  return nullptr;
}

int FFS_GetChunkSize(FFSStruct *ffs, uint32_t key, uint32_t *size) {
  CORE_CHECK_HANDLE(ffs, kFFSTag);
  CORE_CHECK_POINTER(size);
  uint32_t length = FFS_SeekChunk(ffs, key);
  if (length == 0) return 0;
  // Back to the chunk's header afterwards, so that in sequential mode the load that follows
  // finds the same chunk at the position again.
  uint8_t peek[kFFSPeekSize] = {};
  int64_t at = 0;
  // FFS_SeekChunk left the file behind the chunk header, so at less the header size is where the
  // chunk begins. A chunk shorter than the peek leaves zeros in the rest of it.
  if (!File_Tell(ffs->File, &at) || !FFS_ReadExact(ffs->File, peek, std::min<uint32_t>(length, kFFSPeekSize)) ||
      !File_SeekFromStart(ffs->File, at - kFFSChunkHeaderSize)) {
    Core_Print("Unable to peek into compressed data\n");
    return 0;
  }
  FFSCodec *codec = FFS_FindCodec(ffs, peek);
  if (codec == nullptr) {
    *size = length;
    return 1;
  }
  // The codec gets the full stored length but only the peeked bytes, so it has to find the size
  // within those.
  if (codec->GetSize(codec->State, peek, length, size) != 1) {
    Core_Print("[%s] Unable to get size\n", codec->Name);
    return 0;
  }
  return 1;
}

int FFS_LoadChunk(FFSStruct *ffs, uint32_t key, void *destination, uint32_t size) {
  CORE_CHECK_HANDLE(ffs, kFFSTag);
  CORE_CHECK_POINTER(destination);
  uint32_t length = FFS_SeekChunk(ffs, key);
  if (length == 0) return 0;
  // At least the peek size, zeroed, so a codec may always look at that many bytes.
  int64_t blockSize = std::max<int64_t>(length, kFFSPeekSize);
  auto *block = static_cast<uint8_t *>(Memory_Alloc(blockSize, 1, CORE_SITE));
  // Stays 0 on each failing branch, and all branches meet at the one Memory_Free below.
  int result = 0;
  FFSCodec *codec = nullptr;
  uint32_t unpacked = 0;
  // A complete read leaves the host file behind this chunk, on the header of the next one, which
  // is what sequential mode expects.
  if (!FFS_ReadExact(ffs->File, block, length)) {
    Core_Print("FFS: Unable to read chunk [%.8X] of %u bytes\n", key, length);
  } else if ((codec = FFS_FindCodec(ffs, block)) == nullptr) {
    // A raw chunk has no length of its own to compare, so its stored length must be exactly the
    // caller's size before anything is copied.
    if (length != size) {
      Core_Print("Incompatible sizes (%d != %d)\n", length, size);
    } else {
      memcpy(destination, block, length);
      result = 1;
    }
  } else if (codec->GetSize(codec->State, block, length, &unpacked) != 1) {
    Core_Print("[%s] Unable to get size\n", codec->Name);
  } else if (unpacked != size) {
    // Refused before decoding, because size is what the codec is told about the destination.
    Core_Print("[%s] Memory size not same (%d != %d)\n", codec->Name, unpacked, size);
  } else if (codec->Decompress(codec->State, block, length, static_cast<uint8_t *>(destination), size) != 1) {
    Core_Print("[%s] Failed to decompress\n", codec->Name);
  } else {
    result = 1;
  }
  Memory_Free(block, blockSize, 1, CORE_SITE);
  return result;
}

// ---- files by name --------------------------------------------------------------------------

// Disk mode. Names come lower-cased from list files (container keys ignore case), while Linux
// folders are case-sensitive: when the exact path is missing, each component is looked up in its
// folder without regard to ASCII case. That lookup stays inside the current folder, against which
// relative names resolve: no absolute names, no "..", and the real file must lie under it.
static int FFS_MatchComponent(const std::filesystem::path &folder, const std::string &component,
                              const char *name, std::string *match) {
  std::error_code error;
  // An empty folder path stands for the current folder, where the first component is looked up.
  std::filesystem::directory_iterator it(folder.empty() ? std::filesystem::path(".") : folder, error);
  std::vector<std::string> found;
  // The error code forms are used so that an unreadable folder ends the loop instead of throwing.
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string entry = it->path().filename().string();
    // An exact spelling wins even when others that differ in case were met before it.
    if (entry == component) {
      *match = entry;
      return 1;
    }
    if (String_EqualNoCase(entry.c_str(), component.c_str())) found.push_back(entry);
  }
  // Two spellings and neither exact: refuse rather than guess which one the skin meant.
  std::sort(found.begin(), found.end());
  // The names were sorted because a folder lists its entries in no fixed order; the log line thus
  // names the same two each time.
  if (found.size() > 1) {
    Core_Print("Unable to open file '%s': '%s' and '%s' differ only in case\n", name, found[0].c_str(),
               found[1].c_str());
    return 0;
  }
  if (found.empty()) {
    Core_Print("Unable to open file '%s': no file '%s' in any case\n", name, component.c_str());
    return 0;
  }
  *match = found[0];
  return 1;
}

static int FFS_ResolveDiskName(const char *path, const char *name, std::string *resolved) {
  // Built from the names found on disk, not from those asked for, and so ends up with the true
  // spelling.
  std::filesystem::path at;
  const char *p = path;
  while (*p != 0) {
    const char *end = p;
    while (*end != 0 && *end != '/') end++;
    std::string component(p, static_cast<size_t>(end - p));
    p = *end == '/' ? end + 1 : end;
    // "a//b" and "a/./b" name the same file as "a/b".
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      Core_Print("Unable to open file '%s': \"..\" leaves the disk folder\n", name);
      return 0;
    }
    std::string match;
    if (!FFS_MatchComponent(at, component, name, &match)) return 0;
    at /= match;
  }
  // A link on the way may still lead elsewhere: the real file must lie under the real folder.
  std::error_code error;
  // canonical follows links and needs the path to exist; if either call fails, the error is caught
  // in the test below.
  std::filesystem::path realBase = std::filesystem::canonical(".", error);
  std::filesystem::path realFile;
  if (!error) realFile = std::filesystem::canonical(at, error);
  // Compares whole components, not characters. With base /srv/skin, the file /srv/skin/a.txt uses
  // up the base and has "a.txt" left, so it passes; /srv/skin2/a.txt already differs at the second
  // name.
  auto mismatch = std::mismatch(realBase.begin(), realBase.end(), realFile.begin(), realFile.end());
  if (error || mismatch.first != realBase.end() || mismatch.second == realFile.end()) {
    Core_Print("Unable to open file '%s': it lies outside the disk folder\n", name);
    return 0;
  }
  *resolved = at.string();
  return 1;
}

// On success the caller owns *file and has to close and destroy it; on failure there is nothing to
// clean up.
static int FFS_OpenDiskFile(const char *name, FileStruct **file) {
  char path[kFFSNameSize];
  if (!String_CopyN(path, name, sizeof(path))) {
    Core_Print("Unable to open file '%s': name too long\n", name);
    return 0;
  }
  File_NormalizePath(path, 0);
  // Stays as it is when the exact path exists; only otherwise does the lookup without regard to
  // case replace it.
  std::string open = path;
  std::error_code error;
  // An absolute name is opened only as it stands (the file layer reports it missing).
  if (path[0] != '/' && !std::filesystem::exists(path, error) && !FFS_ResolveDiskName(path, name, &open)) return 0;
  if (open.size() >= sizeof(path)) {
    Core_Print("Unable to open file '%s': name too long\n", name);
    return 0;
  }
  File_Create(file);
  File_SetRetries(*file, 1);
  if (!File_Open(*file, open.c_str(), kFFSReadMode)) {
    File_Destroy(file);
    return 0;
  }
  return 1;
}

int FFS_GetFileSize(FFSStruct *ffs, const char *name, uint32_t *size) {
  CORE_CHECK_HANDLE(ffs, kFFSTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(size);
  // While a container is open it alone answers: a name it lacks is not looked for on disk.
  if (ffs->Directory != nullptr) {
    uint32_t key = FFS_NameKey(ffs, name);
    Core_Print("Size [%.8X] [%s]\n", key, name);
    return FFS_GetChunkSize(ffs, key, size);
  }
  FileStruct *file = nullptr;
  if (!FFS_OpenDiskFile(name, &file)) return 0;
  int64_t length = 0;
  File_GetSize(file, &length);
  File_Close(file);
  File_Destroy(&file);
  // Sizes are handed out in 32 bits, so a file of 4 GB or more is refused instead of being cut.
  if (length > UINT32_MAX) {
    Core_Print("File '%s' is too large (%I64d)\n", name, length);
    return 0;
  }
  *size = static_cast<uint32_t>(length);
  return 1;
}

int FFS_LoadFile(FFSStruct *ffs, const char *name, void *buffer, uint32_t size) {
  CORE_CHECK_HANDLE(ffs, kFFSTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(buffer);
  if (ffs->Directory != nullptr) {
    uint32_t key = FFS_NameKey(ffs, name);
    Core_Print("Load [%.8X] [%s]\n", key, name);
    return FFS_LoadChunk(ffs, key, buffer, size);
  }
  FileStruct *file = nullptr;
  if (!FFS_OpenDiskFile(name, &file)) return 0;
  // Reads exactly size bytes from the start of the file, so a shorter file fails. Unlike a chunk,
  // a longer one is not compared with size.
  int result = FFS_ReadExact(file, buffer, size);
  File_Close(file);
  File_Destroy(&file);
  if (!result) Core_Print("Unable to read from file '%s'\n", name);
  return result;
}

// ---- the global container -------------------------------------------------------------------

int FFS_OpenGlobal(const char *hostPath, uint32_t probeOffset, uint32_t containerOffset, int verify) {
  // The object is made on first use and kept, so a later call opens the new host in the same
  // object and pointers from FFS_GetGlobal stay valid.
  if (gFFSGlobal == nullptr) FFS_Create(&gFFSGlobal);
  return FFS_Open(gFFSGlobal, hostPath, probeOffset, containerOffset, verify);
}

// Hands out null until FFS_OpenGlobal has run, and again after FFS_DestroyGlobal. The container
// still belongs to this module.
int FFS_GetGlobal(FFSStruct **ffs) {
  CORE_CHECK_POINTER(ffs);
  *ffs = gFFSGlobal;
  return 1;
}

int FFS_AddCodecGlobal(const char *name, const char *version, FFSCodecCreate create, FFSCodecDestroy destroy,
                       FFSCodecDecompress decompress, FFSCodecGetSize getsize, FFSCodecDetect detect) {
  // Needs the global object, so FFS_OpenGlobal comes first, and the codecs have to be added again
  // after each further call of it.
  return FFS_AddCodec(gFFSGlobal, name, version, create, destroy, decompress, getsize, detect);
}

int FFS_DestroyGlobal() {
  // FFS_Destroy sets the pointer to null, so a second call does nothing and a later FFS_OpenGlobal
  // starts afresh.
  if (gFFSGlobal != nullptr) FFS_Destroy(&gFFSGlobal);
  return 1;
}
