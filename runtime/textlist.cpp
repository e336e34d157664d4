// Text line reader. The text is copied into a buffer of its own, so the caller's text may go
// away after loading. Lines are cut at CR or LF; whatever stands between lines (blanks, bytes
// from 128 up, empty lines) is skipped.
#include "runtime/textlist.h"

#include <cstring>

#include "runtime/core.h"
#include "runtime/file.h"

static const char kTextListTag[] = "textlist.c";

namespace {

constexpr int kReserveStep = 1024;

inline bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Skipped before a line: every byte up to 32 and every byte from 128 up.
inline bool IsSkipped(char c) { return static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 128; }

void Rewind(TextListStruct *reader) {
  reader->LineStart = reader->Text.Start;
  reader->Position = reader->Text.Start;
}

// Makes room for bytes and rewinds; a buffer that is large enough is kept with its text.
void TextList_Reserve(TextListStruct *reader, int bytes) {
  int capacity = (bytes + kReserveStep - 1) / kReserveStep * kReserveStep + kReserveStep;
  if (reader->Text.Capacity < capacity) {
    char *grown = static_cast<char *>(Memory_Alloc(capacity, 1, CORE_SITE));
    int64_t used = 0;
    if (reader->Text.Start != nullptr) {
      used = reader->Text.End - reader->Text.Start;
      memcpy(grown, reader->Text.Start, static_cast<size_t>(used));
      Memory_Free(reader->Text.Start, reader->Text.Capacity, 1, CORE_SITE);
    }
    reader->Text.Start = grown;
    reader->Text.End = grown + used;
    reader->Text.Capacity = capacity;
  }
  Rewind(reader);
}

void TextList_Clear(TextListStruct *reader) {
  reader->Text.End = reader->Text.Start;
  if (reader->Text.Start != nullptr) *reader->Text.Start = 0;
  Rewind(reader);
}

}  // namespace

int TextList_Create(TextListStruct **reader) {
  CORE_CHECK_POINTER(reader);
  TextListStruct *created = MEMORY_NEW(TextListStruct);
  created->ClassCheck = kTextListTag;
  File_Create(&created->File);
  *reader = created;
  return 1;
}

int TextList_Destroy(TextListStruct **reader) {
  CORE_CHECK_POINTER(reader);
  TextListStruct *list = *reader;
  CORE_CHECK_HANDLE(list, kTextListTag);
  if (list->Text.Start != nullptr) Memory_Free(list->Text.Start, list->Text.Capacity, 1, CORE_SITE);
  File_Destroy(&list->File);
  MEMORY_DELETE(list);
  *reader = nullptr;
  return 1;
}

int TextList_LoadString(TextListStruct *reader, const char *text, int length) {
  CORE_CHECK_HANDLE(reader, kTextListTag);
  CORE_CHECK_POINTER(text);
  if (length < 0) length = 0;
  TextList_Clear(reader);
  TextList_Reserve(reader, length + 1);
  char *start = reader->Text.Start;
  memcpy(start, text, static_cast<size_t>(length));
  start[length] = 0;
  for (int i = 0; i < length; i++) {
    if (start[i] >= 'A' && start[i] <= 'Z') start[i] = static_cast<char>(start[i] - 'A' + 'a');
  }
  reader->Text.End = start + length;
  Rewind(reader);
  return 1;
}

int TextList_Rewind(TextListStruct *reader) {
  CORE_CHECK_HANDLE(reader, kTextListTag);
  Rewind(reader);
  return 1;
}

int TextList_ReadLine(TextListStruct *reader, char *buffer, int size) {
  CORE_CHECK_HANDLE(reader, kTextListTag);
  CORE_CHECK_POINTER(buffer);
  char *p = reader->Position;
  char *end = reader->Text.End;
  if (p == nullptr) return 0;  // nothing loaded yet
  while (p < end && IsSkipped(*p)) p++;
  if (p >= end) {
    reader->Position = end;
    return 0;
  }
  reader->LineStart = p;
  int keep = size - 2;
  int kept = 0;
  while (p < end && !IsLineEnd(*p)) {
    if (kept < keep) buffer[kept++] = *p;
    p++;
  }
  if (size > 0) buffer[kept] = 0;
  reader->Position = p;
  return 1;
}
