// Bencode documents: a tree of members (string, integer kept as its text, dictionary, list)
// read from bencoded bytes or built member by member, and written out as bencode. Metainfo
// files, tracker replies and DHT packets are all read through it. Every list and dictionary
// that was read can give the SHA-1 of its bytes exactly as they stood in the input (the info
// hash is that of the root's "info" value); nothing is re-encoded for it.
#pragma once
#include <cstdint>

#include "runtime/core.h"
#include "runtime/linked.h"

struct FileStruct;
struct PoolStruct;
struct SHA1Struct;

constexpr int kMetaFileUntyped = 0;
constexpr int kMetaFileString = 1;
constexpr int kMetaFileInteger = 2;
constexpr int kMetaFileDictionary = 3;
constexpr int kMetaFileList = 4;

constexpr int kMetaFileNameSize = 320;
constexpr int kMetaFileHashSize = 20;
// Lists and dictionaries nested deeper than this make a parse fail.
constexpr int kMetaFileMaxNesting = 64;

struct MetaFileMemberStruct {
  int Type;
  int Length;  // data bytes, without the terminator; 0 for lists and dictionaries
  char *Data;  // a string's bytes or an integer's text, followed by a zero byte
  uint8_t Hash[kMetaFileHashSize];  // filled when first asked for
  int Token;   // where the member stood in the parsed input; -1 for a built member
  int Flags;
  LinkedListStruct Children;
  MetaFileMemberStruct *Next;
  MetaFileMemberStruct *Previous;
};

// One value of the parsed input: where it stands, and for a list or dictionary where its
// subtree ends (members are made from these only when a reader reaches them).
struct MetaFileTokenStruct {
  uint32_t Offset;  // string: its first data byte; integer: its text; list/dictionary: its "l"/"d"
  uint32_t Extent;  // string/integer: data length; list/dictionary: offset just past its end
  uint32_t Next;    // the token after this value's subtree
  uint32_t Kind;    // type code, plus kMetaFileTokenClosed when an "e" ended it
};

struct MetaFileStruct {
  const char *ClassCheck;
  char Name[kMetaFileNameSize];
  char PathSeparator;
  FileStruct *File;
  int Trace;
  int LogErrors;
  int Strict;
  int MemberCount;
  LinkedListStruct Root;
  PoolStruct *MemberPool;
  SHA1Struct *Sha1;
  PoolStruct *StringStore;
  // The document's own copy of the input it parsed, and the values found in it.
  uint8_t *Input;
  int64_t InputLength;
  int64_t InputCapacity;
  MetaFileTokenStruct *Tokens;
  int64_t TokenCount;
  int64_t TokenCapacity;
  int TopLevelClosed;  // an "e" ended the top level of the last parse
};

int MetaFile_Create(MetaFileStruct **document);
int MetaFile_Destroy(MetaFileStruct **document);
// Empties the document; name and flags stay. Member handles held by callers become invalid.
int MetaFile_Reset(MetaFileStruct *document);
// Reads a whole file and parses it; the path becomes the document's name.
int MetaFile_Load(MetaFileStruct *document, const char *path);
// Empties the document and reads the bytes (copied: the caller's buffer may go away). 1 when
// the input was read; on 0 the document holds what was read before the failure.
int MetaFile_Parse(MetaFileStruct *document, const void *bytes, int64_t length);
// 0 ("Out of buffer space") when the document does not fit; dictionaries are first put in the
// ascending byte order of their keys, in the document itself.
int MetaFile_Encode(MetaFileStruct *document, void *buffer, int size, int *length);
int MetaFile_SetStrict(MetaFileStruct *document, int on);
int MetaFile_SetName(MetaFileStruct *document, const char *text);
int MetaFile_GetName(MetaFileStruct *document, char *buffer, int size);

int MetaFile_GetRoot(MetaFileStruct *document, MetaFileMemberStruct **member);
// 0 when the member has no child (the out-parameter is then untouched).
int MetaFile_GetChild(MetaFileStruct *document, MetaFileMemberStruct *member, MetaFileMemberStruct **child);
int MetaFile_GetNext(MetaFileStruct *document, MetaFileMemberStruct *member, MetaFileMemberStruct **next);
int MetaFile_GetType(MetaFileStruct *document, MetaFileMemberStruct *member, int *type);
int MetaFile_GetData(MetaFileStruct *document, MetaFileMemberStruct *member, const char **data, int *length);
// The SHA-1 of a list or dictionary over its bytes as read (zero for a member that was not
// read). 0 when size is below 20, and 0 with an error line for a list or dictionary that the
// input ended before its closing "e": a cut value has no hash its sender could have meant.
int MetaFile_GetHash(MetaFileStruct *document, MetaFileMemberStruct *member, void *buffer, int size);
// The shallowest member (up to maxDepth levels below the start chain; negative: no bound)
// whose bytes equal key without regard to ASCII case; a key's value is the result's next
// sibling. skipStart skips the start member itself.
int MetaFile_Find(MetaFileStruct *document, const char *key, int maxDepth, int skipStart,
                  MetaFileMemberStruct *start, MetaFileMemberStruct **member);
// Joins a list of strings with the document's path separator; the caller checks each element
// itself when elements must not hold separators.
int MetaFile_GetPath(MetaFileStruct *document, MetaFileMemberStruct *list, char *buffer, int size);
int MetaFile_Print(MetaFileStruct *document);

int MetaFile_AddMember(MetaFileStruct *document, MetaFileMemberStruct *parent, MetaFileMemberStruct *after,
                       MetaFileMemberStruct **member);
int MetaFile_AddDictionary(MetaFileStruct *document, MetaFileMemberStruct *parent, MetaFileMemberStruct *after,
                           MetaFileMemberStruct **member);
int MetaFile_AddString(MetaFileStruct *document, MetaFileMemberStruct *parent, MetaFileMemberStruct *after,
                       MetaFileMemberStruct **member, const char *text);
int MetaFile_AddBytes(MetaFileStruct *document, MetaFileMemberStruct *parent, MetaFileMemberStruct *after,
                      MetaFileMemberStruct **member, const void *bytes, int length);
int MetaFile_AddInteger(MetaFileStruct *document, MetaFileMemberStruct *parent, MetaFileMemberStruct *after,
                        MetaFileMemberStruct **member, int64_t value);
int MetaFile_SetType(MetaFileStruct *document, MetaFileMemberStruct *member, int type);
// Points the member at the caller's bytes; nothing is copied.
int MetaFile_SetData(MetaFileStruct *document, MetaFileMemberStruct *member, char *data, int length);
int MetaFile_SetString(MetaFileStruct *document, MetaFileMemberStruct *member, const char *text);
int MetaFile_SetInteger(MetaFileStruct *document, MetaFileMemberStruct *member, int64_t value);
// size bytes from the document's string store, freed with the document.
int MetaFile_AllocData(MetaFileStruct *document, void **pointer, int size);
