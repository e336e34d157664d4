// XML documents under hostile input: parsing, decoding, lookups, merging, removal and writing
// must stay inside their buffers and their nesting bound, and the writer must always fit the
// size it estimated.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_start.h"
#include "runtime/core.h"
#include "runtime/xml.h"

namespace {

XMLStruct *Document(int which) {
  static XMLStruct *documents[2] = {nullptr, nullptr};
  if (documents[which] == nullptr) Xml_Create(&documents[which]);
  return documents[which];
}

// Visits every node without recursion, decoding each text and value on the way.
void Walk(XMLStruct *document) {
  char small[8];
  static char large[1 << 16];
  XMLNodeStruct *node = document->First;
  int depth = 1;
  while (node != nullptr) {
    if (depth > kXmlMaxDepth + 1) __builtin_trap();
    if (node->Text != nullptr) {
      Xml_DecodeEntities(node->Text, small, sizeof(small));
      Xml_DecodeEntities(node->Text, large, sizeof(large));
    }
    for (XMLNodeStruct *a = node->FirstAttribute; a != nullptr; a = a->Next) {
      if (a->Parent != node || a->Kind != kXmlAttribute) __builtin_trap();
      if (a->Text != nullptr) Xml_DecodeEntities(a->Text, small, sizeof(small));
    }
    if (node->FirstChild != nullptr) {
      if (node->FirstChild->Parent != node) __builtin_trap();
      node = node->FirstChild;
      depth++;
      continue;
    }
    while (node->Next == nullptr && node->Parent != nullptr) {
      node = node->Parent;
      depth--;
    }
    node = node->Next;
  }
}

bool NameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Whether every node bears an ordinary name: a letter or '_', then letters, digits, '_', '.' or
// '-', and not "br", whose start tag the reader takes for a line break.
bool OrdinaryNames(const XMLNodeStruct *node) {
  for (; node != nullptr; node = node->Next) {
    if (node->Name == nullptr || !NameStart(node->Name[0]) || Xml_EqualNoCase(node->Name, "br")) return false;
    for (const char *c = node->Name + 1; *c != 0; c++) {
      if (!NameStart(*c) && !(*c >= '0' && *c <= '9') && *c != '.' && *c != '-') return false;
    }
    if (!OrdinaryNames(node->FirstAttribute) || !OrdinaryNames(node->FirstChild)) return false;
  }
  return true;
}

std::vector<char> Write(XMLStruct *document) {
  int64_t estimate = 0;
  Xml_EstimateSize(document, &estimate);
  std::vector<char> text(static_cast<size_t>(estimate));
  int length = 0;
  if (!Xml_WriteToBuffer(document, text.data(), static_cast<int>(text.size()), &length)) __builtin_trap();
  if (text[static_cast<size_t>(length)] != 0) __builtin_trap();
  text.resize(static_cast<size_t>(length) + 1);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Fuzz_StartQuietRuntime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<char> input(data, data + size);
  input.push_back(0);
  XMLStruct *document = Document(0);
  Xml_SetAppend(document, 0);
  Xml_SetMerge(document, 0);
  Xml_SetSelfClosing(document, size > 0 && (data[0] & 1));
  Xml_SetIndent(document, size > 0 ? data[0] >> 4 : 4);
  Xml_ParseString(document, input.data());
  int line = 0;
  const char *reason = nullptr;
  const bool plain = !Xml_GetParseFault(document, &line, &reason) && OrdinaryNames(document->First);
  Walk(document);

  XMLNodeStruct *found = nullptr;
  Xml_FindPath(document, "xml.Application.User.Name", &found);
  Xml_FindPathChildren(document, "a.b", &found);
  Xml_FindSibling(document, "a", 1000, 1, nullptr, &found);
  if (found != nullptr) Xml_FindChild(document, found, "b", 3, &found);
  std::vector<char> text = Write(document);

  // What was written reads again, well-formed when the input was and its names are ordinary (a
  // skin file whose scripts were merged is parsed from such a text); reading the input once more
  // merges it with itself.
  XMLStruct *again = Document(1);
  Xml_ParseString(again, text.data());
  if (plain && Xml_GetParseFault(again, &line, &reason)) __builtin_trap();
  Walk(again);
  Write(again);
  Xml_SetAppend(document, 1);
  Xml_SetMerge(document, 1);
  Xml_ParseString(document, input.data());
  Walk(document);
  Write(document);
  if (document->First != nullptr) Xml_RemoveNode(document, document->First);
  Walk(document);
  Write(document);
  return 0;
}
