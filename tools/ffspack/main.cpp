// ffspack: packs a skin folder into a resource container (optionally appended to an executable),
// and lists or extracts a container through the program's own reader. The container holds keys,
// not names, so names come from a folder whose files are keyed the same way. A skin the program
// would refuse (no main.lst, a broken document, no UniqueName, no Application.Main) is refused.
//
//   ffspack pack DIR OUT [--append EXE]
//   ffspack list FILE [--names-from DIR]
//   ffspack extract FILE OUTDIR --names-from DIR
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/selfexe.h"
#include "runtime/core.h"
#include "runtime/textlist.h"
#include "skin/ffs-cmp2.h"
#include "skin/ffs-pack.h"
#include "skin/ffscntnr.h"
#include "tools/ffspack/skincheck.h"

namespace fs = std::filesystem;

namespace {

// The library's log lines are kept and shown only when something is refused.
std::string gLog;
int KeepLine(const char *text) {
  gLog += text;
  return 1;
}

// Returns 1, the tool's exit code for a refusal, so a caller can refuse and return in one
// statement. gLog is not cleared here: a second call in the same run would print the kept lines
// again.
int Refuse(const std::string &subject, const std::string &reason) {
  fputs(gLog.c_str(), stderr);
  fprintf(stderr, "ffspack: %s: %s\n", subject.c_str(), reason.c_str());
  return 1;
}

// Exit code 2 keeps a wrong command line apart from a refused skin or file, which gives 1.
int Usage() {
  fputs("usage: ffspack pack DIR OUT [--append EXE]\n"
        "       ffspack list FILE [--names-from DIR]\n"
        "       ffspack extract FILE OUTDIR --names-from DIR\n",
        stderr);
  return 2;
}

// Replaces what bytes held. An empty file is a success with no bytes; only a failed open or a read
// error gives false.
bool ReadWhole(const std::string &path, std::vector<uint8_t> *bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes the two parts back to back: for Pack the executable and then the container, for Extract
// the chunk and nothing. The close comes before the check because it flushes the last buffered
// bytes, and a disk that fills up may only show there.
bool WriteWhole(const std::string &path, const std::vector<uint8_t> &first, const std::vector<uint8_t> &second) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(first.data()), static_cast<std::streamsize>(first.size()));
  out.write(reinterpret_cast<const char *>(second.data()), static_cast<std::streamsize>(second.size()));
  out.close();
  return !out.fail();
}

// Every regular file under the folder, by its name relative to it with '/', in name order.
bool ListFolder(const std::string &folder, std::vector<std::string> *names, std::string *problem) {
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, error), end;
  if (error) {
    *problem = error.message();
    return false;
  }
  // A failing increment turns the iterator into the end one, so the loop stops as if finished; the
  // check of error after the loop tells a broken walk from a complete one.
  for (; walk != end; walk.increment(error)) {
    if (error) break;
    // The walk still goes down into a folder skipped here. Since only files are listed, an empty
    // folder leaves no trace in the container.
    if (walk->is_directory(error)) continue;
    if (!walk->is_regular_file(error)) {
      *problem = "'" + walk->path().string() + "' is not a regular file";
      return false;
    }
    // Keys are computed from this text, so the separator must be '/' on Windows too. With the
    // folder skins/default, the file skins/default/images/a.png becomes images/a.png.
    names->push_back(walk->path().lexically_relative(folder).generic_string());
  }
  if (error) {
    *problem = error.message();
    return false;
  }
  // The order of a directory walk is unspecified; sorting gives the packer the same sequence for
  // the same folder on any machine.
  std::sort(names->begin(), names->end());
  return true;
}

// Every document main.lst names is in the folder (matched by key, as the container finds it) and
// well formed.
int CheckDocuments(const std::vector<std::string> &names, const std::vector<std::vector<uint8_t>> &contents) {
  // Gives the index shared by names and contents, or -1. Should two names have one key, the first
  // in name order is taken.
  auto find = [&](const char *name) -> int {
    uint32_t key = FFS_KeyOfName(name, kFFSProgramFlags);
    for (size_t i = 0; i < names.size(); i++) {
      if (FFS_KeyOfName(names[i].c_str(), kFFSProgramFlags) == key) return static_cast<int>(i);
    }
    return -1;
  };
  int list = find("main.lst");
  if (list < 0) return Refuse("main.lst", "missing: the program loads its skin from this list");
  TextListStruct *reader = nullptr;
  TextList_Create(&reader);
  TextList_LoadString(reader, reinterpret_cast<const char *>(contents[list].data()),
                      static_cast<int>(contents[list].size()));
  int result = 0;
  char line[kFFSNameSize];
  while (result == 0 && TextList_ReadLine(reader, line, sizeof(line))) {
    int index = find(line);
    if (index < 0) {
      result = Refuse(line, "named in main.lst but not in the folder");
      break;
    }
    int at = 0;
    std::string reason;
    std::vector<SkinCheckWarning> warnings;
    const std::vector<uint8_t> &bytes = contents[index];
    // The check sets the line and reason only when it fails, and the subject then reads like
    // main.xml:12.
    if (!SkinCheck_Document(std::string(bytes.begin(), bytes.end()), &at, &reason, &warnings)) {
      result = Refuse(names[index] + ":" + std::to_string(at), reason);
    }
    // Warnings gathered before a failure are printed as well, after the refusal; on their own they
    // leave the result at 0.
    for (const SkinCheckWarning &warning : warnings) {
      fprintf(stderr, "ffspack: %s:%d: warning: %s\n", names[index].c_str(), warning.Line, warning.Text.c_str());
    }
  }
  TextList_Destroy(&reader);
  return result;
}

// Everything is read and checked in memory first, then written to a temporary file that is opened
// and loaded as a skin, and only then renamed to the output. A refusal at any step before the
// rename leaves an earlier output as it was.
int Pack(const std::string &folder, const std::string &output, const std::string &executable) {
  std::vector<std::string> names;
  std::string problem;
  if (!ListFolder(folder, &names, &problem)) return Refuse(folder, problem);
  if (names.empty()) return Refuse(folder, "no files to pack");
  std::vector<std::vector<uint8_t>> contents(names.size());
  std::vector<FFSPackFile> files(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    std::string path = folder + "/" + names[i];
    if (!ReadWhole(path, &contents[i])) return Refuse(path, "cannot be read");
    if (contents[i].size() > UINT32_MAX) return Refuse(path, "larger than 4 GB");
    // The entry borrows pointers into names and contents, so neither vector may change before
    // FFSPack_Build has used them.
    files[i] = {names[i].c_str(), contents[i].data(), static_cast<uint32_t>(contents[i].size())};
  }
  std::vector<uint8_t> host;
  // Without an executable host stays empty, so the container begins at offset 0 and is the whole
  // output.
  if (!executable.empty()) {
    if (!ReadWhole(executable, &host)) return Refuse(executable, "cannot be read");
    // The host's size becomes the container's 32-bit offset: behind an executable of 1000000 bytes
    // the container starts at 1000000.
    if (host.size() > UINT32_MAX) return Refuse(executable, "larger than 4 GB");
  }
  std::vector<uint8_t> container;
  if (!FFSPack_Build(files.data(), static_cast<int>(files.size()), static_cast<uint32_t>(host.size()), &container)) {
    return Refuse(folder, "not packed");
  }
  // CheckDocuments has already printed its refusal, so this returns 1 directly rather than report
  // twice.
  if (CheckDocuments(names, contents) != 0) return 1;
  // Beside the output, so that the rename stays within one file system; it would fail across two.
  std::string temporary = output + ".tmp";
  if (!WriteWhole(temporary, host, container)) {
    fs::remove(temporary);
    return Refuse(output, "cannot be written");
  }
  // The skin as the program will load it: from the container just written.
  FFSStruct *written = nullptr;
  std::string reason;
  uint32_t offset = static_cast<uint32_t>(host.size());
  int loads = 0;
  FFS_Create(&written);
  if (FFS_Open(written, temporary.c_str(), offset, offset, 1)) {
    FFS_AddCodec(written, "Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decompress, Comp2_GetSize, Comp2_Detect);
    loads = SkinCheck_Container(written, &reason);
  } else {
    reason = "the container written does not open again";
  }
  // Destroyed on both paths before the file is removed or renamed, since Windows can refuse either
  // for a file still open.
  FFS_Destroy(&written);
  if (!loads) {
    fs::remove(temporary);
    return Refuse(folder, reason);
  }
  std::error_code error;
  if (!executable.empty()) {
    // The temporary was created with default permissions; copying the executable's keeps the
    // result runnable on Linux.
    fs::permissions(temporary, fs::status(executable, error).permissions(), error);
  }
  // The executable was read into memory earlier, so the output may be the very file named by
  // --append.
  fs::rename(temporary, output, error);
  if (error) {
    fs::remove(temporary);
    return Refuse(output, error.message());
  }
  printf("%s: %zu files, container of %zu bytes at offset %zu\n", output.c_str(), names.size(), container.size(),
         host.size());
  return 0;
}

// Opens the container of a file through the reader, where its trailer says it begins.
bool OpenContainer(const std::string &path, FFSStruct **ffs) {
  // On true the caller owns the reader and must destroy it; on false nothing is left to free.
  // Taking the offset from the file lets a bare container and an executable carrying one open
  // alike.
  uint32_t offset = 0;
  if (!Platform_ReadContainerOffset(path.c_str(), &offset)) return false;
  FFS_Create(ffs);
  if (!FFS_Open(*ffs, path.c_str(), offset, offset, 1)) {
    FFS_Destroy(ffs);
    return false;
  }
  FFS_AddCodec(*ffs, "Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decompress, Comp2_GetSize, Comp2_Detect);
  return true;
}

// If two files share a key, the later one in name order replaces the earlier.
bool NamesByKey(const std::string &folder, std::map<uint32_t, std::string> *names, std::string *problem) {
  std::vector<std::string> list;
  if (!ListFolder(folder, &list, problem)) return false;
  for (const std::string &name : list) (*names)[FFS_KeyOfName(name.c_str(), kFFSProgramFlags)] = name;
  return true;
}

int List(const std::string &path, const std::string &namesFrom) {
  std::map<uint32_t, std::string> names;
  std::string problem;
  if (!namesFrom.empty() && !NamesByKey(namesFrom, &names, &problem)) return Refuse(namesFrom, problem);
  FFSStruct *ffs = nullptr;
  if (!OpenContainer(path, &ffs)) return Refuse(path, "no valid container");
  int failed = 0;
  for (uint32_t i = 0; i < ffs->Count; i++) {
    uint32_t key = ffs->Directory[i].Key;
    uint32_t stored = FFS_SeekChunk(ffs, key);
    uint32_t unpacked = 0;
    if (stored == 0 || !FFS_GetChunkSize(ffs, key, &unpacked)) {
      // Leaves the loop instead of returning, so the reader is destroyed before the refusal. Rows
      // already printed stay on standard output.
      failed = 1;
      break;
    }
    auto name = names.find(key);
    // The key is padded to eight hex digits, so 0x1A2B prints as 00001A2B; a key without a known
    // name keeps its row with the name blank.
    printf("%08X %10u %10u %s\n", key, stored, unpacked, name == names.end() ? "" : name->second.c_str());
  }
  FFS_Destroy(&ffs);
  return failed ? Refuse(path, "damaged chunk") : 0;
}

int Extract(const std::string &path, const std::string &outFolder, const std::string &namesFrom) {
  std::map<uint32_t, std::string> names;
  std::string problem;
  if (!NamesByKey(namesFrom, &names, &problem)) return Refuse(namesFrom, problem);
  FFSStruct *ffs = nullptr;
  if (!OpenContainer(path, &ffs)) return Refuse(path, "no valid container");
  int result = 0, unknown = 0;
  for (uint32_t i = 0; i < ffs->Count && result == 0; i++) {
    uint32_t key = ffs->Directory[i].Key;
    auto name = names.find(key);
    if (name == names.end()) {
      printf("%08X: no file under %s has this key, not extracted\n", key, namesFrom.c_str());
      // A chunk without a name is counted, not refused: the exit code can still be 0.
      unknown++;
      continue;
    }
    uint32_t size = 0;
    std::vector<uint8_t> bytes;
    if (FFS_GetChunkSize(ffs, key, &size)) bytes.resize(size);
    if (bytes.empty() || !FFS_LoadChunk(ffs, key, bytes.data(), size)) {
      result = Refuse(path, "damaged chunk for '" + name->second + "'");
      break;
    }
    fs::path target = fs::path(outFolder) / name->second;
    std::error_code error;
    // The error is not looked at here: if the folder could not be made, the write below fails and
    // is refused.
    fs::create_directories(target.parent_path(), error);
    if (!WriteWhole(target.string(), bytes, {})) result = Refuse(target.string(), "cannot be written");
  }
  // Reached with result 0 only after every entry was visited, so the subtraction is exact: 12
  // entries with 2 unknown print 10 extracted.
  if (result == 0) printf("%u extracted, %d without a name\n", ffs->Count - unknown, unknown);
  FFS_Destroy(&ffs);
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  Core_CreateLock();
  Memory_Init(kMemoryNoLimit);
  // Set before any command runs, so that what the library logs during it reaches gLog.
  Core_SetPrintCallback(KeepLine);
  Core_SetLogOptions(nullptr, kCoreConsole);

  std::vector<std::string> positional;
  std::string append, namesFrom;
  for (int i = 1; i < argc; i++) {
    std::string argument = argv[i];
    // An option given last has no value, fails this test and falls to the next branch, which shows
    // the usage. A repeated option keeps its last value.
    if ((argument == "--append" || argument == "--names-from") && i + 1 < argc) {
      (argument == "--append" ? append : namesFrom) = argv[++i];
    } else if (argument.rfind("--", 0) == 0) {
      return Usage();
    } else {
      positional.push_back(argument);
    }
  }
  // Each command also rejects the option it has no use for, so pack with --names-from or list with
  // --append ends in the usage text instead of being silently ignored.
  if (positional.size() == 3 && positional[0] == "pack" && namesFrom.empty()) {
    return Pack(positional[1], positional[2], append);
  }
  if (positional.size() == 2 && positional[0] == "list" && append.empty()) return List(positional[1], namesFrom);
  if (positional.size() == 3 && positional[0] == "extract" && append.empty() && !namesFrom.empty()) {
    return Extract(positional[1], positional[2], namesFrom);
  }
  return Usage();
}
