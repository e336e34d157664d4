// In-place helpers on zero-terminated byte strings for the download controller: tokens, leading
// characters removed or made room for, and "*"/"?" pattern matching. None allocates; a null text,
// delimiter set or pattern is the fatal report "Pointer is NULL\n".
#pragma once

// The next token of text, or of the position kept in *state when text is null; runs of
// delimiters give no empty tokens. The delimiter behind the token is overwritten with the
// terminator. Null when no token is left (*state then stays as it was).
char *StringHelper_NextToken(char *text, const char *delimiters, char **state);

// Removes every leading repeat of the character. Always 1.
int StringHelper_StripLeading(char *text, char character);

// Removes the first count characters (all of them when count reaches the length). 0, the text
// unchanged, when the text is empty or count is not positive.
int StringHelper_DeleteLeading(char *text, int count);

// Opens a gap of count blanks behind the first character, for the caller to overwrite. 0, the
// text unchanged, when the text is empty, count is below 1, or length + count + 1 exceeds size.
int StringHelper_InsertLeading(char *text, int size, int count);

// 1 when the text matches the pattern. "?" is any one character; "*" is one or more characters,
// or anything at all once the text is used up; the end of the text also matches a pattern that
// stands at ";" (the end of one pattern in a list). ignoreCase folds only a-z.
int StringHelper_WildcardMatch(const char *text, const char *pattern, int ignoreCase);
