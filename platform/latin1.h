// Latin-1 texts (the skin's and the program's) to UTF-8, which the desktop's programs and window
// properties read. Private to platform/.
#pragma once
#include <string>

std::string Platform_Utf8FromLatin1(const char *text);
