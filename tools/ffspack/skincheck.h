// What the packer checks before it writes a skin: that every document main.lst names is well
// formed, and that the packed skin loads as the program loads it and carries what the program
// cannot start without.
#pragma once
#include <string>
#include <vector>

struct FFSStruct;

// Well-formed XML that the program reads otherwise than an XML reader would.
struct SkinCheckWarning {
  int Line;  // from 1
  std::string Text;
};

// 1 when the text is well-formed XML with the root element <Application>; the program's own
// line-break tag "<BR>" counts as text. Else 0 with the line (from 1) and the reason. Either way
// warnings, when given, receives what the program reads otherwise (single-quoted values).
int SkinCheck_Document(const std::string &text, int *line, std::string *reason,
                       std::vector<SkinCheckWarning> *warnings = nullptr);

// 1 when the skin in the container loads from "main.lst", has a non-empty "UniqueName" option
// and a non-empty "Application.Main" script. Else 0 with the reason.
int SkinCheck_Container(FFSStruct *container, std::string *reason);
