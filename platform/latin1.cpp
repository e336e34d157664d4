// Latin-1 to UTF-8: each byte from 0x80 up becomes its two-byte sequence.
#include "platform/latin1.h"

std::string Platform_Utf8FromLatin1(const char *text) {
  std::string utf8;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p != 0; p++) {
    if (*p < 0x80) {
      utf8 += static_cast<char>(*p);
    } else {
      utf8 += static_cast<char>(0xC0 | (*p >> 6));
      utf8 += static_cast<char>(0x80 | (*p & 0x3F));
    }
  }
  return utf8;
}
