// A web seed's answer on arbitrary bytes: one connection with a ranged request under way on a
// torrent of two files, the fuzz data split into a response header (parsed by the HTTP client,
// then checked by the connection) and body parts of up to one receive buffer each. Whatever the
// server says, the piece buffer is never overrun, the queue keeps to the pieces it reserved, and
// a refused answer leaves the connection in Failure.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/manager.h"
#include "BASE/picker.h"
#include "BASE/slice.h"
#include "BASE/trnsport.h"
#include "BASE/webbase.h"
#include "BASE/webpeer.h"
#include "fuzz/fuzz_download.h"
#include "net/webget.h"

namespace {

constexpr int kPieceLength = 16384;
constexpr int kFirstSize = 3 * kPieceLength + 1000;
constexpr int kSecondSize = 2 * kPieceLength;

struct World : FuzzDownload {};

World *Setup() {
  auto *world = new World();
  int pieces = (kFirstSize + kSecondSize + kPieceLength - 1) / kPieceLength;
  std::string hashes(static_cast<size_t>(pieces) * 20, '\x22');
  FuzzDownload_Open(world,
                    "d8:reliable19:http://127.0.0.1:1/4:infod5:filesld6:lengthi" + std::to_string(kFirstSize) +
                        "e4:pathl5:a.bineed6:lengthi" + std::to_string(kSecondSize) +
                        "e4:pathl5:b.bineee4:name4:fuzz12:piece lengthi" + std::to_string(kPieceLength) + "e6:pieces" +
                        std::to_string(hashes.size()) + ":" + hashes + "ee",
                    "webpeer");
  return world;
}

World *TheWorld() {
  static World *world = Setup();
  return world;
}

uint32_t TakeByte(const uint8_t *&data, size_t &size) {
  if (size == 0) return 0;
  uint32_t value = *data++;
  size--;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 18)) return 0;
  World *world = TheWorld();
  WebBaseStruct *set = nullptr;
  WebBase_Open(&set);
  WebBase_SetParent(set, world->Base);
  set->Picker = world->Picker;
  // The first byte picks the piece order and how many pieces one request covers.
  uint32_t shape = TakeByte(data, size);
  WebBase_SetChunkSelection(set, (shape & 1) ? kPieceSequential : kPieceSequentialRanged);
  WebBase_SetReserveMaxPieces(set, 1 + static_cast<int32_t>((shape >> 1) % 3));
  WebPeerStruct *connection = nullptr;
  WebBase_CreatePeer(set, "http://127.0.0.1:1/", "fuzz", &connection);
  connection->Capacity = kPieceLength;
  connection->Buffer = static_cast<uint8_t *>(Memory_Alloc(kPieceLength, 1, CORE_SITE));
  if (WebPeer_ReservePieces(connection)) {
    // The request as Contact sends it: the file of the first piece, from the piece's start.
    FileList_FindMemberByPiece(connection->FileList, connection->FirstPiece, &connection->CurrentFile);
    int64_t fileOffset = 0, fileSize = 0;
    FileList_GetMemberOffset(connection->FileList, connection->CurrentFile, &fileOffset);
    FileList_GetMemberSize(connection->FileList, connection->CurrentFile, &fileSize);
    int64_t start = static_cast<int64_t>(connection->FirstPiece) * kPieceLength;
    int64_t length = connection->RequestTotal;
    if (length > fileOffset + fileSize - start) length = fileOffset + fileSize - start;
    bool sequential = connection->OrderMode == kPieceSequential;
    connection->AskedFirst = sequential ? 0 : start - fileOffset;
    connection->AskedLast = sequential ? fileSize - 1 : start - fileOffset + length - 1;
    connection->StreamStart = sequential ? fileOffset : start;
    connection->Requested = length;
    connection->State = kWebPeerGood;
    int32_t firstPiece = connection->FirstPiece;
    int32_t pieceCount = 0;
    Content_GetPieceCount(world->Content, &pieceCount);

    // The header ends at the first blank line of the input (or takes all of it).
    size_t header = size;
    for (size_t i = 0; i + 3 < size; i++) {
      if (memcmp(data + i, "\r\n\r\n", 4) == 0) {
        header = i + 4;
        break;
      }
    }
    if (header > 0 && header < static_cast<size_t>(kWebGetBufferSize) &&
        WebGet_ParseHeader(connection->Request, reinterpret_cast<const char *>(data), static_cast<int64_t>(header), 0) &&
        WebPeer_OnHeaders(connection->Request, reinterpret_cast<echandle>(connection))) {
      data += header;
      size -= header;
      while (size > 0) {
        // Two bytes give the part's length, at most one receive buffer.
        uint32_t want = (TakeByte(data, size) << 8 | TakeByte(data, size)) % kWebGetBufferSize + 1;
        uint32_t part = want < size ? want : static_cast<uint32_t>(size);
        uint32_t complete = 1;
        int kept = WebPeer_OnData(connection->Request, reinterpret_cast<echandle>(connection), data, part, &complete);
        if (connection->Fill < 0 || connection->Fill > connection->Capacity) __builtin_trap();
        data += part;
        size -= part;
        if (!kept) break;
      }
    } else if (header > 0 && connection->State == kWebPeerGood && connection->HeaderRefused) {
      __builtin_trap();  // a refused answer must shut the connection down
    }
    int32_t queued = -1;
    if (Slice_GetFirstPiece(connection->Queue, &queued) && (queued < 0 || queued >= pieceCount)) __builtin_trap();
    if (!sequential && queued >= 0 && !Slice_IsEmpty(connection->Queue) && queued < firstPiece) __builtin_trap();
  }
  WebPeer_ReturnSlices(connection);
  WebBase_Close(&set);
  return 0;
}
