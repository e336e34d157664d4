// Piece picker. Candidates are the requester's pieces that we lack, nobody has reserved, no
// partial block covers, that are wanted and (during a check of existing data) already checked;
// the masks are byte-wise passes over bit fields kept between calls. Near the end, when no
// candidate is left, a connection may take over a slower one's queue: only the blocks its own
// peer can serve, and the pieces stay reserved.
#include "BASE/picker.h"

#include <vector>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/slice.h"
#include "BASE/webbase.h"
#include "BASE/webpeer.h"
#include "runtime/bitfield.h"
#include "runtime/random.h"

// Decides which blocks a connection requests next and puts them into the caller's slice list.
// Piece_ChooseNext masks the candidates, then tries the priority list, the partial list and, when
// the mask is empty, a handoff; otherwise the order mode gives a start piece and a run of whole
// pieces goes out from there. Piece_SetPriority and Piece_QueuePartial feed the two lists that
// Piece_ChooseNext drains. The mask and the availability bytes belong to the picker and are
// resized when the piece count changes. Piece_SetParent has to come before any choice, because it
// supplies the content handle.
static const char kPieceTag[] = "piece.c";

namespace {

// Indexed by the mode value itself, both when a name is printed and when a text is parsed, so each
// name must stand at the position of its kPiece constant.
constexpr const char *kOrderNames[] = {"Sequential", "Random", "Scarcity", "Backward", "Scissor", "SequentialRanged"};
constexpr uint32_t kOrderModeCount = sizeof(kOrderNames) / sizeof(kOrderNames[0]);
// The order in which texts are matched.
constexpr uint32_t kParseOrder[] = {kPieceSequential, kPieceSequentialRanged, kPieceBackward,
                                    kPieceRandom,     kPieceScarcity,         kPieceScissor};

// The text is formatted into Status whether or not logging is on, so Status holds the latest
// message; only a LogEnabled of exactly 1 also posts it as an alert. Content is still null while
// Piece_Open logs, hence the test before the name is fetched.
int LogUnchecked(PieceStruct *picker, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  String_FormatV(picker->Status, kPieceTextSize, format, arguments);
  va_end(arguments);
  if (picker->LogEnabled == 1) {
    char shortName[10] = "";
    if (picker->Content != nullptr) Content_GetSourceFilename(picker->Content, shortName, sizeof(shortName));
    Alert_Post(kAlertInformation, kAlertLevelNormal, "%10s: %s", static_cast<const char *>(shortName),
               static_cast<const char *>(picker->Status));
  }
  return 1;
}

// The typed front of LogUnchecked: a C variadic function cannot see the types of its arguments,
// while the format parameter here carries them. Callers in the picker log through this one.
template <typename... Args>
int Log(PieceStruct *picker, FormatOf<Args...> format, Args... args) {
  return LogUnchecked(picker, format.Text, orvo_format::Pass(args)...);
}

// Inline bit test: the picks call it for every piece.
int IsCandidate(PieceStruct *picker, int32_t index) {
  // Piece 0 is the highest bit of byte 0: index 10 tests byte 1 with mask 0x20. The index is not
  // range-checked, so callers keep it within 0 .. count - 1.
  return (picker->Candidates->Bytes[index >> 3] & (0x80u >> (index & 7))) != 0;
}

// A null map stands for a requester that can serve every piece, matching the 0xFF that
// MaskCandidates uses for it. With a map, a piece outside its range counts as not available.
int Has(BitFieldStruct *pieces, int32_t piece) {
  if (pieces == nullptr) return 1;
  return piece >= 0 && piece < pieces->BitCount && BitField_IsSet(pieces, piece);
}

int CountOf(SliceListStruct *list) {
  int32_t count = 0;
  Slice_GetCount(list, &count);
  return count;
}

int32_t SliceSize(PieceStruct *picker) {
  int32_t size = 0;
  Content_GetSliceSize(picker->Content, &size);
  return size;
}

// Candidates = requester's pieces AND NOT have AND NOT reserved [AND NOT partial] AND wanted
// [AND scanned]. 0 when the requester's map does not match the torrent.
int MaskCandidates(PieceStruct *picker, BitFieldStruct *requesterPieces, int partials, int32_t count) {
  // The have map gives count in Piece_ChooseNext, so it always fits; the reserved, wanted and
  // scanned maps are applied only when their size equals count, and a map of another size filters
  // nothing.
  BitFieldStruct *have = nullptr, *wanted = nullptr, *scanned = nullptr, *reserved = nullptr;
  Content_GetBitfield(picker->Content, &have);
  Content_GetWantedPieces(picker->Content, &wanted);
  Content_GetScannedPieces(picker->Content, &scanned);
  Content_GetReservedBitfield(picker->Content, &reserved);
  if (requesterPieces != nullptr && requesterPieces->BitCount != count) {
    Log(picker, "Piece map of requester does not match torrent (%d != %d)", requesterPieces->BitCount, count);
    return 0;
  }
  uint32_t scanning = 0;
  Content_IsScanning(picker->Content, &scanning);
  uint8_t *out = picker->Candidates->Bytes;
  int bytes = picker->Candidates->ByteCount;
  // The content's state lock is held for the whole pass, so changes made under that lock cannot
  // fall between two bytes of the mask.
  Content_LockState(picker->Content);
  for (int index = 0; index < bytes; index++) {
    // Eight pieces are handled at once. With requester 0xF0, have 0x80, reserved 0x40 and wanted
    // 0xFF the byte becomes 0x30, which leaves pieces 2 and 3 of that group.
    uint8_t value = requesterPieces != nullptr ? requesterPieces->Bytes[index] : 0xFF;
    value &= static_cast<uint8_t>(~have->Bytes[index]);
    if (reserved->BitCount == count) value &= static_cast<uint8_t>(~reserved->Bytes[index]);
    if (wanted->BitCount == count) value &= wanted->Bytes[index];
    if (scanning && scanned->BitCount == count) value &= scanned->Bytes[index];
    out[index] = value;
  }
  Content_UnlockState(picker->Content);
  // The inverted maps and the 0xFF of a null map can set bits past the last piece, which would
  // inflate the set count that the picks divide by. With 13 pieces in 2 bytes spare is 3, and the
  // last byte is masked with 0xF8, keeping pieces 8 to 12.
  int spare = bytes * 8 - count;
  if (spare > 0) out[bytes - 1] &= static_cast<uint8_t>(0xFFu << spare);
  // When the caller does not allow partials, pieces with partial blocks stay candidates and may be
  // requested whole; Piece_ChooseNext then drops their partial blocks.
  if (partials && picker->PartialEnabled) {
    SliceStruct *node = nullptr;
    for (Slice_First(picker->Partial, &node); node != nullptr; Slice_Next(picker->Partial, node, &node)) {
      if (node->Piece >= 0 && node->Piece < count) BitField_Clear(picker->Candidates, node->Piece);
    }
  }
  // The bytes were written directly, so the stored set count is stale until this recount. The
  // empty test in Piece_ChooseNext and the draws in PickRandom and PickScarcity rely on it.
  BitField_Recount(picker->Candidates);
  return 1;
}

// Drops every partial block of one piece, used once that piece is requested so its blocks do not
// go out a second time. The result is 0 only for an empty list; 1 does not mean that something was
// removed.
int RemovePartials(PieceStruct *picker, int32_t piece) {
  if (Slice_IsEmpty(picker->Partial)) return 0;
  SliceStruct *node = nullptr;
  Slice_First(picker->Partial, &node);
  while (node != nullptr) {
    // The successor is fetched before the node can be removed, since a removed node can no longer
    // be followed.
    SliceStruct *next = nullptr;
    Slice_Next(picker->Partial, node, &next);
    if (node->Piece == piece) {
      Log(picker, "Removing partial request [%d:%d:%d]", node->Piece, node->Offset, node->Length);
      Slice_Remove(picker->Partial, node);
    }
    node = next;
  }
  return 1;
}

// Moves the blocks of one piece from the priority or partial list into the request list: the first
// piece in list order that the requester has. The candidate mask is not consulted, so a reserved
// bit does not hold a listed piece back. It returns 0, with both lists and the outputs untouched,
// when no listed piece can be served.
int FillFromList(PieceStruct *picker, SliceListStruct *from, const char *name, BitFieldStruct *requesterPieces,
                 SliceListStruct *list, int32_t *chosen, uint32_t *fromList) {
  if (Slice_IsEmpty(from)) return 0;
  Log(picker, "Filling request queue from %s list", name);
  SliceStruct *node = nullptr;
  SliceStruct *start = nullptr;
  SliceStruct *previous = nullptr;
  for (Slice_First(from, &node); node != nullptr; previous = node, Slice_Next(from, node, &node)) {
    // Adjacent blocks of one piece share one answer, so only the first is tested and logged. For
    // blocks of pieces 4, 4, 7 and a peer that has only 7, piece 4 is reported once and the start
    // becomes the block of piece 7.
    if (previous != nullptr && previous->Piece == node->Piece) continue;
    if (Has(requesterPieces, node->Piece)) {
      start = node;
      break;
    }
    Log(picker, "Piece from %s list not available from peer [%d]", name, node->Piece);
  }
  if (start == nullptr) return 0;
  int32_t piece = start->Piece;
  node = start;
  // Only the unbroken run of blocks of this piece is taken; blocks of the same piece further down
  // the list stay there for a later call.
  while (node != nullptr && node->Piece == piece) {
    SliceStruct *next = nullptr;
    Slice_Next(from, node, &next);
    Log(picker, "Continuing %s request [%d:%d:%d]", name, node->Piece, node->Offset, node->Length);
    Slice_Add(list, node->Piece, node->Offset, node->Length);
    if (!Slice_Remove(from, node)) Log(picker, "Unable to remove from %s list", name);
    node = next;
  }
  *chosen = piece;
  *fromList = 1;
  return 1;
}

// Takes over the queue of the connection that BitBase_FindPieceHolder names. The order matters:
// the blocks are copied first, then the holder is cancelled or closed, and only then are the
// partial list and the reserved bits put right, because both of those steps change them. The
// request list may receive blocks of several pieces; the chosen piece is that of the last block
// copied.
int Handoff(PieceStruct *picker, void *requester, BitFieldStruct *requesterPieces, SliceListStruct *list,
            int32_t *chosen, uint32_t *fromList) {
  Log(picker, "Evaluating handoff");
  // The requester comes as an untyped pointer and need not be a peer connection, so it is checked
  // before the cast below.
  if (picker->BitBase == nullptr || !BitPeer_IsValid(requester)) return 0;
  BitPeerStruct *other = nullptr;
  BitBase_FindPieceHolder(picker->BitBase, static_cast<BitPeerStruct *>(requester), &other);
  if (other == nullptr || Slice_IsEmpty(other->RequestQueue)) return 0;
  // Without one block our peer can serve, cancelling would only starve the holder, and the
  // next refill would find it again.
  bool servable = false;
  SliceStruct *look = nullptr;
  for (Slice_First(other->RequestQueue, &look); look != nullptr && !servable;
       Slice_Next(other->RequestQueue, look, &look)) {
    servable = Has(requesterPieces, look->Piece) != 0;
  }
  if (!servable) {
    Log(picker, "Peer [%.8X] keeps its requests: none is available from ours",
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(other->Transport)));
    return 0;
  }
  Log(picker, "Instructing peer [%.8X] to cancel",
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(other->Transport)));
  struct Copied {
    int32_t Piece, Offset, Length;
  };
  // The blocks are kept by value because the holder's queue, and the nodes in it, do not outlive
  // the cancel.
  std::vector<Copied> copied, left;
  SliceStruct *node = nullptr;
  for (Slice_First(other->RequestQueue, &node); node != nullptr; Slice_Next(other->RequestQueue, node, &node)) {
    if (Has(requesterPieces, node->Piece)) {
      Slice_Add(list, node->Piece, node->Offset, node->Length);
      copied.push_back({node->Piece, node->Offset, node->Length});
    } else {
      left.push_back({node->Piece, node->Offset, node->Length});
    }
  }
  int cancelled = BitPeer_CancelRequests(other);
  // Blocks our peer cannot serve go back for a connection whose peer can; a cancel that failed
  // only in its final flush has already emptied the holder's queue, so closing would not.
  if (cancelled || Slice_IsEmpty(other->RequestQueue)) {
    // With partial requests switched off these blocks are not queued; their pieces have to be
    // chosen again as whole pieces.
    for (const Copied &block : left) {
      if (!picker->PartialEnabled) break;
      Log(picker, "Queuing partial request [%d:%d:%d]", block.Piece, block.Offset, block.Length);
      Slice_Add(picker->Partial, block.Piece, block.Offset, block.Length);
    }
  }
  if (!cancelled) BitPeer_CloseConnection(other, "Piece handoff", 0);
  // Closing hands the holder's queue back as partials, and the cancel cleared the reserved bits:
  // the copied blocks are ours now, so they leave the partial list and stay reserved.
  BitFieldStruct *reserved = nullptr;
  Content_GetReservedBitfield(picker->Content, &reserved);
  for (const Copied &block : copied) {
    Slice_RemoveSlice(picker->Partial, block.Piece, block.Offset, block.Length);
    if (block.Piece >= 0 && block.Piece < reserved->BitCount) BitField_Set(reserved, block.Piece);
  }
  if (copied.empty()) return 0;
  *chosen = copied.back().Piece;
  *fromList = 1;
  RemovePartials(picker, *chosen);
  return 1;
}

// Returns the first candidate at or after SequentialStart, then wraps round to the pieces before
// it. The setter stores any number, so the start is clamped here: with 100 pieces a start of 250
// becomes 99, and the second loop covers 0 to 98. The result is -1 only when there is no
// candidate.
int32_t PickSequential(PieceStruct *picker, int32_t count) {
  int32_t start = picker->SequentialStart;
  if (start < 0) start = 0;
  if (start > count - 1) start = count - 1;
  int32_t index = -1;
  for (int32_t at = start; at < count && index < 0; at++) {
    if (IsCandidate(picker, at)) index = at;
  }
  for (int32_t at = 0; at < start && index < 0; at++) {
    if (IsCandidate(picker, at)) index = at;
  }
  Log(picker, "Filling request queue sequentially (%d)", index);
  return index;
}

// Draws evenly by rank among the candidates. At least one candidate is required, since their
// number is a divisor; Piece_ChooseNext leaves earlier when the mask is empty.
int32_t PickRandom(PieceStruct *picker, int32_t count) {
  uint32_t draw = Random_Next(picker->Random);
  int32_t candidates = picker->Candidates->SetCount;
  int32_t index = -1;
  // With every piece a candidate the rank is the index itself, so no scan is needed.
  if (candidates == count) {
    index = static_cast<int32_t>(draw % static_cast<uint32_t>(count));
  } else {
    uint32_t skip = draw % static_cast<uint32_t>(candidates);
    for (int32_t at = 0; at < count; at++) {
      // The skip count goes down only on candidates, because the left test is evaluated first. For
      // candidates 2, 5 and 9 and a draw of 7, skip is 7 % 3 = 1: piece 2 uses it up and piece 5
      // is chosen.
      if (IsCandidate(picker, at) && skip-- == 0) {
        index = at;
        break;
      }
    }
  }
  Log(picker, "Filling request queue randomly (%d)", index);
  return index;
}

// Returns the highest candidate. The piece after it is then no candidate, so the run built in
// Piece_ChooseNext holds a single piece in this mode.
int32_t PickBackward(PieceStruct *picker, int32_t count) {
  int32_t index = -1;
  for (int32_t at = count - 1; at >= 0 && index < 0; at--) {
    if (IsCandidate(picker, at)) index = at;
  }
  Log(picker, "Filling request queue backward (%d)", index);
  return index;
}

// Two passes: the first finds the lowest non-zero availability among the candidates, how many
// share it and where the first one stands; the second picks one of those at random. The draw keeps
// connections from all going for the same rare piece.
int32_t PickScarcity(PieceStruct *picker, int32_t count) {
  Log(picker, "Filling request queue based on scarcity");
  // Peers and web sources alike: each web source counts once more for every piece, so a piece
  // only the web sources can serve is the rarest one for them and comes first.
  // A refill that stops at a peer's mismatched map keeps what it counted, as the scan expects.
  if (picker->Base != nullptr) {
    Base_AddAvailability(picker->Base, picker->Availability, count);
  } else {
    for (int32_t at = 0; at < count; at++) picker->Availability[at] = 0;
  }
  Log(picker, "Scarcity calculated, selecting index");
  int32_t minimum = kBitBaseMaxAvailability, hits = 0, start = 0, maximum = 0;
  for (int32_t at = 0; at < count; at++) {
    if (!IsCandidate(picker, at)) continue;
    int32_t c = picker->Availability[at];
    if (c > maximum) maximum = c;
    // Candidates with counts 3, 1, 2, 1 end with minimum 1, hits 2 and start 1. A draw of 5 then
    // gives skip 1, which passes over piece 1 and selects piece 3.
    if (c == minimum) {
      hits++;
    } else if (c < minimum && c != 0) {
      minimum = c;
      hits = 1;
      start = at;
    }
  }
  if (hits == 0) {
    // No candidate is counted (no peer's map could be counted, or the requester is a source
    // outside the peer set): the draw goes over every candidate, so none is left unfetched.
    minimum = 0;
    hits = picker->Candidates->SetCount;
    for (start = 0; start < count && !IsCandidate(picker, start); start++) {
    }
  }
  uint32_t draw = Random_Next(picker->Random);
  uint32_t skip = hits > 0 ? draw % static_cast<uint32_t>(hits) : 0;
  // This start value stays when no piece matches in the loop. Piece_ChooseNext tests the candidate
  // bit again before adding, so a last piece that is no candidate leads to no request.
  int32_t index = count - 1;
  for (int32_t at = start; at < count; at++) {
    if (IsCandidate(picker, at) && picker->Availability[at] == minimum && skip-- == 0) {
      index = at;
      break;
    }
  }
  Log(picker, "Frequency [%d min hits] [start at %d] [%d to %d] selected [%d (%d)]", hits, start, minimum, maximum,
      index, static_cast<int>(picker->Availability[index]));
  return index;
}

// A web source's request is under way with this piece first: queuing it would fetch it twice.
int WebSourceFetches(PieceStruct *picker, int32_t piece) {
  if (picker->WebBase == nullptr) return 0;
  WebBaseMemberStruct *member = nullptr;
  // The walk hands out members with a reference held. Leaving it early means giving that reference
  // back here, before the return.
  for (int more = WebBase_FirstPeer(picker->WebBase, &member); more;
       more = WebBase_NextPeer(picker->WebBase, member, &member)) {
    SliceListStruct *queue = nullptr;
    WebPeer_GetQueue(member->Connection, &queue);
    int32_t first = -1;
    if (!Slice_IsEmpty(queue) && Slice_GetFirstPiece(queue, &first) && first == piece) {
      WebBase_ReleasePeerRef(picker->WebBase, member);
      return 1;
    }
  }
  return 0;
}

}  // namespace

// The picker starts with partial and priority requests on and with a random generator of its own.
// It cannot choose anything until Piece_SetParent has supplied the content.
int Piece_Open(PieceStruct **picker) {
  CORE_CHECK_POINTER(picker);
  PieceStruct *made = MEMORY_NEW(PieceStruct);
  made->ClassCheck = kPieceTag;
  made->PartialEnabled = 1;
  made->PriorityEnabled = 1;
  Slice_Open(&made->Partial);
  Slice_Open(&made->Priority);
  BitField_Create(&made->Candidates);
  Random_Create(&made->Random);
  made->OwnsRandom = 1;
  Log(made, "Initialized");
  *picker = made;
  return 1;
}

// Frees the lists, the mask, the availability bytes and the picker, then clears the caller's
// handle. The base, content and peer sets are only pointed at and are left alone.
int Piece_Close(PieceStruct **picker) {
  CORE_CHECK_POINTER(picker);
  PieceStruct *doomed = *picker;
  CORE_CHECK_HANDLE(doomed, kPieceTag);
  Slice_Clear(doomed->Partial);
  Slice_Clear(doomed->Priority);
  Slice_Close(&doomed->Partial);
  Slice_Close(&doomed->Priority);
  if (doomed->Availability != nullptr) Memory_Free(doomed->Availability, doomed->AvailabilityCount, 1, CORE_SITE);
  BitField_Destroy(&doomed->Candidates);
  // A generator given through Piece_SetRandom belongs to its caller and must survive the picker.
  if (doomed->OwnsRandom) Random_Destroy(&doomed->Random);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *picker = nullptr;
  return 1;
}

// Can be done once per picker; a second call fails and leaves the first parent in place. The
// handles are looked up here and kept, so later calls do not go back to the base for them.
int Piece_SetParent(PieceStruct *picker, BaseStruct *base) {
  CORE_CHECK_HANDLE(picker, kPieceTag);
  CORE_CHECK_POINTER(base);
  if (picker->Base != nullptr) {
    CORE_FAIL("Parent handle already set\n");
  }
  picker->Base = base;
  Base_GetManager(base, &picker->Manager);
  Base_GetContent(base, &picker->Content);
  Base_GetBitBase(base, &picker->BitBase);
  Base_GetWebBase(base, &picker->WebBase);
  Slice_SetParent(picker->Partial, base);
  Slice_SetParent(picker->Priority, base);
  return 1;
}

// Replaces the peer set taken from the base. Piece_SetParent writes the same field, so this call
// belongs after it. Null is accepted: idle counting, handoff and the cancelling in
// Piece_SetPriority are then skipped.
int Piece_SetPeerSet(PieceStruct *picker, BitBaseStruct *set) {
  CORE_CHECK_HANDLE(picker, kPieceTag);
  picker->BitBase = set;
  return 1;
}

// The given generator is borrowed and must stay alive as long as the picker draws from it. The
// picker's own generator is destroyed first, and the cleared ownership flag keeps Piece_Close from
// destroying the borrowed one.
int Piece_SetRandom(PieceStruct *picker, RandomStruct *generator) {
  CORE_CHECK_HANDLE(picker, kPieceTag);
  CORE_CHECK_POINTER(generator);
  if (picker->OwnsRandom) Random_Destroy(&picker->Random);
  picker->Random = generator;
  picker->OwnsRandom = 0;
  return 1;
}

// The setters store the value unchecked; limits are applied where the field is used, as
// PickSequential does with the start piece.
#define PIECE_SETTER(name, type, field)            \
  int name(PieceStruct *picker, type value) {      \
    CORE_CHECK_HANDLE(picker, kPieceTag);          \
    picker->field = value;                         \
    return 1;                                      \
  }

// Switching priority off stops Piece_ChooseNext from reading the priority list but does not empty
// it; the next Piece_SetPriority call does that.
PIECE_SETTER(Piece_SetOrderMode, uint32_t, OrderMode)
PIECE_SETTER(Piece_SetPriorityEnabled, uint32_t, PriorityEnabled)
PIECE_SETTER(Piece_SetSequentialStart, int32_t, SequentialStart)
PIECE_SETTER(Piece_SetLogEnabled, uint32_t, LogEnabled)

int Piece_GetEndgame(PieceStruct *picker, uint32_t *flag) {
  CORE_CHECK_HANDLE(picker, kPieceTag);
  CORE_CHECK_POINTER(flag);
  *flag = picker->Endgame;
  return 1;
}

// The picker argument is not used, so no handle is needed. A mode past the end of the table gives
// "Unknown" instead of reading beyond it.
int Piece_GetOrderModeName(PieceStruct *, uint32_t mode, char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  String_CopyN(buffer, mode < kOrderModeCount ? kOrderNames[mode] : "Unknown", size);
  return 1;
}

// The whole text has to equal a name, without regard to case. For any other text the result is 0,
// but the mode is still set to sequential, so the caller has a usable value either way.
int Piece_ParseOrderMode(PieceStruct *, const char *text, uint32_t *mode) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(mode);
  for (uint32_t candidate : kParseOrder) {
    if (String_EqualNoCase(text, kOrderNames[candidate])) {
      *mode = candidate;
      return 1;
    }
  }
  *mode = kPieceSequential;
  return 0;
}

// Returns 1 with blocks added to the list, chosen naming a piece and fromList telling whether they
// came from a list or handoff (1) or are freshly picked whole pieces (0). On 0 there is nothing to
// request from this call, and chosen and fromList must not be read.
int Piece_ChooseNext(PieceStruct *picker, void *requester, BitFieldStruct *requesterPieces, int partialsAllowed,
                     int handoffAllowed, int32_t, SliceListStruct *list, int32_t mostPieces, int32_t *chosen,
                     uint32_t *fromList) {
  CORE_CHECK_HANDLE(picker, kPieceTag);
  CORE_CHECK_POINTER(list);
  CORE_CHECK_POINTER(chosen);
  CORE_CHECK_POINTER(fromList);
  CORE_CHECK_POINTER(picker->Content);
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(picker->Content, &have);
  int32_t count = have->BitCount;
  // The mask and the availability bytes must match the piece count, which can change between
  // calls. The old count is needed to free the old buffer, so AvailabilityCount is updated last. A
  // count of 0 leaves no buffer, and the call ends just below.
  if (count != picker->AvailabilityCount) {
    BitField_SetSize(picker->Candidates, count);
    if (picker->Availability != nullptr) Memory_Free(picker->Availability, picker->AvailabilityCount, 1, CORE_SITE);
    picker->Availability = count > 0 ? static_cast<uint8_t *>(Memory_Alloc(count, 1, CORE_SITE)) : nullptr;
    picker->AvailabilityCount = count;
  }
  if (count <= 0) return 0;
  int partials = partialsAllowed && picker->PartialEnabled;
  // This comes before the lists are tried, so a requester whose map has the wrong size gets no
  // priority or partial blocks either.
  if (!MaskCandidates(picker, requesterPieces, partialsAllowed, count)) return 0;

  int32_t idle = 0;
  if (picker->BitBase != nullptr) BitBase_CountIdlePeers(picker->BitBase, &idle);
  int32_t verified = 0;
  BitField_GetSetCount(have, &verified);
  Log(picker, "Choose next (%d or %d:%d/%d/%d) [%d:%d]", idle, static_cast<int>(picker->PartialEnabled), partialsAllowed,
      handoffAllowed, CountOf(picker->Partial), verified, count);

  if (picker->PriorityEnabled &&
      FillFromList(picker, picker->Priority, "Priority", requesterPieces, list, chosen, fromList)) {
    // The whole piece is requested now: blocks of it handed back earlier must not go out twice.
    RemovePartials(picker, *chosen);
    return 1;
  }
  // Finishing a started piece comes before opening a new one. Unlike the priority case, nothing
  // more is dropped from the partial list: its other blocks are still to be fetched.
  if (partials && FillFromList(picker, picker->Partial, "Partial", requesterPieces, list, chosen, fromList)) {
    return 1;
  }
  if (picker->Candidates->SetCount == 0) {
    return handoffAllowed ? Handoff(picker, requester, requesterPieces, list, chosen, fromList) : 0;
  }

  int32_t start = -1;
  switch (picker->OrderMode) {
    case kPieceSequential:
    case kPieceSequentialRanged:
      start = PickSequential(picker, count);
      break;
    case kPieceRandom:
      start = PickRandom(picker, count);
      break;
    case kPieceScarcity:
      start = PickScarcity(picker, count);
      break;
    case kPieceBackward:
      start = PickBackward(picker, count);
      break;
    default:
      Log(picker, "Unknown piece order mode (%d)", static_cast<int>(picker->OrderMode));
      return 0;
  }
  int32_t added = 0;
  // Extends the choice forward over neighbouring candidates, up to mostPieces. With start 4,
  // candidates 4, 5 and 7 and a limit of 3, pieces 4 and 5 are added and the gap at 6 ends the
  // run. A start of -1 adds nothing.
  for (int32_t index = start; index >= 0 && index < count && added < mostPieces && IsCandidate(picker, index);
       index++, added++) {
    Slice_AddPiece(list, index);
    RemovePartials(picker, index);
  }
  Log(picker, "Building full request off index (%d:%d)", start, added);
  // Nothing added is no choice, whatever the order mode found.
  if (added == 0) return 0;
  *chosen = start;
  *fromList = 0;
  return 1;
}

// Takes back unfinished blocks so that another connection can continue them. The caller's list is
// emptied in either case; with partial requests off the blocks are dropped, not stored.
int Piece_QueuePartial(PieceStruct *picker, SliceListStruct *list) {
  CORE_CHECK_HANDLE(picker, kPieceTag);
  CORE_CHECK_POINTER(list);
  if (picker->PartialEnabled) {
    SliceStruct *node = nullptr;
    for (Slice_First(list, &node); node != nullptr; Slice_Next(list, node, &node)) {
      Log(picker, "Queuing partial request [%d:%d:%d]", node->Piece, node->Offset, node->Length);
      Slice_Add(picker->Partial, node->Piece, node->Offset, node->Length);
    }
    int32_t blocks = CountOf(picker->Partial), pieces = 0, perPiece = 0;
    Slice_CountPieces(picker->Partial, &pieces);
    Slice_GetSlicesPerPiece(picker->Partial, &perPiece);
    // The slice size is held in 64 bits so that the products below cannot overflow an int on large
    // queues. Three blocks of 16384 bytes give 49152 >> 10 = 48k.
    int64_t slice = SliceSize(picker);
    Log(picker, "Queue contains %d members (%d unique pieces) (%dk of %dk)", blocks, pieces,
        static_cast<int>((blocks * slice) >> 10), static_cast<int>((static_cast<int64_t>(pieces) * perPiece * slice) >> 10));
  }
  Slice_Clear(list);
  return 1;
}

// Puts a whole piece at the end of the priority list. Only an index outside the torrent gives 0; a
// piece that is already there, already listed or already being fetched by a web source counts as
// success without being queued.
int Piece_SetPriority(PieceStruct *picker, int32_t piece) {
  CORE_CHECK_HANDLE(picker, kPieceTag);
  CORE_CHECK_POINTER(picker->Content);
  // With priority off, the call serves to empty what an earlier setting left in the list.
  if (!picker->PriorityEnabled) {
    Slice_Clear(picker->Priority);
    return 1;
  }
  int32_t count = 0;
  Content_GetPieceCount(picker->Content, &count);
  if (piece < 0 || piece >= count) {
    Log(picker, "Unable to set priority for piece %d", piece);
    return 0;
  }
  if (Content_HasPiece(picker->Content, piece)) {
    Log(picker, "Piece %d already available - skipping priority", piece);
    return 1;
  }
  if (Slice_ContainsPiece(picker->Priority, piece)) {
    Log(picker, "Piece %d already in list - skipping priority", piece);
    return 1;
  }
  // The piece will be requested whole from the priority list, so peers that have it queued are
  // told to drop it first; otherwise its blocks would arrive twice.
  if (picker->BitBase != nullptr) {
    BitBaseMemberStruct *node = nullptr;
    for (int more = BitBase_FirstMember(picker->BitBase, &node); more;
         more = BitBase_NextMember(picker->BitBase, node, &node)) {
      if (!Slice_IsEmpty(node->Peer->RequestQueue)) BitPeer_CancelPiece(node->Peer, piece);
    }
  }
  if (WebSourceFetches(picker, piece)) {
    Log(picker, "Piece %d already in progress (web) - skipping priority", piece);
    return 1;
  }
  // Counted before the piece is added, so the logged number does not include the piece itself.
  int32_t ahead = 0;
  Slice_CountPieces(picker->Priority, &ahead);
  Slice_AddPiece(picker->Priority, piece);
  Log(picker, "Priority set for piece %d (%d other pieces ahead in queue)", piece, ahead);
  return 1;
}
