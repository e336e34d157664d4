// The XML writer: the tree as text with escaped texts and values, indented or not, self-closing
// empty elements when asked; the size estimate, the buffer, the file (written beside its path,
// then renamed over it) and the debug listing.
#include "runtime/xml.h"

#include <cstring>

#include "platform/replace.h"
#include "runtime/core.h"
#include "runtime/file.h"

namespace {

// Turns the node tree into XML text, in a caller's buffer or on disk, and prints it for debugging.
// The tree walks are loops, not recursion: they descend by FirstChild, move on by Next and climb
// by Parent, with a count of levels that stops the climb at the top. A save asks the size estimate
// for an upper bound, allocates that much, writes the tree into it and then hands the text to the
// file. The estimate and the writer must therefore change together: output that the estimate does
// not count can make a save fail.
constexpr int kWriteMargin = 10;      // the writer stops this far before the end of the buffer
constexpr int kEstimateBase = 20;
constexpr int kIndentCap = 70;        // width taken for a requested indent above kXmlMaxIndent
constexpr uint32_t kSaveMode = kFileWrite | kFileText;
constexpr char kTempSuffix[] = ".tmp";

}  // namespace

// ---- the writer -----------------------------------------------------------------------------

namespace {

// A cursor over the caller's buffer, which it does not own. Used counts the bytes written so far;
// Overflow stays set once a piece did not fit.
struct Writer {
  char *Buffer;
  int Size;
  int Used;
  bool Overflow;
};

void Put(Writer *writer, const char *text, int length) {
  // After the first piece that did not fit, later ones are dropped too, even short ones, so the
  // buffer holds an unbroken beginning of the text.
  if (writer->Overflow) return;
  // One byte is held back for the terminating zero: with Size 100, Used can reach 99 and index 99
  // is still free.
  if (writer->Used + length > writer->Size - 1) {
    writer->Overflow = true;
    return;
  }
  memcpy(writer->Buffer + writer->Used, text, static_cast<size_t>(length));
  writer->Used += length;
}

void PutText(Writer *writer, const char *text) { Put(writer, text, static_cast<int>(strlen(text))); }

// Null means the character is written as it stands. The apostrophe needs no entry because
// attribute values are put between double quotes.
const char *EscapeOf(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return nullptr;
  }
}

// Counts what PutEscaped would write: "a&b" gives 1 + 5 + 1 = 7. Both go by EscapeOf, so a new
// escape there keeps them in step.
int64_t EscapedLength(const char *text) {
  if (text == nullptr) return 0;
  int64_t length = 0;
  for (const char *p = text; *p != 0; p++) {
    const char *escape = EscapeOf(*p);
    length += escape != nullptr ? static_cast<int64_t>(strlen(escape)) : 1;
  }
  return length;
}

// Copies the stretches between escapes in one piece. For "a&b" the loop writes "a" and the escape
// when it meets the ampersand, moves run to "b", and leaves "b" to the last Put.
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

// Text must not be null here; the callers test it first.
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

// Checks for room between pieces, more strictly than Put does: with Size 100, a Used of 90 passes
// and 91 fails. It also reports an earlier overflow, which is how a piece dropped by Put ends the
// write. The argument which just selects the message.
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
    // A null Text gives the bare name, while an empty Text still gives an equals sign and a pair
    // of quotes.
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
  // Neither kind gets a closing tag, so its children are written at its own depth, as if they
  // followed it.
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
  // After text the closing tag must come at once, since an indent would become part of the
  // element's content.
  if (IsEmptyText(node->Text) && depth > 0) PutIndent(document, writer, depth);
  PutClosingTag(writer, node);
}

bool WriteTree(XMLStruct *document, Writer *writer) {
  XMLNodeStruct *node = document->First;
  int depth = 0;
  // Counts descents, while depth counts indents. They differ below a processing instruction or
  // declaration, so depth alone cannot tell when the climb has reached the top.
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
        // With children to come, the closing tag is left to the climb further down, once the last
        // child is written.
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
    // Room is checked after a leaf and after each closing tag, so a true result means that no
    // piece was dropped.
    if (!WithinBoundary(writer, 2)) return false;
    // Close every parent whose last child this was.
    while (node->Next == nullptr && levels > 0) {
      node = node->Parent;
      levels--;
      // Undoes ChildDepth before the closing tag is written, so that the tag lines up with its
      // opening tag.
      depth = (node->Kind == kXmlProcessingInstruction || node->Kind == kXmlDeclaration) ? depth : depth - 1;
      PutEnd(document, writer, node, depth);
      if (!WithinBoundary(writer, 2)) return false;
    }
    node = node->Next;
  }
  return true;
}

}  // namespace

// Just the value 1 turns it on; 2, for example, turns it off.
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
  // Xml_List prints IndentText as a string and needs the terminator; the writer goes by
  // IndentWidth.
  document->IndentText[width] = 0;
  return 1;
}

// Walks the tree as WriteTree does and adds up an upper bound. The base of 20 leaves room for the
// writer's margin of 10 and the terminating zero.
int Xml_EstimateSize(XMLStruct *document, int64_t *size) {
  CORE_CHECK_HANDLE(document, kXmlTag);
  CORE_CHECK_POINTER(size);
  int64_t total = kEstimateBase;
  XMLNodeStruct *node = document->First;
  int depth = 0;
  int levels = 0;
  while (node != nullptr) {
    int64_t prefix = node->Prefix != nullptr ? static_cast<int64_t>(strlen(node->Prefix)) + 1 : 0;
    // Covers the opening and closing tags, each with indent, name and 6 characters of punctuation.
    // Indent 2, depth 3 and a name of 4 without prefix give 2 * (6 + 6 + 0 + 4) = 32, where an
    // element with children and no text writes 27.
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

// On failure length is 0 and the buffer may hold the start of the text without a terminator. An
// empty document succeeds with length 0.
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
  // Tested while still 64 bits wide, before the estimate is narrowed to int for the allocation.
  if (estimate > kXmlMaxTextBytes) {
    Core_Print("XML document too large to save [%s] (%I64d bytes)\n", path, estimate);
    return 0;
  }
  char temporary[kFilePathSize];
  // The size of the suffix includes its terminator, so it adds 5 and the joined path fits with its
  // zero.
  if (String_Length(path) + static_cast<int>(sizeof(kTempSuffix)) > kFilePathSize) {
    Core_Print("Path too long to save [%s]\n", path);
    return 0;
  }
  String_Format(temporary, sizeof(temporary), "%s%s", path, kTempSuffix);
  // The text goes to a temporary file that replaces the target only once it is whole, so a
  // failed save leaves the old file as it was.
  FileStruct *file = document->File;
  if (!File_Open(file, temporary, kSaveMode)) return 0;
  // The document takes the target's name, not the temporary one, once the temporary file is open,
  // even if a later step fails.
  String_CopyN(document->FileName, path, sizeof(document->FileName));
  int size = static_cast<int>(estimate);
  char *buffer = static_cast<char *>(Memory_Alloc(size, 1, CORE_SITE));
  int length = 0;
  int result = Xml_WriteToBuffer(document, buffer, size, &length);
  int written = 0;
  // An empty document has nothing to write and still saves, as an empty file.
  if (result) result = length == 0 || File_Write(file, buffer, length, &written);
  Memory_Free(buffer, size, 1, CORE_SITE);
  // The call stands before the result in these three lines so that it runs even after a failure;
  // otherwise a failed write would leave the file open.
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

// Prints the stored texts as they are, without escaping, and shows a missing text as NULL.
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
      // This test must match the one in the climb below, or the depth would drift from one branch
      // to the next.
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
