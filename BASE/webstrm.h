// Local streaming server: callbacks on the manager's embedded HTTP server that let a local
// player read a file of any download while it is still running. The request path names a file
// by its metainfo name ('/' between folders); the query "start" begins at a byte offset behind
// an FLV header (so a Flash player can seek), "bitfield" answers with the have bits as text.
// The manager's server listens on 127.0.0.1 only, answers only loopback Host names, and is never
// started unless the client switches it on.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct BitFieldStruct;
struct ContentStruct;
struct FileListMemberStruct;
struct FileListStruct;
struct ManagerMemberStruct;
struct ManagerStruct;
struct PoolStruct;
struct WebServerStruct;

constexpr int kWebStreamTextSize = 320;
constexpr int kWebStreamFlvHeaderSize = 13;
constexpr int kWebStreamBitFieldBytes = 159;

struct WebStreamStruct {
  const char *ClassCheck;
  int32_t WaitTime;
  PoolStruct *ConnectionPool;
  ManagerStruct *Manager;
  WebServerStruct *Server;
};

struct WebStreamConnectionStruct {
  char Message[kWebStreamTextSize];
  char Path[kWebStreamTextSize];
  uint64_t Position;
  uint64_t FileSize;
  int32_t PieceLength;
  uint64_t FileOffset;
  ManagerMemberStruct *Member;
  BaseStruct *Base;
  ContentStruct *Content;
  FileListStruct *FileList;
  FileListMemberStruct *File;
  uint32_t FlvPending;
  uint32_t BitFieldRequest;
  int64_t Start;
};

int WebStream_Open(WebStreamStruct **stream);
// Once; takes the manager's HTTP server and registers the callbacks on it.
int WebStream_SetParent(WebStreamStruct *stream, ManagerStruct *manager);
// How long a request for a file not found is held before 404.
int WebStream_SetTimeout(WebStreamStruct *stream, int32_t seconds);
int WebStream_Close(WebStreamStruct **stream);
