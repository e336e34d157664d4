// XML documents for skins, resume files, UPnP descriptions and SOAP messages: the document
// record, its nodes and strings, building and changing the tree, reading it, lookups and
// merge. The reader (xml_reader.cpp) is forgiving, not validating: it cuts one copy of the text
// into nodes by writing terminators into it, so node texts point into that copy and stay raw
// until a reader decodes them. The writer is xml_writer.cpp. Every walk over the tree runs in a
// loop over the parent links, and the parser keeps at most kXmlMaxDepth open levels, so hostile
// nesting cannot exhaust the stack.
#include "runtime/xml.h"

#include <cstring>

#include "runtime/core.h"
#include "runtime/file.h"
#include "runtime/pool.h"

namespace {

// The node pool grows by 100 nodes at a time. Attributes are nodes too and draw on the same
// chunks.
constexpr int kNodeChunkMembers = 100;
constexpr int kStringChunkBytes = 20480;
// Room for one path component with its terminator. A longer component is cut to its first 319
// bytes before it is looked up.
constexpr int kPathComponentSize = 320;

// Null equals only null, so an absent text and an empty one count as different.
bool EqualTextNoCase(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return Xml_EqualNoCase(a, b);
}

}  // namespace

// The key is a quick filter in front of the name comparison. NameMatches rejects a node on a
// differing key alone, so whatever sets a Name must set NameKey through this function as well.
uint32_t XmlNode_NameKey(const char *name) {
  uint32_t key = 0;
  String_Crc32(name, 0, &key);
  return key;
}

// ---- nodes and strings ----------------------------------------------------------------------

char *XmlNode_CopyText(XMLStruct *document, const char *text, int length) {
  // One byte more than length leaves room for the terminator. The source need not be terminated at
  // length, which lets XmlNode_SetName copy a prefix out of the middle of a name.
  char *copy = static_cast<char *>(Pool_Alloc(document->StringPool, length + 1, CORE_SITE));
  memcpy(copy, text, static_cast<size_t>(length));
  copy[length] = 0;
  return copy;
}

// The new node is linked to nothing; the caller sets its Parent and places it in a list. NodeCount
// includes attributes.
XMLNodeStruct *XmlNode_New(XMLStruct *document, int kind) {
  auto *node = static_cast<XMLNodeStruct *>(Pool_Alloc(document->NodePool, sizeof(XMLNodeStruct), CORE_SITE));
  memset(node, 0, sizeof(*node));  // recycled members keep their old bytes
  node->Kind = kind;
  document->NodeCount++;
  return node;
}

namespace {

// Neither unlinks the node nor frees its strings, which stay in the string pool. Pool_Free gets
// the address of the local parameter, so the caller's own pointer keeps its old value and must not
// be used again.
void FreeNode(XMLStruct *document, XMLNodeStruct *node) {
  Pool_Free(document->NodePool, &node, sizeof(XMLNodeStruct), CORE_SITE);
  document->NodeCount--;
}

void FreeAttributes(XMLStruct *document, XMLNodeStruct *node) {
  XMLNodeStruct *attribute = node->FirstAttribute;
  while (attribute != nullptr) {
    // The link is read before the free, because the node's memory belongs to the pool afterwards.
    XMLNodeStruct *next = attribute->Next;
    FreeNode(document, attribute);
    attribute = next;
  }
  node->FirstAttribute = nullptr;
}

// Frees everything below root (children, their attributes, and so on), not root itself.
void FreeDescendants(XMLStruct *document, XMLNodeStruct *root) {
  // Children go before their parent, without recursion. For root(A(B, C), D) the walk enters A,
  // frees B and C, climbs back to A, frees it since its child link is now null, then frees D and
  // stops because D's parent is root. The climb relies on correct Parent links.
  XMLNodeStruct *node = root->FirstChild;
  root->FirstChild = nullptr;
  while (node != nullptr) {
    if (node->FirstChild != nullptr) {
      XMLNodeStruct *child = node->FirstChild;
      node->FirstChild = nullptr;  // so the node is freed when the walk comes back to it
      node = child;
      continue;
    }
    XMLNodeStruct *next = node->Next;
    XMLNodeStruct *parent = node->Parent;
    FreeAttributes(document, node);
    FreeNode(document, node);
    if (next != nullptr) {
      node = next;
    } else {
      node = (parent == root) ? nullptr : parent;
    }
  }
}

}  // namespace

// Name with an optional "prefix:" in front; the name key is taken from the part after it.
void XmlNode_SetName(XMLStruct *document, XMLNodeStruct *node, const char *name, int length) {
  // memchr keeps the search within length, as the name may be followed by other text. "u:Body"
  // with length 6 has its colon at 1, giving prefix "u", length 6 - 2 = 4 and name "Body". Only
  // the first colon splits, so "a:b:c" becomes "a" and "b:c".
  const char *colon = static_cast<const char *>(memchr(name, ':', static_cast<size_t>(length)));
  if (colon != nullptr) {
    node->Prefix = XmlNode_CopyText(document, name, static_cast<int>(colon - name));
    // The length must shrink before name moves on, since the subtraction still needs the old
    // start.
    length -= static_cast<int>(colon - name) + 1;
    name = colon + 1;
  }
  node->Name = XmlNode_CopyText(document, name, length);
  node->NameLength = length;
  // The key is computed from the terminated copy, because XmlNode_NameKey takes no length.
  node->NameKey = XmlNode_NameKey(node->Name);
}

namespace {

// The two integer tests come first and spare most text comparisons. The prefix plays no part, so a
// search for "Body" accepts "s:Body" and "u:Body" alike.
bool NameMatches(const XMLNodeStruct *node, uint32_t key, int length, const char *name) {
  return node->NameKey == key && node->NameLength == length && Xml_EqualNoCase(node->Name, name);
}

XMLNodeStruct *FindAttribute(XMLNodeStruct *node, const char *name) {
  uint32_t key = XmlNode_NameKey(name);
  int length = static_cast<int>(strlen(name));
  for (XMLNodeStruct *attribute = node->FirstAttribute; attribute != nullptr; attribute = attribute->Next) {
    if (NameMatches(attribute, key, length, name)) return attribute;
  }
  return nullptr;
}

}  // namespace

// Needs a node that is not null. It walks the whole rest of the list, so each append costs time in
// proportion to the list's length.
XMLNodeStruct *XmlNode_LastOf(XMLNodeStruct *node) {
  while (node->Next != nullptr) node = node->Next;
  return node;
}

void XmlNode_TrimText(XMLNodeStruct *node) {
  // Trims in place: the start pointer moves forward and a terminator is written after the last
  // character that is not blank, so the text must be writable. A text of blanks alone ends up
  // empty, not null.
  char *text = node->Text;
  if (text == nullptr) return;
  while (Xml_IsBlank(*text)) text++;
  char *end = text + strlen(text);
  while (end > text && Xml_IsBlank(end[-1])) end--;
  *end = 0;
  node->Text = text;
}

// ---- lookups --------------------------------------------------------------------------------

namespace {

// The shallowest node of the name within the bound, first in document order among equals.
XMLNodeStruct *Match(XMLNodeStruct *start, const char *name, int bound, int skipStart) {
  // A depth-first walk that keeps the best hit so far. Searching "y" in A(x(y)), B(y) with bound 2
  // first records the y at depth 2, then climbs to B and replaces it with the y at depth 1. Depth
  // 0 is the list of start, and bound 0 searches that list alone, apart from the children of
  // processing instructions.
  uint32_t key = XmlNode_NameKey(name);
  int length = static_cast<int>(strlen(name));
  XMLNodeStruct *found = nullptr;
  int foundDepth = 0;
  XMLNodeStruct *node = start;
  XMLNodeStruct *listParent = nullptr;
  int depth = 0;
  // Counts the lists entered, separately from depth, because entering a processing instruction
  // leaves depth unchanged. The walk ends when levels is back at 0, so it does not climb above the
  // list of start.
  int levels = 0;
  for (;;) {
    // Walk one sibling list; recording a match ends it.
    while (node != nullptr) {
      // skipStart exempts start from the name test only; its children are still searched. A later
      // hit must be strictly shallower to replace the first, which keeps document order among
      // equals.
      if (!(skipStart == 1 && node == start) && NameMatches(node, key, length, name) &&
          (found == nullptr || depth < foundDepth)) {
        found = node;
        foundDepth = depth;
        break;
      }
      // Once something is found, its depth replaces bound as the limit, since deeper nodes can no
      // longer win.
      int reach = found != nullptr ? foundDepth : bound;
      bool instruction = node->Kind == kXmlProcessingInstruction;
      // A processing instruction is transparent: its children count at its own depth and are
      // entered even when the bound is used up. Elements held below such a node are therefore
      // found as if they stood beside it.
      if (node->FirstChild != nullptr && (instruction || reach > depth)) {
        listParent = node;
        depth = instruction ? depth : depth + 1;
        levels++;
        node = node->FirstChild;
        continue;
      }
      node = node->Next;
    }
    if (levels == 0) break;
    // Climbing undoes one descent: depth drops only if the parent was not a processing
    // instruction, mirroring the step down. The walk then goes on with the parent's next sibling.
    node = listParent;
    depth = node->Kind == kXmlProcessingInstruction ? depth : depth - 1;
    listParent = node->Parent;
    levels--;
    node = node->Next;
  }
  return found;
}

// One direction only, so b may have further attributes. MergeMatches calls it both ways to require
// the same set in whatever order. Values are compared as stored, without decoding.
bool AttributesOf(const XMLNodeStruct *a, const XMLNodeStruct *b) {
  // Every attribute of a has one of the same name in b with an equal value.
  for (const XMLNodeStruct *x = a->FirstAttribute; x != nullptr; x = x->Next) {
    const XMLNodeStruct *y = b->FirstAttribute;
    while (y != nullptr && !NameMatches(y, x->NameKey, x->NameLength, x->Name)) y = y->Next;
    if (y == nullptr || !EqualTextNoCase(x->Text, y->Text)) return false;
  }
  return true;
}

// Unlike the lookups, merging also compares prefixes. The text of the two nodes is not compared,
// so elements that differ only in text still match.
bool MergeMatches(const XMLNodeStruct *existing, const XMLNodeStruct *added) {
  return NameMatches(existing, added->NameKey, added->NameLength, added->Name) &&
         EqualTextNoCase(existing->Prefix, added->Prefix) && AttributesOf(added, existing) &&
         AttributesOf(existing, added);
}

}  // namespace

int Xml_Create(XMLStruct **document) {
  CORE_CHECK_POINTER(document);
  XMLStruct *created = MEMORY_NEW(XMLStruct);
  // The tag that CORE_CHECK_HANDLE tests at the entry of the public functions.
  created->ClassCheck = kXmlTag;
  created->SelfClosing = 1;
  File_Create(&created->File);
  // Width and text describe the same four blanks and have to change together.
  created->IndentWidth = 4;
  memset(created->IndentText, ' ', 4);
  Pool_Create(&created->NodePool, CORE_SITE);
  // Nodes have one size and come in chunks of 100. The string pool below is set up differently,
  // with one 20480-byte member per chunk and string mode on, because its pieces vary in length.
  Pool_SetMemberSize(created->NodePool, sizeof(XMLNodeStruct));
  Pool_SetChunkMembers(created->NodePool, kNodeChunkMembers);
  Pool_Create(&created->StringPool, CORE_SITE);
  Pool_SetMemberSize(created->StringPool, kStringChunkBytes);
  Pool_SetChunkMembers(created->StringPool, 1);
  Pool_SetStringMode(created->StringPool, 1);
  *document = created;
  return 1;
}

int Xml_Destroy(XMLStruct **document) {
  CORE_CHECK_POINTER(document);
  XMLStruct *doc = *document;
  CORE_CHECK_HANDLE(doc, kXmlTag);
  // Clearing resets both pools, so it has to come before they are destroyed.
  Xml_Clear(doc);
  File_Close(doc->File);
  File_Destroy(&doc->File);
  Pool_Destroy(&doc->NodePool);
  Pool_Destroy(&doc->StringPool);
  MEMORY_DELETE(doc);
  *document = nullptr;
  return 1;
}

int Xml_Clear(XMLStruct *document) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  // Resetting the pools frees every node and string at once.
  Pool_Reset(document->NodePool);
  Pool_Reset(document->StringPool);
  // The old first node went with the pool reset, so this link must go too. Node and text pointers
  // that callers still hold into the pools are invalid from here on; the append and merge settings
  // survive.
  document->First = nullptr;
  document->NodeCount = 0;
  document->FileName[0] = 0;
  document->FaultLine = 0;
  document->Fault[0] = 0;
  return 1;
}

int Xml_SetAppend(XMLStruct *document, int on) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  // Only exactly 1 switches the option on; other values, such as 2, switch it off.
  document->AppendOnLoad = on == 1;
  return 1;
}

int Xml_SetMerge(XMLStruct *document, int on) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  document->MergeOnLoad = on == 1;
  return 1;
}

int Xml_GetFileName(XMLStruct *document, char *buffer, int size) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(buffer);
  String_CopyN(buffer, document->FileName, size);
  return 1;
}

int Xml_AllocString(XMLStruct *document, char **text, int length) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(text);
  // The upper limit also keeps length + 1 from overflowing. The buffer is zero-filled, lives in
  // the string pool until the document is cleared or destroyed, and can be handed to
  // Xml_SetValuePointer.
  CORE_ASSERT(length >= 0 && length < kXmlMaxTextBytes, "String length is invalid\n");
  *text = static_cast<char *>(Pool_Alloc(document->StringPool, length + 1, CORE_SITE));
  memset(*text, 0, static_cast<size_t>(length) + 1);
  return 1;
}

// ---- building and changing ------------------------------------------------------------------

int Xml_AddChild(XMLStruct *document, XMLNodeStruct *parent, XMLNodeStruct *after, XMLNodeStruct **node,
                 const char *name) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(name);
  XMLNodeStruct *added = XmlNode_New(document, kXmlElement);
  XmlNode_SetName(document, added, name, static_cast<int>(strlen(name)));
  // A given after decides the place alone and parent is ignored: inserting B after A in the list
  // A, C gives A, B, C.
  if (after != nullptr) {
    added->Parent = after->Parent;
    added->Next = after->Next;
    after->Next = added;
  } else {
    // With neither given, the node becomes the last child of the document's first node, or the
    // first node itself when the document is empty. A second top-level node therefore needs after.
    if (parent == nullptr) parent = document->First;
    if (parent == nullptr) {
      document->First = added;
    } else {
      added->Parent = parent;
      if (parent->FirstChild == nullptr) {
        parent->FirstChild = added;
      } else {
        XmlNode_LastOf(parent->FirstChild)->Next = added;
      }
    }
  }
  *node = added;
  return 1;
}

int Xml_AddAttribute(XMLStruct *document, XMLNodeStruct *node, const char *name, const char *value) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(name);
  // A duplicate name returns 0 and keeps the old value. Testing before the allocation means a
  // refusal takes nothing from the pools.
  if (FindAttribute(node, name) != nullptr) return 0;
  XMLNodeStruct *attribute = XmlNode_New(document, kXmlAttribute);
  attribute->Parent = node;
  // The name is stored whole, without splitting off a prefix, so "xmlns:u" must be looked up under
  // that full name.
  attribute->NameLength = static_cast<int>(strlen(name));
  attribute->Name = XmlNode_CopyText(document, name, attribute->NameLength);
  attribute->NameKey = XmlNode_NameKey(attribute->Name);
  // A null or empty value leaves Text null. Xml_GetAttributeValue then still returns 1, with a
  // null text.
  if (value != nullptr && *value != 0) {
    int length = static_cast<int>(strlen(value));
    attribute->Text = XmlNode_CopyText(document, value, length);
    attribute->TextCapacity = length + 1;
  }
  if (node->FirstAttribute == nullptr) {
    node->FirstAttribute = attribute;
  } else {
    XmlNode_LastOf(node->FirstAttribute)->Next = attribute;
  }
  return 1;
}

int Xml_SetType(XMLStruct *document, XMLNodeStruct *node, int kind) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  // The kind steers other code: Xml_RemoveNode searches the attribute list for kXmlAttribute and
  // the child list otherwise, and Match treats the children of a processing instruction specially.
  node->Kind = kind;
  return 1;
}

int Xml_SetValue(XMLStruct *document, XMLNodeStruct *node, const char *text) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(text);
  int length = static_cast<int>(strlen(text));
  // A text that fits is written over the old one; memmove allows the new text to be a part of the
  // old. A longer one gets a fresh copy, and the old bytes stay in the string pool until it is
  // reset.
  if (node->Text != nullptr && length + 1 <= node->TextCapacity) {
    memmove(node->Text, text, static_cast<size_t>(length) + 1);
  } else {
    node->Text = XmlNode_CopyText(document, text, length);
  }
  // Capacity follows the new text, not the original room: after "abc" is written into 10 bytes it
  // is 4, so "abcde", needing 6, is copied anew.
  node->TextCapacity = length + 1;
  node->TextRaw = 0;
  return 1;
}

int Xml_SetValuePointer(XMLStruct *document, XMLNodeStruct *node, char *text) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  // The text is not copied, so the caller must keep it alive as long as the node refers to it.
  node->Text = text;
  // Capacity 0 makes Xml_SetValue allocate a copy next time, so it does not write into the
  // caller's buffer.
  node->TextCapacity = 0;
  node->TextRaw = 0;
  return 1;
}

int Xml_RemoveNode(XMLStruct *document, XMLNodeStruct *node) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  // link points at the pointer that leads to the node, so the first node of a list and a later one
  // are unlinked by the same assignment.
  XMLNodeStruct **link;
  if (node->Kind == kXmlAttribute) {
    CORE_ASSERT(node->Parent != nullptr, "Attribute without an element\n");
    link = &node->Parent->FirstAttribute;
  } else {
    link = node->Parent != nullptr ? &node->Parent->FirstChild : &document->First;
  }
  while (*link != nullptr && *link != node) link = &(*link)->Next;
  CORE_ASSERT(*link == node, "Node is not in its document\n");
  *link = node->Next;
  // The node itself goes last, because the two calls before it still read its child and attribute
  // lists.
  FreeDescendants(document, node);
  FreeAttributes(document, node);
  FreeNode(document, node);
  return 1;
}

// ---- reading --------------------------------------------------------------------------------

int Xml_GetFirstChild(XMLStruct *document, XMLNodeStruct *node, XMLNodeStruct **child) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(child);
  // Without children the output is left untouched, whereas Xml_GetNext stores null when it returns
  // 0.
  if (node->FirstChild == nullptr) return 0;
  *child = node->FirstChild;
  return 1;
}

int Xml_GetNext(XMLStruct *document, XMLNodeStruct *node, XMLNodeStruct **next) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(next);
  *next = node->Next;
  return *next != nullptr;
}

int Xml_GetName(XMLStruct *document, XMLNodeStruct *node, const char **name) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(name);
  *name = node->Name;
  return 1;
}

int Xml_GetValue(XMLStruct *document, XMLNodeStruct *node, const char **text) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(text);
  *text = node->Text;
  return 1;
}

int Xml_GetNode(XMLStruct *document, XMLNodeStruct *node, const char **prefix, const char **name,
                const char **text) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(prefix);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(text);
  *prefix = node->Prefix;
  *name = node->Name;
  *text = node->Text;
  return 1;
}

int Xml_CopyValue(XMLStruct *document, XMLNodeStruct *node, char *buffer, int size) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(buffer);
  // A missing text is copied as an empty one, so the caller cannot tell the two apart here;
  // Xml_GetValue hands out the null.
  String_CopyN(buffer, node->Text != nullptr ? node->Text : "", size);
  return 1;
}

int Xml_GetAttributeValue(XMLStruct *document, XMLNodeStruct *node, const char *name, const char **text) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(text);
  XMLNodeStruct *attribute = FindAttribute(node, name);
  if (attribute == nullptr) return 0;
  *text = attribute->Text;
  return 1;
}

int Xml_CopyAttributeValue(XMLStruct *document, XMLNodeStruct *node, const char *name, char *buffer, int size) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(buffer);
  XMLNodeStruct *attribute = FindAttribute(node, name);
  // The buffer is not touched when the attribute is missing, so a default placed there beforehand
  // survives.
  if (attribute == nullptr) return 0;
  String_CopyN(buffer, attribute->Text != nullptr ? attribute->Text : "", size);
  return 1;
}

int Xml_GetAttributePair(XMLStruct *document, XMLNodeStruct *node, int index, const char **name,
                         const char **text) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(text);
  XMLNodeStruct *attribute = node->FirstAttribute;
  // A negative index skips the loop and is refused by the test below; an index past the end runs
  // out to null.
  for (int i = 0; attribute != nullptr && i < index; i++) attribute = attribute->Next;
  if (index < 0 || attribute == nullptr) return 0;
  *name = attribute->Name;
  *text = attribute->Text;
  return 1;
}

// ---- lookups, merge and writer --------------------------------------------------------------

namespace {

// Walks the components of a dotted path; children 1 starts each next search at the first child.
int FindPathFrom(XMLStruct *document, const char *path, int children, XMLNodeStruct **node) {
  *node = nullptr;
  XMLNodeStruct *start = document->First;
  XMLNodeStruct *matched = nullptr;
  const char *p = path;
  for (;;) {
    char component[kPathComponentSize];
    const char *dot = strchr(p, '.');
    int length = dot != nullptr ? static_cast<int>(dot - p) : static_cast<int>(strlen(p));
    // Only the copy is cut. The next component still starts after the real dot.
    if (length > kPathComponentSize - 1) length = kPathComponentSize - 1;
    memcpy(component, p, static_cast<size_t>(length));
    component[length] = 0;
    // Reached with null when the document is empty or, in children mode, when the last match has
    // no children but components remain.
    if (start == nullptr) return 0;
    // Bound 1 also looks one level below the list. With children 0 the search restarts at the
    // match itself, so for "a.b" the children of a are reached through this extra level, while a
    // later sibling of a named b is shallower and wins.
    matched = Match(start, component, 1, 0);
    if (matched == nullptr) return 0;
    start = children ? matched->FirstChild : matched;
    if (dot == nullptr) break;
    p = dot + 1;
  }
  if (children) {
    if (matched->FirstChild == nullptr) return 0;
    *node = matched->FirstChild;
  } else {
    *node = matched;
  }
  return 1;
}

}  // namespace

int Xml_FindPath(XMLStruct *document, const char *path, XMLNodeStruct **node) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(node);
  return FindPathFrom(document, path, 0, node);
}

int Xml_FindPathChildren(XMLStruct *document, const char *path, XMLNodeStruct **node) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(node);
  return FindPathFrom(document, path, 1, node);
}

int Xml_FindSibling(XMLStruct *document, const char *name, int bound, int skipStart, XMLNodeStruct *start,
                    XMLNodeStruct **node) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(node);
  // A null start means the top of the document. Passing the last hit back with skipStart 1 and
  // bound 0 steps on to the next match at that level.
  if (start == nullptr) start = document->First;
  *node = start != nullptr ? Match(start, name, bound, skipStart) : nullptr;
  return *node != nullptr;
}

int Xml_FindChild(XMLStruct *document, XMLNodeStruct *node, const char *name, int bound, XMLNodeStruct **child) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(child);
  *child = node->FirstChild != nullptr ? Match(node->FirstChild, name, bound, 0) : nullptr;
  return *child != nullptr;
}

// Consumes newList: its nodes are either moved into the tree or freed, so the caller's pointers
// into it must not be relied on. They must come from this document's node pool. Merging root(item
// 1(x), item 2) into root(item 1) gives root(item 1(x), item 2).
int Xml_Merge(XMLStruct *document, XMLNodeStruct *existing, XMLNodeStruct *newList) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(existing);
  // At each level the new nodes are merged into the children of target (the existing list at
  // the top); source is the new node whose children are being merged, freed when they are done.
  XMLNodeStruct *target = existing->Parent;
  XMLNodeStruct *source = nullptr;
  XMLNodeStruct *node = newList;
  int levels = 0;
  for (;;) {
    while (node != nullptr) {
      // Saved first, since the node may be relinked or freed below.
      XMLNodeStruct *next = node->Next;
      XMLNodeStruct *head = levels == 0 ? existing : target->FirstChild;
      XMLNodeStruct *match = head;
      while (match != nullptr && !MergeMatches(match, node)) match = match->Next;
      // An unmatched node moves over with its whole subtree. It joins the list being searched, so
      // a later equal node of newList merges into it. head is not null here: below the top, only a
      // target that has children is entered.
      if (match == nullptr) {
        XmlNode_LastOf(head)->Next = node;
        node->Next = nullptr;
        node->Parent = levels == 0 ? existing->Parent : target;
      } else if (match->FirstChild == nullptr) {
        match->FirstChild = node->FirstChild;
        for (XMLNodeStruct *child = node->FirstChild; child != nullptr; child = child->Next) child->Parent = match;
        node->FirstChild = nullptr;
        FreeAttributes(document, node);
        FreeNode(document, node);
      } else if (node->FirstChild != nullptr) {
        source = node;
        target = match;
        levels++;
        node = node->FirstChild;
        continue;
      } else {
        FreeAttributes(document, node);
        FreeNode(document, node);
      }
      node = next;
    }
    if (levels == 0) break;
    XMLNodeStruct *done = source;
    // Next and Parent are read before the node is freed. target climbs in step with source, back
    // to the node whose children were being merged before the descent.
    node = done->Next;
    source = done->Parent;
    target = target->Parent;
    levels--;
    // The children have all been moved or freed by now, so only the attributes and the node itself
    // remain to be released.
    done->FirstChild = nullptr;
    FreeAttributes(document, done);
    FreeNode(document, done);
  }
  return 1;
}
