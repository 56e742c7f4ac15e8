// The tracked heap: every allocation of the broker's own modules, guarded by eyecatchers and indexed by address,
// so that sizes, overruns, bad frees and leaks are known. Knows nothing of what the blocks hold.
#pragma once
#include <cstddef>
#include <cstdio>

struct HeapInfo {
    size_t current_size; // sum of the rounded sizes of all live blocks
    size_t max_size;     // the highest current size seen
};

// Sizes are rounded up to multiples of 16 (a size beyond 64 GiB is refused as a failed allocation) and areas are
// aligned as malloc's. Releasing or resizing an address the heap never handed out (null included) is reported at
// severe level and changes nothing; a failed resize reports the error, returns null and leaves the old area as it
// was. The source file name is kept with the block, not
// copied: it must live as long as the program, as the __FILE_NAME__ that the macros below pass does.
int Heap_initialize();
void Heap_terminate();
void* Heap_allocate(const char* file, int line, size_t size);
void* Heap_reallocate(const char* file, int line, void* area, size_t size);
void Heap_release(const char* file, int line, void* area);
char* Heap_strdup(const char* file, int line, const char* text);

// Blocks that hold a secret (a stored password or hash, a bridge password): the content is wiped before the memory
// goes back to the system (on release, and from the old place when a resize moves it), and the scan and the dump
// show only the block's size, file and line and the text "(secret)" in place of its bytes. A resize keeps the mark.
void* Heap_allocateSecret(const char* file, int line, size_t size);
char* Heap_strdupSecret(const char* file, int line, const char* text);
// Whether the area is a tracked block marked secret (false for any other memory), so that a copy can be marked too.
bool Heap_isSecret(const void* area);
HeapInfo* Heap_get_info();
void Heap_scan(FILE* file);
int Heap_dump(FILE* file);

// Every module allocates through these, so each block carries the name of its source file and line.
#define HEAP_ALLOC(size) Heap_allocate(__FILE_NAME__, __LINE__, (size))
#define HEAP_REALLOC(area, size) Heap_reallocate(__FILE_NAME__, __LINE__, (area), (size))
#define HEAP_FREE(area) Heap_release(__FILE_NAME__, __LINE__, (area))
#define HEAP_STRDUP(text) Heap_strdup(__FILE_NAME__, __LINE__, (text))
#define HEAP_ALLOC_SECRET(size) Heap_allocateSecret(__FILE_NAME__, __LINE__, (size))
#define HEAP_STRDUP_SECRET(text) Heap_strdupSecret(__FILE_NAME__, __LINE__, (text))
