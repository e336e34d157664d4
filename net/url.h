// URL resolution: turns links found in documents (a UPnP service's SCPDURL and controlURL)
// into absolute "http" URLs relative to the document's own URL. Forgiving like a link
// extractor: stray quotes and angle brackets are cut, fragments and path parameters ignored,
// "javascript:" links refused and blanks encoded.
#pragma once
#include <cstdint>

constexpr int kUrlTextSize = 2048;
constexpr int kUrlHostSize = 320;

struct UrlStruct {
  const char *ClassCheck;
  char Scheme[16];
  char Base[kUrlTextSize];  // the base URL's directory, always ending with '/'
  char Host[kUrlHostSize];  // host and port
  char BaseFile[kUrlTextSize];
};

int Url_Create(UrlStruct **resolver);
int Url_Destroy(UrlStruct **resolver);
// Base "/" and scheme "http".
int Url_Reset(UrlStruct *resolver);
int Url_SetBase(UrlStruct *resolver, const char *url);
// 1 with the absolute URL in out (cut to size); 0 with out empty when the link is not usable.
int Url_ResolveChecked(UrlStruct *resolver, const char *url, char *out, int size);

// Position of the first c, or of the first occurrence of pattern, in text; -1 when absent.
int Url_FindChar(const char *text, char c);
int Url_FindText(const char *text, const char *pattern);

// Normalises a path in place (the text from its first '/'): ';' parameters are dropped up to
// the query, "./" is dropped, "../" removes the segment before it (never above the first '/'),
// a final "." or ".." likewise; from the first '?' on the text is kept as it is.
void Url_NormalizePath(char *path);
