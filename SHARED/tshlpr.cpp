// Traffic-shape configuration (see the header). It runs on the controller's worker while a
// download is opened, before it transfers anything; the shaper's lock is held while the rules
// are read and while the objects are searched.
#include "SHARED/tshlpr.h"

#include <algorithm>
#include <cstring>

#include "BASE/alert.h"
#include "BASE/assoclst.h"
#include "BASE/trafshap.h"
#include "SHARED/engine_source.h"
#include "net/webget.h"
#include "runtime/file.h"
#include "runtime/xml.h"
#include "skin/skin.h"

namespace {

const char kRulesPath[] = "Application.TrafficShape";
const char kObjectsPath[] = "Application.TrafficShape.Objects";

// Sibling chains can hold nodes of other kinds, so each walk below filters with this before it
// looks at a name. Null is accepted and is no element.
bool IsElement(const XMLNodeStruct *node) { return node != nullptr && node->Kind == kXmlElement; }

bool NameIs(const XMLNodeStruct *node, const char *name) {
  return node->Name != nullptr && String_EqualNoCase(node->Name, name);
}

// The first element child of that name (any case), or null.
XMLNodeStruct *ChildNamed(XMLNodeStruct *node, const char *name) {
  for (XMLNodeStruct *child = node->FirstChild; child != nullptr; child = child->Next) {
    if (IsElement(child) && NameIs(child, name)) return child;
  }
  return nullptr;
}

// A missing node and a node without text both give the empty string, so callers can pass the
// result of ChildNamed unchecked. The buffer must hold kTrafficShapeTextSize bytes.
void CopyText(const XMLNodeStruct *node, char *buffer) {
  String_CopyN(buffer, node != nullptr && node->Text != nullptr ? node->Text : "", kTrafficShapeTextSize);
}

// Names are compared as decoded text on every side, so "A&amp;B" in any place is "A&B".
void CopyName(const char *raw, char *buffer) { Xml_DecodeEntities(raw != nullptr ? raw : "", buffer, kTrafficShapeTextSize); }

uint32_t BoolOf(const XMLNodeStruct *node, uint32_t defaultValue) {
  char text[kTrafficShapeTextSize];
  CopyText(node, text);
  uint32_t value = defaultValue;
  String_ToBool(text, &value, defaultValue);
  return value;
}

// The value means something only when present is set; for a missing attribute the 1 returned here
// is a filler that ReadRule does not apply.
uint32_t BoolAttribute(XMLStruct *document, XMLNodeStruct *node, const char *name, int *present) {
  const char *text = nullptr;
  *present = Xml_GetAttributeValue(document, node, name, &text);
  uint32_t value = 1;
  if (*present) String_ToBool(text != nullptr ? text : "", &value, 1);
  return value;
}

// A leading decimal (or "0x" hexadecimal) number keeping its low 32 bits, signed.
int32_t Low32(const char *text) {
  // The casts wrap instead of saturating: 4294967297 becomes 1 and 3000000000 becomes -1294967296.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(String_ToInt(text != nullptr ? text : ""))));
}

}  // namespace

// ---- rules -------------------------------------------------------------------------------------

int TrafficShapeConfig_ReadRule(XMLStruct *document, XMLNodeStruct *node, TrafficShapeStruct *shaper,
                                RuleSetStruct *ruleSet, int parentId) {
  const char *raw = nullptr;
  // A rule without an ID is skipped together with everything below it, because its children are
  // read only further down.
  if (!Xml_GetAttributeValue(document, node, "ID", &raw)) return 1;
  char name[kTrafficShapeTextSize];
  CopyName(raw, name);
  int id = 0;
  const char *value = nullptr;
  if (parentId == 0) {
    if (!TrafficShape_CreateRootRule(shaper, ruleSet, name, &id)) return 0;
    if (Xml_GetAttributeValue(document, node, "Bandwidth", &value)) {
      // Kilobytes into a 32-bit signed byte rate. A product beyond that range saturates: wrapped,
      // a large bandwidth would become a negative or zero ceiling that stalls the direction.
      int64_t product = int64_t{Low32(value)} * 1024;
      // For example, a Bandwidth of 100 gives 102400, while 2097152 gives 2147483648 and is cut to
      // 2147483647.
      auto bytes = static_cast<int32_t>(std::clamp<int64_t>(product, -INT32_MAX, INT32_MAX));
      TrafficShape_SetRuleCeiling(shaper, ruleSet, id, bytes);
    }
  } else {
    if (!TrafficShape_AddRule(shaper, ruleSet, name, parentId, &id)) return 0;
    // Cleared before each lookup, so that a missing attribute cannot pick up the text of the one
    // read before. Unlike Bandwidth on the root, both rates are set even when their attribute is
    // missing.
    value = nullptr;
    Xml_GetAttributeValue(document, node, "CeilingRate", &value);
    TrafficShape_SetRuleCeilingRate(shaper, ruleSet, id, Low32(value));
    value = nullptr;
    Xml_GetAttributeValue(document, node, "AssuredRate", &value);
    TrafficShape_SetRuleAssured(shaper, ruleSet, id, Low32(value));
  }
  int present = 0;
  uint32_t flag = BoolAttribute(document, node, "AllowBorrow", &present);
  // The rule is touched only when the attribute is there; otherwise it keeps the setting it was
  // created with.
  if (present) TrafficShape_SetRuleAllowBorrow(shaper, ruleSet, id, static_cast<int>(flag));
  flag = BoolAttribute(document, node, "Regulated", &present);
  if (present) TrafficShape_SetRuleRegulated(shaper, ruleSet, id, static_cast<int>(flag));
  // The first "Rule" and every element after it are this rule's children.
  XMLNodeStruct *child = ChildNamed(node, "Rule");
  for (; child != nullptr; child = child->Next) {
    // The new rule's id becomes the parent of the next level. The result is dropped, so a child
    // that could not be added loses its own subtree but not its siblings.
    if (IsElement(child)) TrafficShapeConfig_ReadRule(document, child, shaper, ruleSet, id);
  }
  return 1;
}

int TrafficShapeConfig_ReadRuleSet(XMLStruct *document, XMLNodeStruct *node, TrafficShapeStruct *shaper) {
  // This comparison respects case, unlike NameIs: an element called "ruleset" is passed over, and
  // the result is still 1.
  if (node->Name == nullptr || !String_Equal(node->Name, "RuleSet")) return 1;
  char name[kTrafficShapeTextSize] = "";
  Xml_CopyAttributeValue(document, node, "ID", name, sizeof name);
  RuleSetStruct *ruleSet = nullptr;
  TrafficShape_AddRuleSet(shaper, name, &ruleSet);
  XMLNodeStruct *root = ChildNamed(node, "RuleRoot");
  if (root != nullptr) TrafficShapeConfig_ReadRule(document, root, shaper, ruleSet, 0);
  TrafficShape_UpdateRuleSet(shaper, ruleSet);
  XMLNodeStruct *span = ChildNamed(node, "TimeSpan");
  if (span != nullptr) {
    char start[kTrafficShapeTextSize], end[kTrafficShapeTextSize];
    CopyText(ChildNamed(span, "StartTime"), start);
    CopyText(ChildNamed(span, "EndTime"), end);
    TrafficShape_SetRuleSetWindow(shaper, ruleSet, start, end);
  }
  XMLNodeStruct *direction = ChildNamed(node, "Direction");
  if (direction != nullptr) {
    char text[kTrafficShapeTextSize];
    CopyText(direction, text);
    int parsed = kTrafficOutgoing;
    // The preset direction is never applied by itself: text that does not parse leaves the rule
    // set's direction as it was.
    if (TrafficShape_ParseDirection(shaper, text, &parsed)) TrafficShape_SetRuleSetDirection(shaper, ruleSet, parsed);
  }
  XMLNodeStruct *active = ChildNamed(node, "Active");
  // Enabling comes last, after rules, window and direction are in place. Without an "Active"
  // element the state is left alone; an element without a usable value falls back to 0.
  if (active != nullptr) TrafficShape_EnableRuleSet(shaper, ruleSet, static_cast<int>(BoolOf(active, 0)));
  return 1;
}

int TrafficShapeConfig_Read(XMLStruct *document, TrafficShapeStruct *shaper, const char *rulesPath) {
  XMLNodeStruct *child = nullptr;
  // This exit comes before the lock and before any change, so a document without the path leaves
  // the shaper as it was.
  if (!Xml_FindPathChildren(document, rulesPath, &child) || child == nullptr) return 0;
  // Held over the whole walk, which also meets the demand of ReadRule that its caller holds the
  // lock.
  TrafficShape_Lock(shaper);
  for (; child != nullptr; child = child->Next) {
    if (!IsElement(child)) continue;
    // The elements are applied in document order, so when a switch appears twice the later one
    // wins.
    if (NameIs(child, "Enabled")) {
      TrafficShape_SetEnabled(shaper, static_cast<int>(BoolOf(child, 0)));
    } else if (NameIs(child, "Logging")) {
      TrafficShape_SetLogEnabled(shaper, static_cast<int>(BoolOf(child, 0)));
    } else if (NameIs(child, "Verbose")) {
      TrafficShape_SetPrintEnabled(shaper, static_cast<int>(BoolOf(child, 0)));
    } else if (NameIs(child, "AllowAssuredBorrow")) {
      TrafficShape_SetAllowAssuredBorrow(shaper, static_cast<int>(BoolOf(child, 1)));
    } else if (NameIs(child, "StatusInterval")) {
      char text[kTrafficShapeTextSize];
      CopyText(child, text);
      double seconds = 0;
      String_ParseDouble(text, &seconds);
      TrafficShape_SetPrintInterval(shaper, seconds);
    } else if (NameIs(child, "Rules")) {
      // An empty "Rules" element keeps the existing rule sets. One with content replaces them all,
      // so a second filled "Rules" element also discards what the first one added.
      if (child->FirstChild == nullptr) continue;
      TrafficShape_RemoveAll(shaper);
      for (XMLNodeStruct *set = child->FirstChild; set != nullptr; set = set->Next) {
        if (IsElement(set)) TrafficShapeConfig_ReadRuleSet(document, set, shaper);
      }
    } else {
      // With the paths used by the controller, the "Objects" element lies below the rules path
      // too, so it ends here and is only printed; FindMetaFileRules reads it later.
      Core_Print("Unknown config traffic shape function [%s]\n", child->Name != nullptr ? child->Name : "");
    }
  }
  TrafficShape_Unlock(shaper);
  TrafficShape_ResetCounters(shaper);
  TrafficShape_Print(shaper);
  return 1;
}

// ---- objects -------------------------------------------------------------------------------------

int TrafficShapeConfig_FindMetaFileRules(XMLStruct *document, TrafficShapeStruct *shaper, const char *objectsPath,
                                         const char *metaFileName, char *peerRule, int peerRuleSize,
                                         AssocListStruct *pairs) {
  CORE_CHECK_POINTER(metaFileName);
  CORE_CHECK_POINTER(peerRule);
  TrafficShape_Lock(shaper);
  // Emptied before the search, so the caller gets an empty peer rule when no entry matches or the
  // matching entry names none.
  if (peerRuleSize > 0) peerRule[0] = 0;
  XMLNodeStruct *entry = nullptr;
  if (!Xml_FindPathChildren(document, objectsPath, &entry)) entry = nullptr;
  char text[kTrafficShapeTextSize];
  for (; entry != nullptr; entry = entry->Next) {
    if (!IsElement(entry)) continue;
    XMLNodeStruct *file = ChildNamed(entry, "MetaFile");
    if (file == nullptr) continue;
    CopyName(file->Text, text);
    // Leaving the loop here keeps entry on the match; running off the end leaves it null, which is
    // the test for "not found" below. Only the file's side is decoded, so "A&amp;B" in the
    // document matches the file name "A&B".
    if (String_EqualNoCase(text, metaFileName)) break;
  }
  if (entry == nullptr) {
    TrafficShape_Unlock(shaper);
    return 0;
  }
  // From the first "TrafficShapeRule" on, every element is read as a rule whatever its name, so
  // "MetaFile" has to stand before the rules.
  for (XMLNodeStruct *rule = ChildNamed(entry, "TrafficShapeRule"); rule != nullptr; rule = rule->Next) {
    if (!IsElement(rule)) continue;
    char name[kTrafficShapeTextSize], type[kTrafficShapeTextSize] = "Peer";
    CopyName(rule->Text, name);
    Xml_CopyAttributeValue(document, rule, "Type", type, sizeof type);
    // Types are compared with case, and an unknown type is ignored. When several peer rules are
    // given, the last one stays in the buffer.
    if (String_Equal(type, "Peer")) {
      String_CopyN(peerRule, name, peerRuleSize);
    } else if (String_Equal(type, "ReliableSource")) {
      const char *id = nullptr;
      char source[kTrafficShapeTextSize];
      if (Xml_GetAttributeValue(document, rule, "ID", &id)) {
        CopyName(id, source);
      } else {
        // Without an ID the rule's own name doubles as the web source id.
        String_CopyN(source, name, sizeof source);
      }
      AssocList_Set(pairs, name, source);
    }
  }
  TrafficShape_Unlock(shaper);
  return 1;
}

int TrafficShapeConfig_Apply(XMLStruct *document, TrafficShapeStruct *shaper, BaseStruct *download,
                             const char *rulesPath, const char *objectsPath) {
  CORE_CHECK_POINTER(document);
  CORE_CHECK_POINTER(shaper);
  CORE_CHECK_POINTER(download);
  if (!TrafficShapeConfig_Read(document, shaper, rulesPath)) return 0;
  Core_Print("Traffic shape rules successfully parsed\n");
  char source[kTrafficShapeTextSize], name[kTrafficShapeTextSize];
  EngineSource_GetSourceText(download, source, sizeof source);
  File_GetFileName(source, name, sizeof name, 0);
  // The rules read above stay in the shaper although the result is 0; only the choice of classes
  // is given up.
  if (name[0] == 0) {
    Core_Print("Content does not contain source\n");
    return 0;
  }
  AssocListStruct *pairs = nullptr;
  AssocList_Open(&pairs);
  char peer[kEngineSourceClassSize];
  if (TrafficShapeConfig_FindMetaFileRules(document, shaper, objectsPath, name, peer, sizeof peer, pairs)) {
    // Set even when empty: a matching entry without a peer rule clears the peer class the download
    // had.
    EngineSource_SetRuleName(download, 1, "", peer);
    AssocListMemberStruct *entry = nullptr;
    for (int more = AssocList_First(pairs, &entry); more; more = AssocList_Next(pairs, entry, &entry)) {
      // The list is keyed by rule name, so the two are swapped here: the value is the source id
      // and the key its class.
      EngineSource_SetRuleName(download, 2, entry->Value, entry->Key);
    }
  }
  AssocList_Close(&pairs);
  return 1;
}

int TrafficShapeConfig_ApplyToBase(BaseStruct *download, XMLStruct *document, const char *rulesPath,
                                   const char *objectsPath) {
  EngineSource_CreateShaper(download);
  TrafficShapeStruct *shaper = nullptr;
  // The result of creating the shaper is not used; whether one can be obtained decides.
  if (!EngineSource_GetShaper(download, &shaper)) return 0;
  return TrafficShapeConfig_Apply(document, shaper, download, rulesPath, objectsPath);
}

// ---- the controller's step -----------------------------------------------------------------------

namespace {

struct OverrideFetch {
  // A point on the clock of Time_GetPreciseSeconds, not a duration. The struct lives on the stack
  // of the loading function and is reached through the callback's context, so it must outlive the
  // processing loop.
  double Deadline;
};

int TakeBounded(WebGetStruct *webget, echandle context, const uint8_t *data, uint32_t length, uint32_t *complete) {
  auto *fetch = reinterpret_cast<OverrideFetch *>(context);
  const uint8_t *body = nullptr;
  uint64_t have = 0;
  WebGet_GetContent(webget, &body, &have);
  // The limit is tested before the chunk is stored. With 1048000 bytes held, a chunk of 576
  // reaches 1048576 and is still taken, while 577 ends the fetch.
  if (have + length > static_cast<uint64_t>(kTrafficShapeOverrideMaxBody)) {
    Core_Print("TrafficShapeOverride is larger than %I64d bytes\n", kTrafficShapeOverrideMaxBody);
    return 0;
  }
  // Looked at only when data arrives, so this stops a slow but steady transfer; a silent
  // connection is left to the I/O timeout.
  if (Time_GetPreciseSeconds() > fetch->Deadline) {
    Core_Print("TrafficShapeOverride took longer than %.0f seconds\n", kTrafficShapeOverrideDeadline);
    return 0;
  }
  return WebGet_AppendToMemory(webget, 0, data, length, complete);
}

// The URL without the user name and password it may carry, and those two apart. Only the
// stripped URL reaches the request and every log line; the pair goes to the request as its
// credentials.
void SplitCredentials(const char *url, char *stripped, int size, char *user, int userSize, char *password,
                      int passwordSize) {
  String_CopyN(stripped, url, size);
  user[0] = password[0] = 0;
  // Without a scheme the request takes the text as an "http://" URL, the host first.
  const char *scheme = nullptr;
  // The scheme pointer points into the stripped copy, which is why it may be written through. The
  // caller's URL stays unchanged.
  char *host = String_Find(stripped, "://", &scheme) ? const_cast<char *>(scheme) + 3 : stripped;
  char *end = host;
  while (*end != 0 && *end != '/' && *end != '?' && *end != '#') end++;
  char *at = nullptr;
  for (char *p = host; p < end; p++) {
    if (*p == '@') at = p;
  }
  if (at == nullptr) return;
  *at = 0;
  char *colon = nullptr;
  // The "@" is now a terminator, so this scans the credentials alone and cannot meet a port's
  // colon. The first colon splits: "a@b:c" gives user "a@b" and password "c", and "bob:x:y" gives
  // password "x:y".
  for (char *p = host; *p != 0; p++) {
    if (*p == ':') {
      colon = p;
      break;
    }
  }
  if (colon != nullptr) {
    *colon = 0;
    String_CopyN(password, colon + 1, passwordSize);
  }
  String_CopyN(user, host, userSize);
  memmove(host, at + 1, static_cast<size_t>(String_Length(at + 1)) + 1);
}

}  // namespace

int SkinDownload_LoadTrafficShaping(SkinStruct *skin, ManagerStruct *, BaseStruct *download, const char *overrideUrl) {
  CORE_CHECK_POINTER(download);
  WebGetStruct *webget = nullptr;
  XMLStruct *fetched = nullptr;
  if (overrideUrl != nullptr && overrideUrl[0] != 0) {
    char shown[kWebGetURLSize], user[kWebGetNameSize], password[kWebGetNameSize];
    SplitCredentials(overrideUrl, shown, sizeof shown, user, sizeof user, password, sizeof password);
    OverrideFetch fetch{Time_GetPreciseSeconds() + kTrafficShapeOverrideDeadline};
    WebGet_Create(&webget);
    WebGet_ClearHeaders(webget);
    WebGet_SetURL(webget, shown);
    if (user[0] != 0 || password[0] != 0) WebGet_SetCredentials(webget, user, password);
    WebGet_SetMethod(webget, kWebGetGet);
    WebGet_SetBlocking(webget, 1);
    WebGet_SetMaxAttempts(webget, 1);
    WebGet_SetIOTimeout(webget, kTrafficShapeOverrideIOTimeout);
    WebGet_SetContentCallback(webget, reinterpret_cast<echandle>(&fetch), TakeBounded);
    uint32_t ok = 0;
    // The body is empty because the call itself does the work, running TakeBounded as data comes
    // in; ok holds the outcome once it returns 0.
    while (WebGet_Process(webget, &ok)) {
    }
    const uint8_t *body = nullptr;
    uint64_t length = 0;
    WebGet_GetContent(webget, &body, &length);
    if (ok) {
      Alert_Post(kAlertInformation, kAlertLevelNormal, "Retrieved TrafficShapeOverride '%s'", shown);
      // A successful but empty answer creates no document, so the skin's description is used then
      // too.
      if (body != nullptr && length > 0) {
        Xml_Create(&fetched);
        Xml_ParseString(fetched, reinterpret_cast<const char *>(body));
      }
    } else {
      Alert_Post(kAlertWarning, kAlertLevelNormal, "Unable to WebGet() TrafficShapeOverride '%s'", shown);
    }
  }
  XMLStruct *document = fetched;
  // The skin is asked only when nothing was fetched. A fetched document without usable rules is
  // not replaced by the skin's, and the result is then 0.
  if (document == nullptr && skin != nullptr) Skin_GetXML(skin, &document);
  int result = document != nullptr ? TrafficShapeConfig_ApplyToBase(download, document, kRulesPath, kObjectsPath) : 0;
  if (result != 1) Alert_Post(kAlertInformation, kAlertLevelNormal, "No traffic shape rules detected");
  // Only the fetched document is destroyed here; document may point to the skin's, which is not
  // this function's to free.
  if (fetched != nullptr) Xml_Destroy(&fetched);
  if (webget != nullptr) WebGet_Destroy(&webget);
  return result;
}
