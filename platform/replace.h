// Linux stand-in for replacing a file by another in one step (the move that overwrites).
// Writers that must never leave a half-written file build the new text in a temporary file
// beside the target and put it in place with this call.
#pragma once

// Renames from over to (replacing an existing to) and commits the folder entry to the disk.
// 1 on success; 0 with the system error number in *error, and both files left as they were.
int Platform_ReplaceFile(const char *from, const char *to, int *error);
