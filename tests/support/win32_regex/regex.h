// Windows only (the test build): the POSIX regular expressions GoogleTest matches death-test
// messages with, over std::regex in its POSIX extended grammar, so the tests' patterns mean on
// Windows what they mean on Linux. Only what GoogleTest calls is here.
#pragma once
#include <cstddef>
#include <regex>
#include <string>

#define REG_EXTENDED 1

typedef std::ptrdiff_t regoff_t;

struct regmatch_t {
  regoff_t rm_so;
  regoff_t rm_eo;
};

struct regex_t {
  std::regex *Compiled;
};

// glibc takes an escaped character that is not special ("\]") as that character; std::regex
// refuses it, so such escapes are written plainly first.
inline int regcomp(regex_t *expression, const char *pattern, int) {
  std::string plain;
  const std::string special = ".[\\()*+?{|^$";
  for (const char *at = pattern; *at; at++) {
    if (*at == '\\' && at[1] != 0) {
      if (special.find(at[1]) != std::string::npos) plain += *at;
      plain += *++at;
      continue;
    }
    plain += *at;
  }
  expression->Compiled = new std::regex(plain, std::regex::extended);
  return 0;
}

inline int regexec(const regex_t *expression, const char *text, size_t count, regmatch_t *matches, int) {
  std::cmatch found;
  if (!std::regex_search(text, found, *expression->Compiled)) return 1;
  if (count > 0 && matches != nullptr) {
    matches[0].rm_so = found.position(0);
    matches[0].rm_eo = found.position(0) + found.length(0);
  }
  return 0;
}

inline void regfree(regex_t *expression) {
  delete expression->Compiled;
  expression->Compiled = nullptr;
}
