// The client's seam onto the download object (see the header): thin calls into the engine,
// so that a change of its interfaces touches this file only.
#include "SHARED/engine_source.h"

#include "BASE/assoclst.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/manager.h"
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
  // The call's own result is not looked at: the count was set to 0 above, so a call that leaves it
  // alone reads as content without pieces.
  Content_GetPieceCount(content, count);
  // A negative figure is turned into 0, so the result and the count agree: 0 comes back with 0,
  // and 1 with a positive count.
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
  BitBase_GetMemberCount(set, &density->Members);
  BitBaseMemberStruct *node = nullptr;
  for (int more = BitBase_FirstMember(set, &node); more; more = BitBase_NextMember(set, node, &node)) {
    BitPeerStruct *peer = nullptr;
    uint8_t state = 0;
    // Each test guards the next: the peer is asked for its state only once it was obtained. A
    // member that fails a test is left out of GoodPeers, while Members comes from the set's own
    // count.
    if (BitBase_GetMemberPeer(set, node, &peer) && peer != nullptr && BitPeer_GetState(peer, &state) &&
        state == kEngineSourcePeerGood) {
      density->GoodPeers++;
    }
  }
  // This is still a success, but neither array has been touched and Filled stays 0. A caller must
  // therefore look at Filled before it reads the arrays.
  if (density->GoodPeers == 0) return 1;
  // Signed and unsigned 32-bit counts share their representation; the counts are never negative.
  density->Filled = BitBase_GetDensity(set, count, reinterpret_cast<uint32_t *>(availability),
                                       reinterpret_cast<uint32_t *>(inFlight));
  return 1;
}

// ---- rates ---------------------------------------------------------------------------------

int EngineSource_GetPeerRates(BaseStruct *base, int inbound, EngineRates *rates) {
  CORE_CHECK_POINTER(rates);
  *rates = {};
  BitBaseStruct *set = nullptr;
  if (!Base_GetBitBase(base, &set) || set == nullptr) return 0;
  // Only the exact value 1 selects receiving; 2 or -1 read the send rates just as 0 does.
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
  // The call needs a place for the source's type, which is dropped here. A source that was found
  // but is empty counts as none, so 1 promises text in the buffer.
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

int EngineSource_CreateShaper(BaseStruct *base) { return Base_CreateTrafficShape(base); }

int EngineSource_GetShaper(BaseStruct *base, TrafficShapeStruct **shaper) {
  CORE_CHECK_POINTER(shaper);
  *shaper = nullptr;
  return Base_GetTrafficShape(base, shaper) && *shaper != nullptr;
}

int EngineSource_SetRuleName(BaseStruct *base, int kind, const char *id, const char *name) {
  return Base_SetRuleName(base, kind, id, name);
}

int EngineSource_GetPeerRuleName(BaseStruct *base, char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  // Checked before the first write, since a buffer of no size has no room even for the terminator.
  if (size <= 0) return 0;
  buffer[0] = 0;
  return Base_GetDefaultRuleName(base, buffer, size) && buffer[0] != 0;
}

int EngineSource_ForEachWebRule(BaseStruct *base, void (*visit)(void *context, const char *id, const char *name),
                                void *context) {
  CORE_CHECK_POINTER(visit);
  AssocListStruct *list = nullptr;
  // A download without a list is no failure: visit is not called, and the result is the same 1 as
  // after a full walk.
  if (!Base_GetRuleNames(base, &list) || list == nullptr) return 1;
  AssocListMemberStruct *entry = nullptr;
  for (int more = AssocList_First(list, &entry); more; more = AssocList_Next(list, entry, &entry)) {
    // The key is the web source id and the value its class. The next entry is found from this one
    // after visit returns, so visit must not remove it from the list.
    visit(context, entry->Key, entry->Value);
  }
  return 1;
}

int EngineSource_CountWebRules(BaseStruct *base) {
  AssocListStruct *list = nullptr;
  if (!Base_GetRuleNames(base, &list) || list == nullptr) return 0;
  return AssocList_GetCount(list);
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
      // Only members whose download could be obtained are counted, so a manager that has members
      // but no such download gives 0 as well.
      visited++;
    }
  }
  // The walk can end with member still set, when the last step returned 0 without clearing it;
  // that member is given back here. After an end on null there is nothing to release.
  if (member != nullptr) Manager_ReleaseMember(manager, &member);
  return visited > 0;
}
