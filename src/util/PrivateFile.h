// Files the broker writes (reports, dumps, the trace output, persistence files): readable and writable by the
// broker's user only, whatever the umask, and never written through a symbolic link. Knows files, not their content.
#pragma once
#include <cstdio>

constexpr int PRIVATE_FILE_MODE = 0600;

// Opens the file for writing, created with mode 0600 when it does not exist. An existing regular file gets mode
// 0600 before anything is written (and is then truncated, unless `append` is set). Refused with a warning: a
// symbolic link (its target is left untouched), a regular file with more than one name (a hard link would make
// the broker write into another file), and a file whose mode cannot be set. A device or a pipe that has a
// reader is written as it is: its mode belongs to the system. Null when the file did not open; errno says why.
FILE* PrivateFile_open(const char* name, int append);

// Sets mode 0600 on an existing regular file the broker wrote before (an older generation of a persistence file),
// never through a symbolic link. 0, or -1 when there is no such file or its mode cannot be set.
int PrivateFile_restrict(const char* name);
