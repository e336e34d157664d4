// The packer's skin checks. The program's XML reader takes whatever it can and drops the rest, so
// a broken document would only show as a dialog or script that is silently missing; the packer
// refuses it instead, naming the line. Well-formed XML that the program reads its own way (a
// value in single quotes, which it keeps) is packed with a warning saying what it reads. The
// load check runs the toolkit's own loader on the container just written.
#include "tools/ffspack/skincheck.h"

#include <cstring>
#include <vector>

#include "runtime/core.h"
#include "runtime/str.h"
#include "runtime/xml.h"
#include "skin/skin.h"
#include "skin/xmlscript.h"

namespace {

constexpr size_t kLongestEntity = 10;
constexpr int kOptionSize = 320;

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A reference the program's decoder knows: the five standard ones, nbsp, copy, or decimal.
bool KnownEntity(const std::string &text, size_t at, size_t *end) {
  size_t semicolon = text.find(';', at);
  if (semicolon == std::string::npos || semicolon - at > kLongestEntity) return false;
  std::string name = text.substr(at + 1, semicolon - at - 1);
  *end = semicolon + 1;
  for (const char *known : {"lt", "gt", "amp", "quot", "apos", "nbsp", "copy"}) {
    if (name == known) return true;
  }
  if (name.size() < 2 || name[0] != '#') return false;
  for (size_t i = 1; i < name.size(); i++) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

struct Scanner {
  const std::string &Text;
  size_t At = 0;
  std::string Reason;
  size_t FailedAt = 0;

  bool Fail(const std::string &reason, size_t at) {
    Reason = reason;
    FailedAt = at;
    return false;
  }
  // Skips past the terminator of a construct opened at start.
  bool SkipTo(const char *terminator, const char *what, size_t start) {
    size_t end = Text.find(terminator, At);
    if (end == std::string::npos) return Fail(std::string("unterminated ") + what, start);
    At = end + strlen(terminator);
    return true;
  }
  std::string Name() {
    size_t start = At;
    if (At < Text.size() && IsNameStart(Text[At])) {
      while (At < Text.size() && IsNameChar(Text[At])) At++;
    }
    return Text.substr(start, At - start);
  }
  void SkipBlanks() {
    while (At < Text.size() && IsBlank(Text[At])) At++;
  }
};

}  // namespace

// The line (from 1) of a position in the text.
static int LineOf(const std::string &text, size_t at) {
  int line = 1;
  for (size_t i = 0; i < at && i < text.size(); i++) line += text[i] == '\n';
  return line;
}

// What the program reads of a value in single quotes, from its first quote to its last: it
// keeps the quotes, and ends a value at the first blank outside double quotes, taking what
// follows as further attributes.
static std::string ReadAsTheProgram(const std::string &attribute, const std::string &quoted) {
  bool inDouble = false;
  size_t end = 0;
  while (end < quoted.size() && (inDouble || !IsBlank(quoted[end]))) inDouble ^= quoted[end++] == '"';
  std::string said = "the value of attribute " + attribute + " is in single quotes, which the program keeps: it reads " +
                     attribute + " as " + quoted.substr(0, end);
  if (end < quoted.size()) {
    size_t rest = end;
    while (rest < quoted.size() && IsBlank(quoted[rest])) rest++;
    said += ", and " + quoted.substr(rest) + " as further attributes";
  }
  return said;
}

int SkinCheck_Document(const std::string &text, int *line, std::string *reason,
                       std::vector<SkinCheckWarning> *warnings) {
  Scanner s{text, 0, "", 0};
  std::vector<std::string> open;
  bool rootSeen = false, ok = true;
  while (ok && s.At < text.size()) {
    size_t start = s.At;
    char c = text[s.At];
    if (c != '<') {
      if (open.empty() && !IsBlank(c)) {
        ok = s.Fail("text outside the root element", start);
      } else if (c == '&') {
        size_t end = 0;
        if (KnownEntity(text, s.At, &end)) {
          s.At = end;
        } else {
          ok = s.Fail("unknown or unterminated entity reference", start);
        }
      } else {
        s.At++;
      }
      continue;
    }
    if (text.compare(s.At, 4, "<!--") == 0) {
      s.At += 4;
      ok = s.SkipTo("-->", "comment", start);
    } else if (text.compare(s.At, 9, "<![CDATA[") == 0) {
      s.At += 9;
      ok = open.empty() ? s.Fail("CDATA outside the root element", start) : s.SkipTo("]]>", "CDATA section", start);
    } else if (text.compare(s.At, 2, "<?") == 0 || text.compare(s.At, 2, "<!") == 0) {
      // The program never closes either, so inside an element one swallows the element's end.
      const bool instruction = text[s.At + 1] == '?';
      s.At += 2;
      std::string name = s.Name();
      if (!open.empty()) {
        ok = s.Fail(std::string(instruction ? "<?" : "<!") + name + "> inside <" + open.back() +
                        "> takes the rest of the document as its content",
                    start);
      } else {
        ok = instruction ? s.SkipTo("?>", "processing instruction", start) : s.SkipTo(">", "declaration", start);
      }
    } else if (String_EqualNNoCase(text.c_str() + s.At, "<BR>", 4)) {
      s.At += 4;
      if (open.empty()) ok = s.Fail("line break outside the root element", start);
    } else if (text.compare(s.At, 2, "</") == 0) {
      s.At += 2;
      std::string name = s.Name();
      s.SkipBlanks();
      if (name.empty() || s.At >= text.size() || text[s.At] != '>') {
        ok = s.Fail("malformed end tag", start);
      } else if (open.empty()) {
        ok = s.Fail("end tag </" + name + "> without a start tag", start);
      } else if (open.back() != name) {
        ok = s.Fail("end tag </" + name + "> does not close <" + open.back() + ">", start);
      } else {
        open.pop_back();
        s.At++;
      }
    } else {
      s.At++;
      std::string name = s.Name();
      if (name.empty()) {
        ok = s.Fail("malformed tag", start);
        continue;
      }
      if (open.empty() && rootSeen) {
        ok = s.Fail("a second root element <" + name + ">", start);
        continue;
      }
      if (open.empty() && name != "Application") {
        ok = s.Fail("the root element is <" + name + ">, not <Application>", start);
        continue;
      }
      bool closed = false;
      while (ok) {
        bool blank = s.At < text.size() && IsBlank(text[s.At]);
        s.SkipBlanks();
        if (s.At >= text.size()) {
          ok = s.Fail("unterminated tag <" + name + ">", start);
        } else if (text[s.At] == '>') {
          s.At++;
          break;
        } else if (text.compare(s.At, 2, "/>") == 0) {
          s.At += 2;
          closed = true;
          break;
        } else {
          size_t attributeAt = s.At;
          std::string attribute = blank ? s.Name() : "";
          s.SkipBlanks();
          if (attribute.empty() || s.At >= text.size() || text[s.At] != '=') {
            ok = s.Fail("malformed attribute in <" + name + ">", attributeAt);
            break;
          }
          s.At++;
          s.SkipBlanks();
          // The program's reader delimits values by double quotes only, and ends a tag at its
          // first '>'.
          char quote = s.At < text.size() ? text[s.At] : 0;
          if (quote != '"' && quote != '\'') {
            ok = s.Fail("the value of attribute " + attribute + " is not in quotes", attributeAt);
            break;
          }
          size_t end = text.find(quote, s.At + 1);
          if (end == std::string::npos) {
            ok = s.Fail("unterminated value of attribute " + attribute, attributeAt);
            break;
          }
          if (text.find_first_of("<>", s.At + 1) < end) {
            ok = s.Fail("'<' or '>' in the value of attribute " + attribute, attributeAt);
            break;
          }
          if (quote == '\'' && warnings != nullptr) {
            warnings->push_back({LineOf(text, attributeAt), ReadAsTheProgram(attribute, text.substr(s.At, end + 1 - s.At))});
          }
          s.At = end + 1;
        }
      }
      rootSeen = true;
      if (ok && !closed) open.push_back(name);
    }
  }
  if (ok && !open.empty()) ok = s.Fail("<" + open.back() + "> is not closed", text.size());
  if (ok && !rootSeen) ok = s.Fail("no root element", text.size());
  if (ok) return 1;
  *line = LineOf(text, s.FailedAt);
  *reason = s.Reason;
  return 0;
}

int SkinCheck_Container(FFSStruct *container, std::string *reason) {
  SkinStruct *skin = nullptr;
  Skin_Create(&skin);
  int result = 0;
  char unique[kOptionSize] = "";
  XMLNodeStruct *node = nullptr;
  if (!Skin_Load(skin, container, "main.lst")) {
    *reason = "the skin does not load from main.lst";
  } else if (!Xml_FindPath(skin->Document, "xml.Application.Option.UniqueName", &node) &&
             Xml_FindPath(skin->Document, "Application.Option.UniqueName", &node)) {
    // The program's paths begin at the document's "xml" declaration node.
    *reason = "the first document has no <?xml ...?> declaration, where the program's paths begin";
  } else if (node == nullptr || (Xml_CopyValue(skin->Document, node, unique, sizeof(unique)), unique[0] == 0)) {
    *reason = "no UniqueName option: the program ends at once without one";
  } else if ((node = Skin_FindNamed(skin->Document, "Scripts", "Script", "Application.Main")) == nullptr ||
             XMLScript_FirstElement(node) == nullptr) {
    *reason = "no Application.Main script: the program would show nothing";
  } else {
    result = 1;
  }
  Skin_Destroy(&skin);
  return result;
}
