// Bencode documents under hostile input: every parse, walk, search, hash, path join and write
// must stay inside its buffers, and a document that was written once must read back and write
// again to the very same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "BASE/alert.h"
#include "BASE/metafile.h"
#include "fuzz/fuzz_start.h"
#include "runtime/core.h"

namespace {

MetaFileStruct *Document() {
  static MetaFileStruct *document = [] {
    MetaFileStruct *created = nullptr;
    MetaFile_Create(&created);
    return created;
  }();
  return document;
}

void Walk(MetaFileStruct *document, MetaFileMemberStruct *member, int depth) {
  for (; member != nullptr; member = member->Next) {
    int type = 0;
    MetaFile_GetType(document, member, &type);
    const char *data = nullptr;
    int length = 0;
    MetaFile_GetData(document, member, &data, &length);
    if (data != nullptr && data[length] != 0) __builtin_trap();
    uint8_t hash[20];
    MetaFile_GetHash(document, member, hash, sizeof(hash));
    if (type == kMetaFileList) {
      char path[64];
      MetaFile_GetPath(document, member, path, sizeof(path));
    }
    MetaFileMemberStruct *child = nullptr;
    if (MetaFile_GetChild(document, member, &child)) {
      if (depth > kMetaFileMaxNesting) __builtin_trap();
      Walk(document, child, depth + 1);
    }
  }
}

// Dictionaries of string keys, each with its value: the only ones whose written form reads
// back into the same pairs.
bool WellFormed(MetaFileStruct *document, MetaFileMemberStruct *member) {
  for (; member != nullptr; member = member->Next) {
    MetaFileMemberStruct *child = nullptr;
    if (!MetaFile_GetChild(document, member, &child)) continue;
    if (member->Type == kMetaFileDictionary) {
      if (member->Children.Count % 2 != 0) return false;
      for (MetaFileMemberStruct *key = child; key != nullptr; key = key->Next->Next) {
        if (key->Type != kMetaFileString) return false;
      }
    }
    if (!WellFormed(document, child)) return false;
  }
  return true;
}

std::vector<char> Encode(MetaFileStruct *document, size_t room, bool *written) {
  std::vector<char> buffer(room);
  int length = 0;
  *written = MetaFile_Encode(document, buffer.data(), static_cast<int>(buffer.size()), &length) == 1;
  buffer.resize(length);
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // As the tests start the runtime; the error lines are formatted and posted, then go nowhere.
  Fuzz_StartQuietRuntime();
  Alert_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  MetaFileStruct *document = Document();
  MetaFile_SetStrict(document, size > 0 && (data[0] & 0x80) != 0);
  MetaFile_Parse(document, data, static_cast<int64_t>(size));
  MetaFileMemberStruct *root = nullptr;
  if (MetaFile_GetRoot(document, &root)) Walk(document, root, 1);
  MetaFileMemberStruct *found = nullptr;
  MetaFile_Find(document, "info", -1, 0, nullptr, &found);
  MetaFile_Find(document, "a", 2, 1, nullptr, &found);

  // Room for the input, the closing bytes of cut values and the writer's reserve.
  size_t room = size + kMetaFileMaxNesting + 256;
  bool written = false;
  bool wellFormed = root != nullptr && WellFormed(document, root);
  std::vector<char> first = Encode(document, room, &written);
  if (!written) return 0;
  MetaFile_SetStrict(document, 1);
  if (!MetaFile_Parse(document, first.data(), static_cast<int64_t>(first.size()))) __builtin_trap();
  std::vector<char> second = Encode(document, room, &written);
  if (!written || (wellFormed && second != first)) __builtin_trap();
  return 0;
}
