// Text line reader: a text held in memory, lower-cased on loading, read line by line with
// blank lines and leading blanks skipped (the skin's list file and bitmap-font info texts).
#pragma once
#include <cstdint>

struct FileStruct;

struct TextListBuffer {
  char *Start;
  char *End;  // the terminator behind the text
  int32_t Capacity;
};

struct TextListStruct {
  const char *ClassCheck;
  int32_t Verbose;
  TextListBuffer Text;
  char *LineStart;
  char *Position;
  FileStruct *File;
};

int TextList_Create(TextListStruct **reader);
int TextList_Destroy(TextListStruct **reader);
// Copies the first length bytes of text (ASCII letters lower-cased) and rewinds.
int TextList_LoadString(TextListStruct *reader, const char *text, int length);
int TextList_Rewind(TextListStruct *reader);
// The next line that is not blank, without its leading blanks and cut to size - 2 bytes (the
// rest of a long line is passed over); 0 at the end of the text.
int TextList_ReadLine(TextListStruct *reader, char *buffer, int size);
