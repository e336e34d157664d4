// Command-line fields: the one text of the command line split into fields by blanks, with
// quotes grouping blanks and a doubled quote standing for one quote character.
#pragma once

// Bounds of field n (start at its first character, end at its last; end is start - 1 for an
// empty field). With count, the number of fields reached is stored. 1 when field n exists.
int Core_FindArgument(const char *text, int n, int *count, const char **start, const char **end);
// Copies the field's characters (a doubled quote becomes one), at most size - 1; always 1.
int Core_CopyArgument(const char *start, const char *end, char *buffer, int size);
int Core_CountArguments(const char *text, int *count);
// Field n unquoted; an empty buffer and 0 when it does not exist.
int Core_GetArgument(const char *text, int n, char *buffer, int size);
int Core_GetArgumentStart(const char *text, int n, const char **start);
// The field after the first field "-name" or "/name" (name without case); 0 with an empty
// buffer when there is none or nothing follows it.
int Core_GetSwitchValue(const char *text, const char *name, char *buffer, int size);
