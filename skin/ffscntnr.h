// The resource container ("FFS!"): the skin's files appended to the executable, looked up by the
// CRC-32 of their normalised names, each chunk stored as is or through a registered codec. With
// no container open every load reads the named file from disk instead.
#pragma once
#include <cstdint>

#include "runtime/file.h"

constexpr uint32_t kFFSFlagSequential = 0x1;  // chunks read in stored order skip the directory
constexpr uint32_t kFFSFlagUpperCase = 0x2;   // names upper-cased before keying
constexpr uint32_t kFFSFlagProgram = 0x4;     // set in the program's container; nothing reads it
constexpr uint32_t kFFSProgramFlags = kFFSFlagUpperCase | kFFSFlagProgram;
constexpr int kFFSHeaderSize = 24;
constexpr int kFFSEntrySize = 8;
constexpr int kFFSChunkHeaderSize = 8;
constexpr int kFFSTrailerSize = 8;
constexpr int kFFSPeekSize = 16;       // what a codec may look at to detect a chunk and size it
constexpr int kFFSNameSize = 320;      // names are cut to 319 bytes before keying
constexpr int kFFSCodecNameSize = 80;
inline constexpr char kFFSMagic[4] = {'F', 'F', 'S', '!'};

// The codec functions: create and destroy the codec's state; detect looks at no more than the
// first kFFSPeekSize bytes (always readable, zero beyond the chunk); getsize gives the unpacked
// size; decompress fills exactly size bytes.
typedef int (*FFSCodecCreate)(void **state);
typedef int (*FFSCodecDestroy)(void **state);
typedef int (*FFSCodecDetect)(void *state, const uint8_t *chunk);
typedef int (*FFSCodecGetSize)(void *state, const uint8_t *chunk, uint32_t length, uint32_t *size);
typedef int (*FFSCodecDecompress)(void *state, const uint8_t *chunk, uint32_t length, uint8_t *destination,
                                  uint32_t size);

struct FFSCodec {
  char Name[kFFSCodecNameSize];
  char Version[kFFSCodecNameSize];
  void *State;
  FFSCodecDecompress Decompress;
  FFSCodecGetSize GetSize;
  FFSCodecDetect Detect;
  FFSCodecCreate Create;
  FFSCodecDestroy Destroy;
  FFSCodec *Next;
};

struct FFSDirectoryEntry {
  uint32_t Key;
  uint32_t Offset;  // of the chunk, in the host file
};

struct FFSStruct {
  const char *ClassCheck;
  FileStruct *File;
  uint32_t Flags;
  uint32_t Size;
  uint32_t Count;
  uint32_t Offset;
  FFSDirectoryEntry *Directory;  // present exactly while a container is open
  FFSCodec *Codecs;
  char HostPath[kFilePathSize];
  char *HomeFolder;
  int HomeFolderSize;
};

int FFS_Create(FFSStruct **ffs);
int FFS_Destroy(FFSStruct **ffs);
// Closes what was open (codecs too), then opens the container of the host file: at the probe
// offset, else where the trailer in the host's last 8 bytes points. verify 1 checks the CRC-32
// from the container offset. An empty path opens nothing (disk mode) and succeeds.
int FFS_Open(FFSStruct *ffs, const char *hostPath, uint32_t probeOffset, uint32_t containerOffset, int verify);
int FFS_Close(FFSStruct *ffs);
int FFS_AddCodec(FFSStruct *ffs, const char *name, const char *version, FFSCodecCreate create,
                 FFSCodecDestroy destroy, FFSCodecDecompress decompress, FFSCodecGetSize getsize,
                 FFSCodecDetect detect);
// 1 while a container is open.
int FFS_IsOpen(FFSStruct *ffs);

// The unpacked size of a named file; then FFS_LoadFile with a buffer of exactly that size.
int FFS_GetFileSize(FFSStruct *ffs, const char *name, uint32_t *size);
int FFS_LoadFile(FFSStruct *ffs, const char *name, void *buffer, uint32_t size);
uint32_t FFS_NameKey(FFSStruct *ffs, const char *name);
// The key rule without a container: '\' separators, "." dropped, ".." taking the component before
// it, no trailing '\', upper-cased with kFFSFlagUpperCase; the CRC-32 of the result.
uint32_t FFS_KeyOfName(const char *name, uint32_t flags);

// By key, in container mode (the packer's tools read containers this way): the stored length L of
// a chunk (0 when missing or damaged), its unpacked size, and its unpacked bytes.
uint32_t FFS_SeekChunk(FFSStruct *ffs, uint32_t key);
int FFS_GetChunkSize(FFSStruct *ffs, uint32_t key, uint32_t *size);
int FFS_LoadChunk(FFSStruct *ffs, uint32_t key, void *destination, uint32_t size);

// The process-wide container of the program.
int FFS_OpenGlobal(const char *hostPath, uint32_t probeOffset, uint32_t containerOffset, int verify);
int FFS_GetGlobal(FFSStruct **ffs);
int FFS_AddCodecGlobal(const char *name, const char *version, FFSCodecCreate create, FFSCodecDestroy destroy,
                       FFSCodecDecompress decompress, FFSCodecGetSize getsize, FFSCodecDetect detect);
int FFS_DestroyGlobal();
