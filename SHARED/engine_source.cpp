// The client's seam onto the download object (see the header). The download does not yet keep
// a shaper and traffic classes of its own, so this file keeps them beside it, keyed by the
// download, until EngineSource_ReleaseBase; everything else is read from the engine directly.
#include "SHARED/engine_source.h"

#include <mutex>

#include "BASE/assoclst.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/slice.h"
#include "BASE/trafshap.h"
#include "BASE/webbase.h"
#include "runtime/bitfield.h"

// ---- content and peers ---------------------------------------------------------------------

int EngineSource_IsBase(const void *handle) { return Base_IsValid(handle); }

int EngineSource_GetPieceCount(BaseStruct *base, int32_t *count) {
  CORE_CHECK_POINTER(count);
  *count = 0;
  ContentStruct *content = nullptr;
  if (!Base_GetContent(base, &content) || content == nullptr) return 0;
  Content_GetPieceCount(content, count);
  if (*count < 0) *count = 0;
  return *count > 0;
}

int EngineSource_GetDensity(BaseStruct *base, int32_t count, int32_t *availability, int32_t *inFlight,
                            EngineDensity *density) {
  CORE_CHECK_POINTER(availability);
  CORE_CHECK_POINTER(inFlight);
  CORE_CHECK_POINTER(density);
  *density = {};
  BitBaseStruct *set = nullptr;
  if (!Base_GetBitBase(base, &set) || set == nullptr) return 0;
  int32_t members = 0;
  BitBase_GetMemberCount(set, &members);
  density->Members = members;
  for (int32_t i = 0; i < members; i++) {
    BitPeerStruct *peer = nullptr;
    uint8_t state = 0;
    if (BitBase_GetMemberPeer(set, i, &peer) && peer != nullptr && BitPeer_GetState(peer, &state) &&
        state == kEngineSourcePeerGood) {
      density->GoodPeers++;
    }
  }
  int32_t pieces = 0;
  EngineSource_GetPieceCount(base, &pieces);
  if (count != pieces) {
    Core_Print("Invalid lengths for density [%d != %d]\n", count, pieces);
    return 1;
  }
  for (int32_t i = 0; i < count; i++) availability[i] = inFlight[i] = 0;
  for (int32_t i = 0; i < members; i++) {
    BitPeerStruct *peer = nullptr;
    uint8_t state = 0;
    if (!BitBase_GetMemberPeer(set, i, &peer) || peer == nullptr || !BitPeer_GetState(peer, &state) ||
        state != kEngineSourcePeerGood) {
      continue;
    }
    BitFieldStruct *bits = nullptr;
    int size = 0;
    if (BitPeer_GetPeerBitfield(peer, &bits) && bits != nullptr && BitField_GetSize(bits, &size)) {
      for (int32_t piece = 0; piece < count && piece < size; piece++) {
        if (BitField_IsSet(bits, piece)) availability[piece]++;
      }
    }
    SliceListStruct *queue = nullptr;
    SliceStruct *first = nullptr;
    if (BitPeer_GetRequestQueue(peer, &queue) && queue != nullptr && Slice_First(queue, &first) && first != nullptr) {
      int32_t piece = 0, offset = 0, length = 0;
      Slice_Get(queue, first, &piece, &offset, &length);
      if (piece >= 0 && piece < count) inFlight[piece]++;
    }
  }
  density->Filled = 1;
  return 1;
}

// ---- rates ---------------------------------------------------------------------------------

int EngineSource_GetPeerRates(BaseStruct *base, int inbound, EngineRates *rates) {
  CORE_CHECK_POINTER(rates);
  *rates = {};
  BitBaseStruct *set = nullptr;
  if (!Base_GetBitBase(base, &set) || set == nullptr) return 0;
  if (inbound == 1) return BitBase_GetReadRates(set, &rates->Current, &rates->Average, &rates->Peak);
  return BitBase_GetWriteRates(set, &rates->Current, &rates->Average, &rates->Peak);
}

int EngineSource_GetWebRates(BaseStruct *base, int inbound, EngineRates *rates) {
  CORE_CHECK_POINTER(rates);
  *rates = {};
  WebBaseStruct *set = nullptr;
  if (!Base_GetWebBase(base, &set) || set == nullptr) return 0;
  if (inbound == 1) return WebBase_GetReadRates(set, &rates->Current, &rates->Average, &rates->Peak);
  return WebBase_GetWriteRates(set, &rates->Current, &rates->Average, &rates->Peak);
}

int EngineSource_GetBaseRates(BaseStruct *base, int inbound, EngineRates *rates) {
  CORE_CHECK_POINTER(rates);
  *rates = {};
  if (inbound == 1) return Base_GetReadRates(base, &rates->Current, &rates->Average, &rates->Peak);
  return Base_GetWriteRates(base, &rates->Current, &rates->Average, &rates->Peak);
}

int EngineSource_GetSourceText(BaseStruct *base, char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = 0;
  ContentStruct *content = nullptr;
  if (!Base_GetContent(base, &content) || content == nullptr) return 0;
  uint32_t type = 0;
  return Content_GetSource(content, &type, buffer, size) && buffer[0] != 0;
}

int EngineSource_GetName(BaseStruct *base, char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = 0;
  ContentStruct *content = nullptr;
  if (!Base_GetContent(base, &content) || content == nullptr) return 0;
  return Content_GetSourceFilename(content, buffer, size);
}

// ---- the download's shaper and classes -----------------------------------------------------

namespace {

struct ShapeRecord {
  BaseStruct *Base;
  TrafficShapeStruct *Shaper;
  char PeerClass[kEngineSourceClassSize];
  AssocListStruct *WebClasses;
  ShapeRecord *Next;
};

std::mutex gShapeLock;
ShapeRecord *gShapeRecords = nullptr;

ShapeRecord *FindLocked(BaseStruct *base) {
  for (ShapeRecord *r = gShapeRecords; r != nullptr; r = r->Next) {
    if (r->Base == base) return r;
  }
  return nullptr;
}

ShapeRecord *FindOrAddLocked(BaseStruct *base) {
  ShapeRecord *record = FindLocked(base);
  if (record != nullptr) return record;
  record = MEMORY_NEW(ShapeRecord);
  record->Base = base;
  AssocList_Open(&record->WebClasses);
  record->Next = gShapeRecords;
  gShapeRecords = record;
  return record;
}

}  // namespace

int EngineSource_CreateShaper(BaseStruct *base) {
  CORE_CHECK_POINTER(base);
  std::lock_guard<std::mutex> hold(gShapeLock);
  ShapeRecord *record = FindOrAddLocked(base);
  if (record->Shaper == nullptr) TrafficShape_Open(&record->Shaper);
  return 1;
}

int EngineSource_GetShaper(BaseStruct *base, TrafficShapeStruct **shaper) {
  CORE_CHECK_POINTER(base);
  CORE_CHECK_POINTER(shaper);
  std::lock_guard<std::mutex> hold(gShapeLock);
  ShapeRecord *record = FindLocked(base);
  *shaper = record != nullptr ? record->Shaper : nullptr;
  return *shaper != nullptr;
}

int EngineSource_SetRuleName(BaseStruct *base, int kind, const char *id, const char *name) {
  CORE_CHECK_POINTER(base);
  CORE_CHECK_POINTER(name);
  if (kind != 1 && kind != 2) return 0;
  std::lock_guard<std::mutex> hold(gShapeLock);
  ShapeRecord *record = FindOrAddLocked(base);
  if (kind == 1) {
    String_CopyN(record->PeerClass, name, kEngineSourceClassSize);
  } else {
    CORE_CHECK_POINTER(id);
    AssocList_Set(record->WebClasses, id, name);
  }
  return 1;
}

int EngineSource_GetPeerRuleName(BaseStruct *base, char *buffer, int size) {
  CORE_CHECK_POINTER(base);
  CORE_CHECK_POINTER(buffer);
  if (size <= 0) return 0;
  buffer[0] = 0;
  std::lock_guard<std::mutex> hold(gShapeLock);
  ShapeRecord *record = FindLocked(base);
  if (record == nullptr) return 0;
  String_CopyN(buffer, record->PeerClass, size);
  return buffer[0] != 0;
}

int EngineSource_ForEachWebRule(BaseStruct *base, void (*visit)(void *context, const char *id, const char *name),
                                void *context) {
  CORE_CHECK_POINTER(base);
  CORE_CHECK_POINTER(visit);
  std::lock_guard<std::mutex> hold(gShapeLock);
  ShapeRecord *record = FindLocked(base);
  if (record == nullptr) return 1;
  AssocListMemberStruct *entry = nullptr;
  for (int more = AssocList_First(record->WebClasses, &entry); more;
       more = AssocList_Next(record->WebClasses, entry, &entry)) {
    visit(context, entry->Key, entry->Value);
  }
  return 1;
}

int EngineSource_CountWebRules(BaseStruct *base) {
  CORE_CHECK_POINTER(base);
  std::lock_guard<std::mutex> hold(gShapeLock);
  ShapeRecord *record = FindLocked(base);
  return record != nullptr ? AssocList_GetCount(record->WebClasses) : 0;
}

int EngineSource_ReleaseBase(BaseStruct *base) {
  CORE_CHECK_POINTER(base);
  std::lock_guard<std::mutex> hold(gShapeLock);
  for (ShapeRecord **at = &gShapeRecords; *at != nullptr; at = &(*at)->Next) {
    ShapeRecord *record = *at;
    if (record->Base != base) continue;
    *at = record->Next;
    if (record->Shaper != nullptr) TrafficShape_Close(&record->Shaper);
    AssocList_Close(&record->WebClasses);
    MEMORY_DELETE(record);
    return 1;
  }
  return 0;
}

// ---- the manager's downloads ---------------------------------------------------------------

int EngineSource_ForEachBase(ManagerStruct *manager, void (*visit)(void *context, BaseStruct *base), void *context) {
  CORE_CHECK_POINTER(visit);
  if (!Manager_IsValid(manager)) return 0;
  ManagerMemberStruct *member = nullptr;
  int visited = 0;
  for (int more = Manager_FirstMember(manager, &member); more && member != nullptr;
       more = Manager_NextMember(manager, member, &member)) {
    BaseStruct *base = nullptr;
    if (Manager_GetMemberBase(manager, member, &base) && base != nullptr) {
      visit(context, base);
      visited++;
    }
  }
  if (member != nullptr) Manager_ReleaseMember(manager, &member);
  return visited > 0;
}
