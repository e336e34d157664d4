// The XML reader: cuts a private copy of the text into element, text and comment nodes (tags,
// attributes, skipped content), attaches them to the document (merging when asked), loads
// files, and decodes entities when a text is read. At most kXmlMaxDepth open levels.
#include "runtime/xml.h"

#include <cstring>

#include "runtime/core.h"
#include "runtime/file.h"
#include "runtime/pool.h"

namespace {

constexpr int kParseCopySlack = 10;   // bytes behind the parsed copy, always zero
constexpr uint32_t kLoadMode = kFileRead | kFileText;

}  // namespace

// ---- the reader -----------------------------------------------------------------------------

namespace {

// Where the reader stands in the text it cuts up, the line it has counted to, and the first
// fault it met. Lines are counted over bytes before they are cut (a cut writes terminators over
// the blanks around a tag, line breaks among them).
struct Reader {
  XMLStruct *Document;
  char *Cursor;
  const char *Counted;  // the bytes before this are counted
  int Line;             // the line Counted is on
  int TagLine;          // the line of the last tag's '<'
};

// The line of position at, which must not lie before what is counted.
int LineAt(Reader *reader, const char *at) {
  const char *p = reader->Counted;
  while (p < at && (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(at - p)))) != nullptr) {
    reader->Line++;
    p++;
  }
  reader->Counted = at;
  return reader->Line;
}

// Notes the first fault of the text: what the reader makes of it stands, but the text is not
// what its writer meant. The reason is formatted only for the first.
template <typename... Args>
void Fault(Reader *reader, int line, FormatOf<Args...> format, Args... args) {
  XMLStruct *document = reader->Document;
  if (document->FaultLine != 0) return;
  document->FaultLine = line;
  String_Format(document->Fault, sizeof(document->Fault), format, args...);
}

// The name a tag text starts with (after a '/'), cut to fit, for a fault's reason.
void TagName(const char *tag, char *name, int size) {
  if (*tag == '/') tag++;
  int n = 0;
  while (tag[n] != 0 && !Xml_IsBlank(tag[n]) && tag[n] != '>' && tag[n] != '<' && tag[n] != '/' && n < size - 1) n++;
  memcpy(name, tag, static_cast<size_t>(n));
  name[n] = 0;
}

// Moves the cursor past the next tag, cutting it out of the text. 0 when what was found is no
// tag (comment, CDATA, line-break tag, broken or unterminated tag, end of text).
int NextTag(Reader *reader, char **tag, char **after) {
  char *open = strchr(reader->Cursor, '<');
  if (open == nullptr) {
    reader->Cursor += strlen(reader->Cursor);
    return 0;
  }
  reader->TagLine = LineAt(reader, open);
  char *p = open + 1;
  while (Xml_IsBlank(*p)) p++;
  if (*p == 0) {
    Fault(reader, reader->TagLine, "malformed tag");
    reader->Cursor = p;
    return 0;
  }
  if (p[0] == '!' && Xml_StartsWithNoCase(p, "![CDATA[")) {
    char *end = strstr(p + 8, "]]>");
    if (end == nullptr) Fault(reader, reader->TagLine, "unterminated CDATA section");
    reader->Cursor = end != nullptr ? end + 3 : p + strlen(p);
    return 0;
  }
  if (p[0] == '!' && p[1] == '-' && p[2] == '-') {
    char *end = strstr(p + 3, "-->");
    if (end == nullptr) Fault(reader, reader->TagLine, "unterminated comment");
    reader->Cursor = end != nullptr ? end + 3 : p + strlen(p);
    return 0;
  }
  if (Xml_StartsWithNoCase(p, "BR>")) {
    reader->Cursor = p + 3;
    return 0;
  }
  char *q = p;
  while (*q != 0 && *q != '>' && *q != '<') q++;
  if (*q != '>') {
    // A '<' breaks the tag off; the end of the text ends it. Either way it is dropped.
    char name[kXmlFaultSize / 2];
    TagName(p, name, sizeof(name));
    if (*p == '/') {
      Fault(reader, reader->TagLine, "malformed end tag");
    } else {
      Fault(reader, reader->TagLine, "unterminated tag <%s>", static_cast<const char *>(name));
    }
    reader->Cursor = q;
    return 0;
  }
  char *next = q + 1;
  while (Xml_IsBlank(*next)) next++;
  LineAt(reader, next);
  *q = 0;
  for (char *end = q; end > p && Xml_IsBlank(end[-1]);) *--end = 0;
  for (char *blank = q + 1; blank < next; blank++) *blank = 0;
  *open = 0;
  *tag = p;
  *after = next;
  reader->Cursor = next;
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
    while (Xml_IsBlank(*tag)) tag++;
  }
  char *name = tag;
  char *p = name;
  while (*p != 0 && !Xml_IsBlank(*p)) p++;
  char *nameEnd = p;
  if (*p != 0) {
    *p++ = 0;
    while (Xml_IsBlank(*p)) p++;
  }
  char *attributes = p;
  char *end = attributes + strlen(attributes);
  while (end > attributes && (Xml_IsBlank(end[-1]) || end[-1] == '/')) {
    if (end[-1] == '/') parts->Empty = true;
    *--end = 0;
  }
  if (*attributes == 0 && nameEnd > name && nameEnd[-1] == '/') {
    *--nameEnd = 0;
    parts->Empty = true;
  }
  if (parts->Kind == kXmlProcessingInstruction) {
    // From the attribute text when there is one (it may be left empty), else from the name.
    const bool fromName = *attributes == 0;
    char *trimEnd = fromName ? nameEnd : end;
    char *trimStart = fromName ? name : attributes;
    while (trimEnd > trimStart && (trimEnd[-1] == '?' || Xml_IsBlank(trimEnd[-1]))) *--trimEnd = 0;
    if (fromName) nameEnd = trimEnd;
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
    while (Xml_IsBlank(*p)) p++;
    if (*p == 0) break;
    char *name = p;
    while (*p != 0 && !Xml_IsBlank(*p) && *p != '=') p++;
    char *nameEnd = p;
    char *q = p;
    while (Xml_IsBlank(*q)) q++;
    char *value = nullptr;
    char *valueEnd = nullptr;
    if (*q == '=') {
      q++;
      while (Xml_IsBlank(*q)) q++;
      value = q;
      bool quoted = false;
      while (*q != 0 && (quoted || !Xml_IsBlank(*q))) {
        if (*q == '"') quoted = !quoted;
        q++;
      }
      valueEnd = q;
      p = q;
      if (valueEnd > value && *value == '"') value++;
      if (valueEnd > value && valueEnd[-1] == '"') valueEnd--;
    }
    XMLNodeStruct *attribute = XmlNode_New(document, kXmlAttribute);
    attribute->Parent = node;
    attribute->Name = XmlNode_CopyText(document, name, static_cast<int>(nameEnd - name));
    attribute->NameLength = static_cast<int>(nameEnd - name);
    attribute->NameKey = XmlNode_NameKey(attribute->Name);
    if (value != nullptr && valueEnd > value) {
      attribute->Text = XmlNode_CopyText(document, value, static_cast<int>(valueEnd - value));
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
void SkipContent(Reader *reader, XMLNodeStruct *node) {
  Core_Print("XML nested deeper than %d levels at line %d: the content of <%s> is left out\n", kXmlMaxDepth,
             reader->TagLine, static_cast<const char *>(node->Name));
  const int line = reader->TagLine;
  int open = 0;
  while (*reader->Cursor != 0) {
    char *tag;
    char *after;
    if (!NextTag(reader, &tag, &after)) continue;
    TagParts parts;
    SplitTag(tag, &parts);
    char saved = parts.Name[parts.NameLength];
    parts.Name[parts.NameLength] = 0;
    bool same = Xml_EqualNoCase(parts.Local, node->Name);
    parts.Name[parts.NameLength] = saved;
    if (!same) continue;
    if (parts.Closing) {
      if (open == 0) {
        XmlNode_TrimText(node);
        return;
      }
      open--;
    } else if (!parts.Empty) {
      open++;
    }
  }
  Fault(reader, line, "<%s> is not closed", static_cast<const char *>(node->Name));
}

// Parses text (cut in place) and returns the first node of the new top-level list.
XMLNodeStruct *ParseText(XMLStruct *document, char *text) {
  document->FaultLine = 0;
  document->Fault[0] = 0;
  Reader reader{document, text, text, 1, 1};
  XMLNodeStruct *first = nullptr;
  XMLNodeStruct *level = nullptr;  // the element whose children are being read
  XMLNodeStruct *last = nullptr;   // the last node linked at this level
  int depth = 0;
  int lines[kXmlMaxDepth + 1];  // the line of each open level's start tag
  while (*reader.Cursor != 0) {
    char *tag;
    char *after;
    if (!NextTag(&reader, &tag, &after)) continue;
    TagParts parts;
    SplitTag(tag, &parts);
    parts.Name[parts.NameLength] = 0;
    // Still taken as it stands (an element of no name, or a closing tag of none).
    if (parts.NameLength == 0 && parts.Closing) Fault(&reader, reader.TagLine, "malformed end tag");
    if (parts.NameLength == 0 && !parts.Closing) Fault(&reader, reader.TagLine, "malformed tag");
    if (parts.Closing && level != nullptr && Xml_EqualNoCase(parts.Local, level->Name)) {
      XmlNode_TrimText(level);
      last = level;
      level = level->Parent;
      depth--;
      continue;
    }
    if (parts.Closing) {
      // Taken as the start tag of a new element, as the reader always has.
      if (level != nullptr && level->Kind == kXmlElement) {
        Fault(&reader, reader.TagLine, "end tag </%s> does not close <%s>", static_cast<const char *>(parts.Name),
              static_cast<const char *>(level->Name));
      } else {
        Fault(&reader, reader.TagLine, "end tag </%s> without a start tag", static_cast<const char *>(parts.Name));
      }
    }
    if (parts.Kind != kXmlElement && level != nullptr && level->Kind == kXmlElement) {
      // Never closed, it would take the end tag of the element around it as its content.
      Fault(&reader, reader.TagLine, "<%s%s> inside <%s> takes the rest of the document as its content",
            parts.Kind == kXmlProcessingInstruction ? "?" : "!", static_cast<const char *>(parts.Name),
            static_cast<const char *>(level->Name));
    }
    XMLNodeStruct *node = XmlNode_New(document, parts.Kind);
    XmlNode_SetName(document, node, parts.Name, parts.NameLength);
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
      SkipContent(&reader, node);
      continue;
    }
    lines[depth] = reader.TagLine;
    level = node;
    last = nullptr;
    depth++;
  }
  // Processing instructions and declarations are never closed; an element left open is.
  for (XMLNodeStruct *open = level; open != nullptr; open = open->Parent, depth--) {
    if (open->Kind == kXmlElement) {
      Fault(&reader, lines[depth - 1], "<%s> is not closed", static_cast<const char *>(open->Name));
      break;
    }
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
    XmlNode_LastOf(document->First)->Next = list;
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

}  // namespace

int Xml_ParseString(XMLStruct *document, const char *text) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(text);
  if (!document->AppendOnLoad) Xml_Clear(document);
  size_t length = strlen(text);
  if (static_cast<int64_t>(length) > kXmlMaxTextBytes) {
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

int Xml_GetParseFault(XMLStruct *document, int *line, const char **reason) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(line);
  CORE_CHECK_POINTER(reason);
  *line = document->FaultLine;
  *reason = document->Fault;
  return document->FaultLine != 0 ? 1 : 0;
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
  if (size > kXmlMaxTextBytes) {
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
        if (Xml_StartsWithNoCase(p + 1, entity.Upper)) {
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
      if (Xml_StartsWithNoCase(p + 1, "BR>")) {
        if (!put('\n')) return 0;
        p += 4;
        continue;
      }
      if (Xml_StartsWithNoCase(p + 1, "![CDATA[")) {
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
