// XML documents for skins, resume files, UPnP descriptions and SOAP messages. The reader is
// forgiving, not validating: it cuts one copy of the text into nodes by writing terminators
// into it, so node texts point into that copy and stay raw until a reader decodes them. Every
// walk over the tree (writer, lookups, merge, removal) runs in a loop over the parent links,
// and the parser keeps at most kXmlMaxDepth open levels, so hostile nesting cannot exhaust
// the stack.
#include "runtime/xml.h"

#include <cstring>

#include "platform/replace.h"
#include "runtime/core.h"
#include "runtime/file.h"
#include "runtime/pool.h"

static const char kXmlTag[] = "xml.c";

namespace {

constexpr int kNodeChunkMembers = 100;
constexpr int kStringChunkBytes = 20480;
constexpr int kParseCopySlack = 10;   // bytes behind the parsed copy, always zero
constexpr int kPathComponentSize = 320;
constexpr int kWriteMargin = 10;      // the writer stops this far before the end of the buffer
constexpr int kEstimateBase = 20;
constexpr int kIndentCap = 70;        // width taken for a requested indent above kXmlMaxIndent
constexpr int64_t kMaxTextBytes = 1 << 30;
constexpr uint32_t kLoadMode = kFileRead | kFileText;
constexpr uint32_t kSaveMode = kFileWrite | kFileText;
constexpr char kTempSuffix[] = ".tmp";

// A blank of the XML reader: any byte from 1 to 32.
inline bool IsBlank(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

bool EqualNoCase(const char *a, const char *b) { return String_EqualNoCase(a, b) == 1; }

bool EqualTextNoCase(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return EqualNoCase(a, b);
}

bool StartsWithNoCase(const char *text, const char *prefix) { return String_StartsWithNoCase(text, prefix) == 1; }

uint32_t NameKey(const char *name) {
  uint32_t key = 0;
  String_Crc32(name, 0, &key);
  return key;
}

// ---- nodes and strings ----------------------------------------------------------------------

char *CopyText(XMLStruct *document, const char *text, int length) {
  char *copy = static_cast<char *>(Pool_Alloc(document->StringPool, length + 1, CORE_SITE));
  memcpy(copy, text, static_cast<size_t>(length));
  copy[length] = 0;
  return copy;
}

XMLNodeStruct *NewNode(XMLStruct *document, int kind) {
  auto *node = static_cast<XMLNodeStruct *>(Pool_Alloc(document->NodePool, sizeof(XMLNodeStruct), CORE_SITE));
  memset(node, 0, sizeof(*node));  // recycled members keep their old bytes
  node->Kind = kind;
  document->NodeCount++;
  return node;
}

void FreeNode(XMLStruct *document, XMLNodeStruct *node) {
  Pool_Free(document->NodePool, &node, sizeof(XMLNodeStruct), CORE_SITE);
  document->NodeCount--;
}

void FreeAttributes(XMLStruct *document, XMLNodeStruct *node) {
  XMLNodeStruct *attribute = node->FirstAttribute;
  while (attribute != nullptr) {
    XMLNodeStruct *next = attribute->Next;
    FreeNode(document, attribute);
    attribute = next;
  }
  node->FirstAttribute = nullptr;
}

// Frees everything below root (children, their attributes, and so on), not root itself.
void FreeDescendants(XMLStruct *document, XMLNodeStruct *root) {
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

// Name with an optional "prefix:" in front; the name key is taken from the part after it.
void SetName(XMLStruct *document, XMLNodeStruct *node, const char *name, int length) {
  const char *colon = static_cast<const char *>(memchr(name, ':', static_cast<size_t>(length)));
  if (colon != nullptr) {
    node->Prefix = CopyText(document, name, static_cast<int>(colon - name));
    length -= static_cast<int>(colon - name) + 1;
    name = colon + 1;
  }
  node->Name = CopyText(document, name, length);
  node->NameLength = length;
  node->NameKey = NameKey(node->Name);
}

bool NameMatches(const XMLNodeStruct *node, uint32_t key, int length, const char *name) {
  return node->NameKey == key && node->NameLength == length && EqualNoCase(node->Name, name);
}

XMLNodeStruct *FindAttribute(XMLNodeStruct *node, const char *name) {
  uint32_t key = NameKey(name);
  int length = static_cast<int>(strlen(name));
  for (XMLNodeStruct *attribute = node->FirstAttribute; attribute != nullptr; attribute = attribute->Next) {
    if (NameMatches(attribute, key, length, name)) return attribute;
  }
  return nullptr;
}

XMLNodeStruct *LastOf(XMLNodeStruct *node) {
  while (node->Next != nullptr) node = node->Next;
  return node;
}

void TrimText(XMLNodeStruct *node) {
  char *text = node->Text;
  if (text == nullptr) return;
  while (IsBlank(*text)) text++;
  char *end = text + strlen(text);
  while (end > text && IsBlank(end[-1])) end--;
  *end = 0;
  node->Text = text;
}

// ---- the reader -----------------------------------------------------------------------------

// Moves the cursor past the next tag, cutting it out of the text. 0 when what was found is no
// tag (comment, CDATA, line-break tag, broken or unterminated tag, end of text).
int NextTag(char **cursor, char **tag, char **after) {
  char *open = strchr(*cursor, '<');
  if (open == nullptr) {
    *cursor += strlen(*cursor);
    return 0;
  }
  char *p = open + 1;
  while (IsBlank(*p)) p++;
  if (*p == 0) {
    *cursor = p;
    return 0;
  }
  if (p[0] == '!' && StartsWithNoCase(p, "![CDATA[")) {
    char *end = strstr(p + 8, "]]>");
    *cursor = end != nullptr ? end + 3 : p + strlen(p);
    return 0;
  }
  if (p[0] == '!' && p[1] == '-' && p[2] == '-') {
    char *end = strstr(p + 3, "-->");
    *cursor = end != nullptr ? end + 3 : p + strlen(p);
    return 0;
  }
  if (StartsWithNoCase(p, "BR>")) {
    *cursor = p + 3;
    return 0;
  }
  char *q = p;
  while (*q != 0 && *q != '>' && *q != '<') q++;
  if (*q != '>') {
    *cursor = q;  // a '<' breaks the tag off; the end of the text ends it
    return 0;
  }
  *q = 0;
  for (char *end = q; end > p && IsBlank(end[-1]);) *--end = 0;
  char *next = q + 1;
  while (IsBlank(*next)) *next++ = 0;
  *open = 0;
  *tag = p;
  *after = next;
  *cursor = next;
  return 1;
}

struct TagParts {
  bool Closing;
  bool Empty;
  int Kind;
  char *Name;  // with its prefix, if any
  int NameLength;
  char *Local;  // the name after the prefix
  char *Attributes;
};

void SplitTag(char *tag, TagParts *parts) {
  parts->Closing = false;
  parts->Empty = false;
  parts->Kind = kXmlElement;
  if (*tag == '/') {
    parts->Closing = true;
    tag++;
  }
  if (*tag == '?' || *tag == '!') {
    parts->Kind = (*tag == '?') ? kXmlProcessingInstruction : kXmlDeclaration;
    tag++;
    while (IsBlank(*tag)) tag++;
  }
  char *name = tag;
  char *p = name;
  while (*p != 0 && !IsBlank(*p)) p++;
  char *nameEnd = p;
  if (*p != 0) {
    *p++ = 0;
    while (IsBlank(*p)) p++;
  }
  char *attributes = p;
  char *end = attributes + strlen(attributes);
  while (end > attributes && (IsBlank(end[-1]) || end[-1] == '/')) {
    if (end[-1] == '/') parts->Empty = true;
    *--end = 0;
  }
  if (*attributes == 0 && nameEnd > name && nameEnd[-1] == '/') {
    *--nameEnd = 0;
    parts->Empty = true;
  }
  if (parts->Kind == kXmlProcessingInstruction) {
    char *trimEnd = (*attributes != 0) ? end : nameEnd;
    char *trimStart = (*attributes != 0) ? attributes : name;
    while (trimEnd > trimStart && (trimEnd[-1] == '?' || IsBlank(trimEnd[-1]))) *--trimEnd = 0;
    if (*attributes == 0) nameEnd = trimEnd;
  }
  parts->Name = name;
  parts->NameLength = static_cast<int>(nameEnd - name);
  char *colon = static_cast<char *>(memchr(name, ':', static_cast<size_t>(parts->NameLength)));
  parts->Local = colon != nullptr ? colon + 1 : name;
  parts->Attributes = attributes;
}

void ParseAttributes(XMLStruct *document, XMLNodeStruct *node, char *text) {
  XMLNodeStruct *last = nullptr;
  char *p = text;
  for (;;) {
    while (IsBlank(*p)) p++;
    if (*p == 0) break;
    char *name = p;
    while (*p != 0 && !IsBlank(*p) && *p != '=') p++;
    char *nameEnd = p;
    char *q = p;
    while (IsBlank(*q)) q++;
    char *value = nullptr;
    char *valueEnd = nullptr;
    if (*q == '=') {
      q++;
      while (IsBlank(*q)) q++;
      value = q;
      bool quoted = false;
      while (*q != 0 && (quoted || !IsBlank(*q))) {
        if (*q == '"') quoted = !quoted;
        q++;
      }
      valueEnd = q;
      p = q;
      if (valueEnd > value && *value == '"') value++;
      if (valueEnd > value && valueEnd[-1] == '"') valueEnd--;
    }
    XMLNodeStruct *attribute = NewNode(document, kXmlAttribute);
    attribute->Parent = node;
    attribute->Name = CopyText(document, name, static_cast<int>(nameEnd - name));
    attribute->NameLength = static_cast<int>(nameEnd - name);
    attribute->NameKey = NameKey(attribute->Name);
    if (value != nullptr && valueEnd > value) {
      attribute->Text = CopyText(document, value, static_cast<int>(valueEnd - value));
      attribute->TextRaw = 1;
    }
    if (last == nullptr) {
      node->FirstAttribute = attribute;
    } else {
      last->Next = attribute;
    }
    last = attribute;
  }
}

// Drops the content of an element that would open a level beyond the bound, up to its own
// closing tag (elements of the same name inside it are counted, so they close first).
void SkipContent(char **cursor, XMLNodeStruct *node) {
  int open = 0;
  while (**cursor != 0) {
    char *tag;
    char *after;
    if (!NextTag(cursor, &tag, &after)) continue;
    TagParts parts;
    SplitTag(tag, &parts);
    char saved = parts.Name[parts.NameLength];
    parts.Name[parts.NameLength] = 0;
    bool same = EqualNoCase(parts.Local, node->Name);
    parts.Name[parts.NameLength] = saved;
    if (!same) continue;
    if (parts.Closing) {
      if (open == 0) {
        TrimText(node);
        return;
      }
      open--;
    } else if (!parts.Empty) {
      open++;
    }
  }
}

// Parses text (cut in place) and returns the first node of the new top-level list.
XMLNodeStruct *ParseText(XMLStruct *document, char *text) {
  XMLNodeStruct *first = nullptr;
  XMLNodeStruct *level = nullptr;  // the element whose children are being read
  XMLNodeStruct *last = nullptr;   // the last node linked at this level
  int depth = 0;
  char *cursor = text;
  while (*cursor != 0) {
    char *tag;
    char *after;
    if (!NextTag(&cursor, &tag, &after)) continue;
    TagParts parts;
    SplitTag(tag, &parts);
    parts.Name[parts.NameLength] = 0;
    if (parts.Closing && level != nullptr && EqualNoCase(parts.Local, level->Name)) {
      TrimText(level);
      last = level;
      level = level->Parent;
      depth--;
      continue;
    }
    XMLNodeStruct *node = NewNode(document, parts.Kind);
    SetName(document, node, parts.Name, parts.NameLength);
    node->Text = after;
    node->TextRaw = 1;
    node->Parent = level;
    if (last != nullptr) {
      last->Next = node;
    } else if (level != nullptr) {
      level->FirstChild = node;
    } else {
      first = node;
    }
    last = node;
    ParseAttributes(document, node, parts.Attributes);
    if (parts.Empty) continue;
    if (depth >= kXmlMaxDepth) {
      SkipContent(&cursor, node);
      continue;
    }
    level = node;
    last = nullptr;
    depth++;
  }
  return first;
}

void Attach(XMLStruct *document, XMLNodeStruct *list) {
  if (list == nullptr) return;
  if (document->First == nullptr) {
    document->First = list;
  } else if (document->MergeOnLoad) {
    Xml_Merge(document, document->First, list);
  } else {
    LastOf(document->First)->Next = list;
  }
}

// The next node of a depth-first walk from node, not entering node's own children; moves up
// through the parents. Null when the walk is back at the top (levels counts down to 0).
XMLNodeStruct *NextUp(XMLNodeStruct *node, int *levels) {
  while (node->Next == nullptr) {
    if (*levels == 0) return nullptr;
    node = node->Parent;
    (*levels)--;
  }
  return node->Next;
}

// Texts read from a file may be overwritten in place by values that fit. Only the nodes of the
// new list get a capacity: a text set with Xml_SetValuePointer elsewhere in the tree must never
// be written into.
void SetCapacities(XMLNodeStruct *list) {
  XMLNodeStruct *node = list;
  int levels = 0;
  while (node != nullptr) {
    node->TextCapacity = node->Text != nullptr ? static_cast<int>(strlen(node->Text)) : 0;
    if (node->FirstChild != nullptr) {
      node = node->FirstChild;
      levels++;
    } else {
      node = NextUp(node, &levels);
    }
  }
}

// ---- the writer -----------------------------------------------------------------------------

struct Writer {
  char *Buffer;
  int Size;
  int Used;
  bool Overflow;
};

void Put(Writer *writer, const char *text, int length) {
  if (writer->Overflow) return;
  if (writer->Used + length > writer->Size - 1) {
    writer->Overflow = true;
    return;
  }
  memcpy(writer->Buffer + writer->Used, text, static_cast<size_t>(length));
  writer->Used += length;
}

void PutText(Writer *writer, const char *text) { Put(writer, text, static_cast<int>(strlen(text))); }

const char *EscapeOf(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return nullptr;
  }
}

int64_t EscapedLength(const char *text) {
  if (text == nullptr) return 0;
  int64_t length = 0;
  for (const char *p = text; *p != 0; p++) {
    const char *escape = EscapeOf(*p);
    length += escape != nullptr ? static_cast<int64_t>(strlen(escape)) : 1;
  }
  return length;
}

void PutEscaped(Writer *writer, const char *text) {
  const char *run = text;
  const char *p = text;
  for (; *p != 0; p++) {
    const char *escape = EscapeOf(*p);
    if (escape == nullptr) continue;
    Put(writer, run, static_cast<int>(p - run));
    PutText(writer, escape);
    run = p + 1;
  }
  Put(writer, run, static_cast<int>(p - run));
}

// Text read from markup is still escaped: it is written back as it stands, never escaped twice.
int64_t WrittenLength(const XMLNodeStruct *node) {
  if (node->Text == nullptr) return 0;
  return node->TextRaw ? static_cast<int64_t>(strlen(node->Text)) : EscapedLength(node->Text);
}

void PutValue(Writer *writer, const XMLNodeStruct *node) {
  if (node->TextRaw) {
    PutText(writer, node->Text);
  } else {
    PutEscaped(writer, node->Text);
  }
}

void PutIndent(XMLStruct *document, Writer *writer, int depth) {
  if (document->IndentWidth == 0) return;
  for (int i = 0; i < depth; i++) Put(writer, document->IndentText, document->IndentWidth);
}

void PutName(Writer *writer, const XMLNodeStruct *node) {
  if (node->Prefix != nullptr) {
    PutText(writer, node->Prefix);
    Put(writer, ":", 1);
  }
  Put(writer, node->Name, node->NameLength);
}

bool WithinBoundary(Writer *writer, int which) {
  if (!writer->Overflow && writer->Used <= writer->Size - kWriteMargin) return true;
  if (which == 1) {
    Core_Print("Buffer boundary hit 1 (%d vs %d)\n", writer->Used, writer->Size - kWriteMargin);
  } else {
    Core_Print("Buffer boundary hit 2 (%d vs %d)\n", writer->Used, writer->Size - kWriteMargin);
  }
  return false;
}

bool PutAttributes(Writer *writer, const XMLNodeStruct *node) {
  for (const XMLNodeStruct *attribute = node->FirstAttribute; attribute != nullptr; attribute = attribute->Next) {
    if (!WithinBoundary(writer, 1)) return false;
    Put(writer, " ", 1);
    Put(writer, attribute->Name, attribute->NameLength);
    if (attribute->Text != nullptr) {
      Put(writer, "=\"", 2);
      PutValue(writer, attribute);
      Put(writer, "\"", 1);
    }
    if (!WithinBoundary(writer, 2)) return false;
  }
  return true;
}

bool IsEmptyText(const char *text) { return text == nullptr || *text == 0; }

// The depth of a node's children in the writer and the size estimate.
int ChildDepth(const XMLNodeStruct *node, int depth) {
  return (node->Kind == kXmlProcessingInstruction || node->Kind == kXmlDeclaration) ? depth : depth + 1;
}

void PutClosingTag(Writer *writer, const XMLNodeStruct *node) {
  Put(writer, "</", 2);
  PutName(writer, node);
  Put(writer, ">\n", 2);
}

// What follows the children of an element: the indent for an element without text, then its
// closing tag. Processing instructions and declarations have no end.
void PutEnd(XMLStruct *document, Writer *writer, const XMLNodeStruct *node, int depth) {
  if (node->Kind == kXmlProcessingInstruction || node->Kind == kXmlDeclaration) return;
  if (IsEmptyText(node->Text) && depth > 0) PutIndent(document, writer, depth);
  PutClosingTag(writer, node);
}

bool WriteTree(XMLStruct *document, Writer *writer) {
  XMLNodeStruct *node = document->First;
  int depth = 0;
  int levels = 0;
  while (node != nullptr) {
    if (!WithinBoundary(writer, 1)) return false;
    PutIndent(document, writer, depth);
    bool opened = false;
    if (node->Kind == kXmlProcessingInstruction || node->Kind == kXmlDeclaration) {
      bool instruction = node->Kind == kXmlProcessingInstruction;
      Put(writer, instruction ? "<?" : "<!", 2);
      PutName(writer, node);
      if (!PutAttributes(writer, node)) return false;
      PutText(writer, instruction ? "?>\n" : ">\n");
      opened = node->FirstChild != nullptr;
    } else {
      Put(writer, "<", 1);
      PutName(writer, node);
      if (!PutAttributes(writer, node)) return false;
      if (IsEmptyText(node->Text) && node->FirstChild == nullptr) {
        if (document->SelfClosing) {
          Put(writer, " />\n", 4);
        } else {
          Put(writer, ">", 1);
          PutClosingTag(writer, node);
        }
      } else {
        Put(writer, ">", 1);
        if (IsEmptyText(node->Text)) {
          Put(writer, "\n", 1);
        } else {
          PutValue(writer, node);
        }
        opened = node->FirstChild != nullptr;
        if (!opened) PutEnd(document, writer, node, depth);
      }
    }
    if (opened) {
      depth = ChildDepth(node, depth);
      node = node->FirstChild;
      levels++;
      continue;
    }
    if (!WithinBoundary(writer, 2)) return false;
    // Close every parent whose last child this was.
    while (node->Next == nullptr && levels > 0) {
      node = node->Parent;
      levels--;
      depth = (node->Kind == kXmlProcessingInstruction || node->Kind == kXmlDeclaration) ? depth : depth - 1;
      PutEnd(document, writer, node, depth);
      if (!WithinBoundary(writer, 2)) return false;
    }
    node = node->Next;
  }
  return true;
}

// ---- lookups --------------------------------------------------------------------------------

// The shallowest node of the name within the bound, first in document order among equals.
XMLNodeStruct *Match(XMLNodeStruct *start, const char *name, int bound, int skipStart) {
  uint32_t key = NameKey(name);
  int length = static_cast<int>(strlen(name));
  XMLNodeStruct *found = nullptr;
  int foundDepth = 0;
  XMLNodeStruct *node = start;
  XMLNodeStruct *listParent = nullptr;
  int depth = 0;
  int levels = 0;
  for (;;) {
    // Walk one sibling list; recording a match ends it.
    while (node != nullptr) {
      if (!(skipStart == 1 && node == start) && NameMatches(node, key, length, name) &&
          (found == nullptr || depth < foundDepth)) {
        found = node;
        foundDepth = depth;
        break;
      }
      int reach = found != nullptr ? foundDepth : bound;
      bool instruction = node->Kind == kXmlProcessingInstruction;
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
    node = listParent;
    depth = node->Kind == kXmlProcessingInstruction ? depth : depth - 1;
    listParent = node->Parent;
    levels--;
    node = node->Next;
  }
  return found;
}

bool AttributesOf(const XMLNodeStruct *a, const XMLNodeStruct *b) {
  // Every attribute of a has one of the same name in b with an equal value.
  for (const XMLNodeStruct *x = a->FirstAttribute; x != nullptr; x = x->Next) {
    const XMLNodeStruct *y = b->FirstAttribute;
    while (y != nullptr && !NameMatches(y, x->NameKey, x->NameLength, x->Name)) y = y->Next;
    if (y == nullptr || !EqualTextNoCase(x->Text, y->Text)) return false;
  }
  return true;
}

bool MergeMatches(const XMLNodeStruct *existing, const XMLNodeStruct *added) {
  return NameMatches(existing, added->NameKey, added->NameLength, added->Name) &&
         EqualTextNoCase(existing->Prefix, added->Prefix) && AttributesOf(added, existing) &&
         AttributesOf(existing, added);
}

}  // namespace

// ---- document -------------------------------------------------------------------------------

int Xml_Create(XMLStruct **document) {
  CORE_CHECK_POINTER(document);
  XMLStruct *created = MEMORY_NEW(XMLStruct);
  created->ClassCheck = kXmlTag;
  created->SelfClosing = 1;
  File_Create(&created->File);
  created->IndentWidth = 4;
  memset(created->IndentText, ' ', 4);
  Pool_Create(&created->NodePool, CORE_SITE);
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
  document->First = nullptr;
  document->NodeCount = 0;
  document->FileName[0] = 0;
  return 1;
}

int Xml_SetAppend(XMLStruct *document, int on) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  document->AppendOnLoad = on == 1;
  return 1;
}

int Xml_SetMerge(XMLStruct *document, int on) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  document->MergeOnLoad = on == 1;
  return 1;
}

int Xml_ParseString(XMLStruct *document, const char *text) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(text);
  if (!document->AppendOnLoad) Xml_Clear(document);
  size_t length = strlen(text);
  if (static_cast<int64_t>(length) > kMaxTextBytes) {
    Core_Print("XML text too large to parse (%I64d bytes)\n", static_cast<int64_t>(length));
    return 0;
  }
  int size = static_cast<int>(length) + kParseCopySlack;
  char *copy = static_cast<char *>(Pool_Alloc(document->StringPool, size, CORE_SITE));
  memcpy(copy, text, length);
  memset(copy + length, 0, kParseCopySlack);
  Attach(document, ParseText(document, copy));
  return 1;
}

int Xml_LoadFile(XMLStruct *document, const char *path) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(path);
  double start = Time_GetPreciseSeconds();
  if (!document->AppendOnLoad) Xml_Clear(document);
  FileStruct *file = document->File;
  // A folder opens for reading on Linux but has no text to give.
  if (!File_Open(file, path, kLoadMode) || file->Info.IsFolder) {
    File_Close(file);
    Core_Print("Unable to open datafile [%s]\n", path);
    return 0;
  }
  String_CopyN(document->FileName, path, sizeof(document->FileName));
  int64_t size = 0;
  File_GetSize(file, &size);
  if (size > kMaxTextBytes) {
    Core_Print("XML file too large to parse [%s] (%I64d bytes)\n", path, size);
    File_Close(file);
    return 0;
  }
  char *text = static_cast<char *>(Pool_Alloc(document->StringPool, static_cast<int>(size) + 1, CORE_SITE));
  int total = 0;
  int read = 0;
  while (total < size && File_Read(file, text + total, static_cast<int>(size) - total, &read)) total += read;
  text[total] = 0;
  File_Close(file);
  XMLNodeStruct *list = ParseText(document, text);
  SetCapacities(list);
  Attach(document, list);
  Core_Print("XML-overall [%.4f secs]\n", Time_GetPreciseSeconds() - start);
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
  CORE_ASSERT(length >= 0 && length < kMaxTextBytes, "String length is invalid\n");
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
  XMLNodeStruct *added = NewNode(document, kXmlElement);
  SetName(document, added, name, static_cast<int>(strlen(name)));
  if (after != nullptr) {
    added->Parent = after->Parent;
    added->Next = after->Next;
    after->Next = added;
  } else {
    if (parent == nullptr) parent = document->First;
    if (parent == nullptr) {
      document->First = added;
    } else {
      added->Parent = parent;
      if (parent->FirstChild == nullptr) {
        parent->FirstChild = added;
      } else {
        LastOf(parent->FirstChild)->Next = added;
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
  if (FindAttribute(node, name) != nullptr) return 0;
  XMLNodeStruct *attribute = NewNode(document, kXmlAttribute);
  attribute->Parent = node;
  attribute->NameLength = static_cast<int>(strlen(name));
  attribute->Name = CopyText(document, name, attribute->NameLength);
  attribute->NameKey = NameKey(attribute->Name);
  if (value != nullptr && *value != 0) {
    int length = static_cast<int>(strlen(value));
    attribute->Text = CopyText(document, value, length);
    attribute->TextCapacity = length + 1;
  }
  if (node->FirstAttribute == nullptr) {
    node->FirstAttribute = attribute;
  } else {
    LastOf(node->FirstAttribute)->Next = attribute;
  }
  return 1;
}

int Xml_SetType(XMLStruct *document, XMLNodeStruct *node, int kind) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  node->Kind = kind;
  return 1;
}

int Xml_SetValue(XMLStruct *document, XMLNodeStruct *node, const char *text) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(text);
  int length = static_cast<int>(strlen(text));
  if (node->Text != nullptr && length + 1 <= node->TextCapacity) {
    memmove(node->Text, text, static_cast<size_t>(length) + 1);
  } else {
    node->Text = CopyText(document, text, length);
  }
  node->TextCapacity = length + 1;
  node->TextRaw = 0;
  return 1;
}

int Xml_SetValuePointer(XMLStruct *document, XMLNodeStruct *node, char *text) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
  node->Text = text;
  node->TextCapacity = 0;
  node->TextRaw = 0;
  return 1;
}

int Xml_RemoveNode(XMLStruct *document, XMLNodeStruct *node) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(node);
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
  for (int i = 0; attribute != nullptr && i < index; i++) attribute = attribute->Next;
  if (index < 0 || attribute == nullptr) return 0;
  *name = attribute->Name;
  *text = attribute->Text;
  return 1;
}

int Xml_DecodeEntities(const char *text, char *buffer, int size) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(buffer);
  if (size <= 0) return 0;
  int count = 0;
  const int limit = size - 1;
  if (count >= limit) {
    buffer[0] = 0;
    return 0;
  }
  struct Named {
    const char *Upper;
    char Byte;
  };
  static constexpr Named kNamed[] = {{"GT;", '>'},    {"LT;", '<'},  {"AMP;", '&'},
                                     {"QUOT;", '"'},  {"NBSP;", ' '}, {"COPY;", static_cast<char>(169)},
                                     {"APOS;", '\''}};
  const char *p = text;
  // Puts one byte; false once the output has reached size - 1 bytes.
  auto put = [&](char c) {
    buffer[count++] = c;
    if (count < limit) return true;
    buffer[count] = 0;
    return false;
  };
  auto unknown = [](const char *at) {
    // Only the bytes before the terminator are shown, a blank for each missing one.
    int b1 = at[1];
    int b2 = b1 != 0 ? at[2] : 0;
    int b3 = b2 != 0 ? at[3] : 0;
    Core_Print("Unknown escape character (%c)[%c%c%c]\n", static_cast<int>(at[0]), b1 != 0 ? b1 : ' ',
               b2 != 0 ? b2 : ' ', b3 != 0 ? b3 : ' ');
  };
  while (*p != 0) {
    char c = *p;
    if (c == '\r' || c == '\n') {
      p++;
      continue;
    }
    if (c == '&') {
      bool done = false;
      for (const Named &entity : kNamed) {
        if (StartsWithNoCase(p + 1, entity.Upper)) {
          if (!put(entity.Byte)) return 0;
          p += 1 + strlen(entity.Upper);
          done = true;
          break;
        }
      }
      if (done) continue;
      if (p[1] == '#') {
        int digits = 0;
        int value = 0;
        while (digits < 3 && p[2 + digits] >= '0' && p[2 + digits] <= '9') {
          value = value * 10 + (p[2 + digits] - '0');
          digits++;
        }
        if (digits > 0 && p[2 + digits] == ';') {
          if (!put(static_cast<char>(value % 256))) return 0;
          p += 3 + digits;
          continue;
        }
      }
      unknown(p);
      if (!put(c)) return 0;
      p++;
      continue;
    }
    if (c == '<') {
      if (StartsWithNoCase(p + 1, "BR>")) {
        if (!put('\n')) return 0;
        p += 4;
        continue;
      }
      if (StartsWithNoCase(p + 1, "![CDATA[")) {
        p += 9;
        const char *end = strstr(p, "]]>");
        const char *stop = end != nullptr ? end : p + strlen(p);
        while (p < stop) {
          if (!put(*p++)) return 0;
        }
        if (end != nullptr) p += 3;
        continue;
      }
      unknown(p);
      if (!put(c)) return 0;
      p++;
      continue;
    }
    if (!put(c)) return 0;
    p++;
  }
  buffer[count] = 0;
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
    if (length > kPathComponentSize - 1) length = kPathComponentSize - 1;
    memcpy(component, p, static_cast<size_t>(length));
    component[length] = 0;
    if (start == nullptr) return 0;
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
      XMLNodeStruct *next = node->Next;
      XMLNodeStruct *head = levels == 0 ? existing : target->FirstChild;
      XMLNodeStruct *match = head;
      while (match != nullptr && !MergeMatches(match, node)) match = match->Next;
      if (match == nullptr) {
        LastOf(head)->Next = node;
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
    node = done->Next;
    source = done->Parent;
    target = target->Parent;
    levels--;
    done->FirstChild = nullptr;
    FreeAttributes(document, done);
    FreeNode(document, done);
  }
  return 1;
}

int Xml_SetSelfClosing(XMLStruct *document, int on) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  document->SelfClosing = on == 1;
  return 1;
}

int Xml_SetIndent(XMLStruct *document, int width) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  if (width > kXmlMaxIndent) width = kIndentCap;
  if (width < 0) width = 0;
  if (width == document->IndentWidth) return 1;
  document->IndentWidth = width;
  memset(document->IndentText, ' ', static_cast<size_t>(width));
  document->IndentText[width] = 0;
  return 1;
}

int Xml_EstimateSize(XMLStruct *document, int64_t *size) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(size);
  int64_t total = kEstimateBase;
  XMLNodeStruct *node = document->First;
  int depth = 0;
  int levels = 0;
  while (node != nullptr) {
    int64_t prefix = node->Prefix != nullptr ? static_cast<int64_t>(strlen(node->Prefix)) + 1 : 0;
    total += 2 * (static_cast<int64_t>(document->IndentWidth) * depth + 6 + prefix + node->NameLength);
    total += WrittenLength(node);
    // Each attribute is written as ' name="value"' (or ' name' without a value).
    for (XMLNodeStruct *attribute = node->FirstAttribute; attribute != nullptr; attribute = attribute->Next) {
      total += attribute->NameLength + WrittenLength(attribute) + (attribute->Text != nullptr ? 4 : 1);
    }
    if (node->FirstChild != nullptr) {
      depth = ChildDepth(node, depth);
      node = node->FirstChild;
      levels++;
      continue;
    }
    while (node->Next == nullptr && levels > 0) {
      node = node->Parent;
      levels--;
      depth = (node->Kind == kXmlProcessingInstruction || node->Kind == kXmlDeclaration) ? depth : depth - 1;
    }
    node = node->Next;
  }
  *size = total;
  return 1;
}

int Xml_WriteToBuffer(XMLStruct *document, char *buffer, int size, int *length) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(buffer);
  CORE_CHECK_POINTER(length);
  *length = 0;
  if (document->First == nullptr) {
    if (size > 0) buffer[0] = 0;
    return 1;
  }
  Writer writer = {buffer, size, 0, false};
  if (size <= 0 || !WriteTree(document, &writer)) return 0;
  buffer[writer.Used] = 0;
  *length = writer.Used;
  return 1;
}

int Xml_SaveFile(XMLStruct *document, const char *path) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(path);
  int64_t estimate = 0;
  Xml_EstimateSize(document, &estimate);
  if (estimate > kMaxTextBytes) {
    Core_Print("XML document too large to save [%s] (%I64d bytes)\n", path, estimate);
    return 0;
  }
  char temporary[kFilePathSize];
  if (String_Length(path) + static_cast<int>(sizeof(kTempSuffix)) > kFilePathSize) {
    Core_Print("Path too long to save [%s]\n", path);
    return 0;
  }
  String_Format(temporary, sizeof(temporary), "%s%s", path, kTempSuffix);
  // The text goes to a temporary file that replaces the target only once it is whole, so a
  // failed save leaves the old file as it was.
  FileStruct *file = document->File;
  if (!File_Open(file, temporary, kSaveMode)) return 0;
  String_CopyN(document->FileName, path, sizeof(document->FileName));
  int size = static_cast<int>(estimate);
  char *buffer = static_cast<char *>(Memory_Alloc(size, 1, CORE_SITE));
  int length = 0;
  int result = Xml_WriteToBuffer(document, buffer, size, &length);
  int written = 0;
  if (result) result = length == 0 || File_Write(file, buffer, length, &written);
  Memory_Free(buffer, size, 1, CORE_SITE);
  result = File_Flush(file) && result;
  result = File_Truncate(file) && result;
  result = File_Close(file) && result;
  int error = 0;
  if (result && !Platform_ReplaceFile(temporary, path, &error)) {
    Core_Print("Unable to replace [%s] with [%s] (%d)\n", path, temporary, error);
    result = 0;
  }
  if (!result) File_Erase(file, temporary);
  return result;
}

int Xml_List(XMLStruct *document) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  Core_Print("\nListing of [%s] ----\n", document->FileName);
  XMLNodeStruct *node = document->First;
  int depth = 0;
  int levels = 0;
  while (node != nullptr) {
    Core_Print("0x%p:%.2d  ", static_cast<const void *>(node), depth);
    for (int i = 0; document->IndentWidth > 0 && i < depth; i++) Core_Print("%s", document->IndentText);
    Core_Print("(%s) %s (%d): [A:", node->Prefix != nullptr ? node->Prefix : "", node->Name, node->Kind);
    for (XMLNodeStruct *attribute = node->FirstAttribute; attribute != nullptr; attribute = attribute->Next) {
      const char *separator = attribute->Next != nullptr ? " " : "";
      if (attribute->Text == nullptr) {
        Core_Print("N(%s)%s", attribute->Name, separator);
      } else {
        Core_Print("N(%s) B(%s)%s", attribute->Name, attribute->Text, separator);
      }
    }
    Core_Print("] [%3d] \"%s\"\n", node->TextCapacity, node->Text != nullptr ? node->Text : "NULL");
    if (node->FirstChild != nullptr) {
      depth = node->Kind == kXmlProcessingInstruction ? depth : depth + 1;
      node = node->FirstChild;
      levels++;
      continue;
    }
    while (node->Next == nullptr && levels > 0) {
      node = node->Parent;
      levels--;
      depth = node->Kind == kXmlProcessingInstruction ? depth : depth - 1;
    }
    node = node->Next;
  }
  return 1;
}
