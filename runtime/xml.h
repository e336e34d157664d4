// XML documents: a small forgiving reader that cuts the text into nodes in place, lookups by
// name and by dotted path ("xml.Application.User.%s"), merging of several texts into one tree,
// and a writer into a buffer or a file. Texts are kept raw as read; readers decode them on
// demand with Xml_DecodeEntities. A document belongs to one thread at a time.
#pragma once
#include <cstdint>

#include "runtime/str.h"

struct FileStruct;
struct PoolStruct;

enum XMLNodeKind : int32_t {
  kXmlElement = 1,
  kXmlProcessingInstruction = 2,  // a tag beginning with '?', such as the XML declaration
  kXmlDeclaration = 3,            // a tag beginning with '!'
  kXmlAttribute = 4,
};

// The parser keeps at most this many open levels; what lies deeper is left out of the tree.
constexpr int kXmlMaxDepth = 256;
constexpr int kXmlFileNameSize = 320;
constexpr int kXmlMaxIndent = 80;
constexpr int kXmlFaultSize = 160;

struct XMLNodeStruct {
  char *Prefix;  // text before the ':' of a prefixed name, or null
  char *Name;
  uint32_t NameKey;  // CRC-32 of the upper-cased name
  int32_t NameLength;
  int32_t Kind;  // XMLNodeKind
  char *Text;    // raw text or attribute value, or null
  int32_t TextCapacity;  // bytes of Text that may be overwritten in place
  int32_t TextRaw;       // 1 when Text is markup as read (entities still encoded): written back as it stands
  XMLNodeStruct *FirstAttribute;
  XMLNodeStruct *FirstChild;
  XMLNodeStruct *Parent;
  XMLNodeStruct *Next;
};

struct XMLStruct {
  const char *ClassCheck;
  int32_t AppendOnLoad;
  int32_t MergeOnLoad;
  int32_t SelfClosing;
  FileStruct *File;
  char FileName[kXmlFileNameSize];
  int32_t IndentWidth;
  char IndentText[kXmlMaxIndent + 1];
  int32_t NodeCount;
  XMLNodeStruct *First;
  PoolStruct *NodePool;
  PoolStruct *StringPool;
  int32_t FaultLine;            // line (from 1) of the first fault of the last text parsed; 0: none
  char Fault[kXmlFaultSize];    // what that fault was
};

// ---- document -------------------------------------------------------------------------------

int Xml_Create(XMLStruct **document);
int Xml_Destroy(XMLStruct **document);
// Frees every node and text; pointers obtained from the document are invalid afterwards.
int Xml_Clear(XMLStruct *document);
int Xml_SetAppend(XMLStruct *document, int on);
int Xml_SetMerge(XMLStruct *document, int on);
// Parses a copy of the text. Never fails: what cannot be parsed is absent from the tree (see
// Xml_GetParseFault).
int Xml_ParseString(XMLStruct *document, const char *text);
// 0 only when the file cannot be opened or read.
int Xml_LoadFile(XMLStruct *document, const char *path);
// 1 when the last text parsed or loaded was not well-formed in a way the reader papers over (a
// tag broken off, never ended or without a name, an unterminated comment or CDATA section, an
// end tag that closes nothing open, a processing instruction or declaration inside an element,
// an element left open at the end), with the line (from 1) and the reason of the first such
// fault. A reader that must not act on a partial tree refuses the document.
int Xml_GetParseFault(XMLStruct *document, int *line, const char **reason);
int Xml_GetFileName(XMLStruct *document, char *buffer, int size);
// length + 1 bytes that live until the document is cleared.
int Xml_AllocString(XMLStruct *document, char **text, int length);

// ---- building and changing ------------------------------------------------------------------

// A new element after the sibling `after`, else as the last child of parent; without either,
// the first top-level node or the last child of the first top-level node.
int Xml_AddChild(XMLStruct *document, XMLNodeStruct *parent, XMLNodeStruct *after, XMLNodeStruct **node,
                 const char *name);
// 0 when the node already has an attribute of that name (any case).
int Xml_AddAttribute(XMLStruct *document, XMLNodeStruct *node, const char *name, const char *value);
int Xml_SetType(XMLStruct *document, XMLNodeStruct *node, int kind);
int Xml_SetValue(XMLStruct *document, XMLNodeStruct *node, const char *text);
// The node's text becomes the caller's string, which must outlive the document's use of it.
int Xml_SetValuePointer(XMLStruct *document, XMLNodeStruct *node, char *text);
int Xml_RemoveNode(XMLStruct *document, XMLNodeStruct *node);

// ---- reading --------------------------------------------------------------------------------

// 0 and *child untouched when the node has no child.
int Xml_GetFirstChild(XMLStruct *document, XMLNodeStruct *node, XMLNodeStruct **child);
// *next is always set (null after the last sibling); 1 when it is not null.
int Xml_GetNext(XMLStruct *document, XMLNodeStruct *node, XMLNodeStruct **next);
int Xml_GetName(XMLStruct *document, XMLNodeStruct *node, const char **name);
int Xml_GetValue(XMLStruct *document, XMLNodeStruct *node, const char **text);
int Xml_GetNode(XMLStruct *document, XMLNodeStruct *node, const char **prefix, const char **name,
                const char **text);
int Xml_CopyValue(XMLStruct *document, XMLNodeStruct *node, char *buffer, int size);
int Xml_GetAttributeValue(XMLStruct *document, XMLNodeStruct *node, const char *name, const char **text);
int Xml_CopyAttributeValue(XMLStruct *document, XMLNodeStruct *node, const char *name, char *buffer, int size);
int Xml_GetAttributePair(XMLStruct *document, XMLNodeStruct *node, int index, const char **name,
                         const char **text);
// Decodes the standard entities, numeric references, line-break tags and CDATA sections and
// drops CR and LF. 0 when the output filled the buffer (it is terminated there).
int Xml_DecodeEntities(const char *text, char *buffer, int size);

// ---- lookups, merge and writer --------------------------------------------------------------

int Xml_FindPath(XMLStruct *document, const char *path, XMLNodeStruct **node);
int Xml_FindPathChildren(XMLStruct *document, const char *path, XMLNodeStruct **node);
// The shallowest node of that name within the depth bound from start (null: the first
// top-level node) and its following siblings; with skip 1 the start node itself never matches.
int Xml_FindSibling(XMLStruct *document, const char *name, int bound, int skipStart, XMLNodeStruct *start,
                    XMLNodeStruct **node);
int Xml_FindChild(XMLStruct *document, XMLNodeStruct *node, const char *name, int bound, XMLNodeStruct **child);
// Merges the list headed by newList into the list headed by existing (same rules as loading
// with merge on); nodes of the new list that match are freed.
int Xml_Merge(XMLStruct *document, XMLNodeStruct *existing, XMLNodeStruct *newList);
int Xml_SetSelfClosing(XMLStruct *document, int on);
int Xml_SetIndent(XMLStruct *document, int width);
int Xml_EstimateSize(XMLStruct *document, int64_t *size);
// Writes the tree with '&', '<', '>' and '"' escaped in texts and values. 0 when it does not fit.
int Xml_WriteToBuffer(XMLStruct *document, char *buffer, int size, int *length);
// Writes the whole text to a temporary file beside path and then replaces path with it, so a
// failed save leaves the old file as it was.
int Xml_SaveFile(XMLStruct *document, const char *path);
int Xml_List(XMLStruct *document);

// ---- inside the module ----------------------------------------------------------------------
// What the module's own files (xml.cpp, xml_reader.cpp, xml_writer.cpp) share; no caller
// outside it uses any of it.

// The type tag of documents, compared by address.
inline constexpr char kXmlTag[] = "xml.c";
// The largest text the reader takes or the writer makes.
constexpr int64_t kXmlMaxTextBytes = 1 << 30;

// A blank of the XML reader: any byte from 1 to 32.
inline bool Xml_IsBlank(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

inline bool Xml_EqualNoCase(const char *a, const char *b) { return String_EqualNoCase(a, b) == 1; }

inline bool Xml_StartsWithNoCase(const char *text, const char *prefix) { return String_StartsWithNoCase(text, prefix) == 1; }

// Nodes and strings of a document (xml.cpp).
uint32_t XmlNode_NameKey(const char *name);
char *XmlNode_CopyText(XMLStruct *document, const char *text, int length);
XMLNodeStruct *XmlNode_New(XMLStruct *document, int kind);
void XmlNode_SetName(XMLStruct *document, XMLNodeStruct *node, const char *name, int length);
XMLNodeStruct *XmlNode_LastOf(XMLNodeStruct *node);
void XmlNode_TrimText(XMLNodeStruct *node);
