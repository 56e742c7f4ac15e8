// The tracked heap: every allocation of the broker's own modules, guarded by eyecatchers and indexed by address,
// so that sizes, overruns, bad frees and leaks are known. Knows nothing of what the blocks hold.
#include "util/Heap.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log/FFDC.h"
#include "log/Log.h"
#include "util/Tree.h"

namespace {

constexpr uint32_t EYECATCHER = 0x88888888;
constexpr size_t ROUNDING = 16;
constexpr size_t EYECATCHER_SIZE = sizeof(uint32_t);
// The user area starts one full alignment unit into the block, so that it is as well aligned as plain malloc's
// result; the start eyecatcher is the word directly before it.
constexpr size_t HEADER_SIZE = alignof(std::max_align_t);
constexpr size_t SCAN_CONTENT_CHARS = 10;
constexpr int HEAP_MESSAGE = 13;

static_assert(HEADER_SIZE >= EYECATCHER_SIZE && ROUNDING % EYECATCHER_SIZE == 0);

struct HeapItem {
    char* file; // plain copy of the caller's source file name
    int line;
    void* ptr;   // the whole block: header ending in the start eyecatcher, user area, end eyecatcher
    size_t size; // the rounded size of the user area
};

Tree heap;
bool initialized = false;
HeapInfo state = {0, 0};

int Heap_compareItems(void* content, void* other, int contentFlag)
{
    auto nodeBlock = reinterpret_cast<uintptr_t>(static_cast<HeapItem*>(content)->ptr);
    auto otherBlock = reinterpret_cast<uintptr_t>(contentFlag ? static_cast<HeapItem*>(other)->ptr : other);
    return (nodeBlock > otherBlock) ? -1 : (nodeBlock == otherBlock) ? 0 : 1;
}

void Heap_ensureInitialized()
{
    if (!initialized)
        Heap_initialize();
}

char* Heap_userArea(const HeapItem* item)
{
    return static_cast<char*>(item->ptr) + HEADER_SIZE;
}

// The block a user area would belong to; computed on the integer value, since `area` may be any address at all.
void* Heap_blockOf(void* area)
{
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(area) - HEADER_SIZE);
}

size_t Heap_blockSize(size_t size)
{
    return HEADER_SIZE + size + EYECATCHER_SIZE;
}

void Heap_writeEyecatchers(HeapItem* item)
{
    char* area = Heap_userArea(item);
    memcpy(area - EYECATCHER_SIZE, &EYECATCHER, EYECATCHER_SIZE);
    memcpy(area + item->size, &EYECATCHER, EYECATCHER_SIZE);
}

// Raises a size to the next multiple of 16; false when that (with the block overhead) would not fit in a size_t.
bool Heap_roundUp(size_t size, size_t* rounded)
{
    if (size > SIZE_MAX - ROUNDING - HEADER_SIZE - EYECATCHER_SIZE)
        return false;
    *rounded = (size + ROUNDING - 1) / ROUNDING * ROUNDING;
    return true;
}

// The size an item declares in the index: the record, the file-name copy, and the whole block.
int Heap_declaredSize(const HeapItem* item)
{
    size_t total = sizeof(HeapItem) + strlen(item->file) + 1 + Heap_blockSize(item->size);
    return (total > INT32_MAX) ? INT32_MAX : static_cast<int>(total);
}

HeapItem* Heap_findItem(void* area)
{
    TreeNode* node = Tree_find(&heap, Heap_blockOf(area));
    return (node == nullptr) ? nullptr : static_cast<HeapItem*>(node->content);
}

// A damaged eyecatcher is reported and the operation goes on.
void Heap_checkEyecatchers(const char* file, int line, const HeapItem* item)
{
    const char* area = Heap_userArea(item);
    uint32_t word;
    memcpy(&word, area - EYECATCHER_SIZE, EYECATCHER_SIZE);
    if (word != EYECATCHER)
        Log_message(LOG_SEVERE, HEAP_MESSAGE, "Invalid %s eyecatcher %d in heap item at file %s line %d", "start",
                    static_cast<int32_t>(word), file, line);
    memcpy(&word, area + item->size, EYECATCHER_SIZE);
    if (word != EYECATCHER)
        Log_message(LOG_SEVERE, HEAP_MESSAGE, "Invalid %s eyecatcher %d in heap item at file %s line %d", "end",
                    static_cast<int32_t>(word), file, line);
}

void Heap_addToCurrent(size_t size)
{
    state.current_size += size;
    if (state.current_size > state.max_size)
        state.max_size = state.current_size;
}

char* Heap_copyName(const char* file)
{
    if (file == nullptr)
        file = "";
    size_t length = strlen(file) + 1;
    auto* copy = static_cast<char*>(malloc(length));
    if (copy != nullptr)
        memcpy(copy, file, length);
    return copy;
}

// Adds an item to the index; false when the index could not allocate its node.
bool Heap_index(HeapItem* item)
{
    int countBefore = heap.count;
    Tree_add(&heap, item, Heap_declaredSize(item));
    return heap.count > countBefore;
}

void Heap_freeItem(HeapItem* item)
{
    free(item->ptr);
    free(item->file);
    free(item);
}

} // namespace

int Heap_initialize()
{
    // Called again while blocks are live (a second start in one process), the index is kept: forgetting it would
    // turn every later release into a report of an unknown address.
    if (initialized && heap.count > 0)
        return 0;
    Tree_initialize(&heap, Heap_compareItems);
    heap.heap_tracking = 0; // the heap's own index cannot allocate through itself
    state.current_size = 0;
    state.max_size = 0;
    initialized = true;
    return 0;
}

void Heap_terminate()
{
    if (state.current_size > 0)
        Broker_recordFFDC("Some memory not freed at shutdown, possible memory leak");
}

void* Heap_allocate(const char* file, int line, size_t size)
{
    Heap_ensureInitialized();
    size_t rounded = 0;
    auto* item = static_cast<HeapItem*>(malloc(sizeof(HeapItem)));
    char* name = (item == nullptr) ? nullptr : Heap_copyName(file);
    void* block = (name == nullptr || !Heap_roundUp(size, &rounded)) ? nullptr : malloc(Heap_blockSize(rounded));
    if (block == nullptr) {
        Log_message(LOG_ERROR, HEAP_MESSAGE, "Memory allocation error");
        free(name);
        free(item);
        return nullptr;
    }

    item->file = name;
    item->line = line;
    item->ptr = block;
    item->size = rounded;
    Heap_writeEyecatchers(item);
    if (!Heap_index(item)) {
        Log_message(LOG_ERROR, HEAP_MESSAGE, "Memory allocation error");
        Heap_freeItem(item);
        return nullptr;
    }
    Heap_addToCurrent(rounded);
    return Heap_userArea(item);
}

void* Heap_reallocate(const char* file, int line, void* area, size_t size)
{
    Heap_ensureInitialized();
    HeapItem* item = (area == nullptr) ? nullptr : Heap_findItem(area);
    if (item == nullptr) {
        Log_message(LOG_SEVERE, HEAP_MESSAGE, "Failed to reallocate heap item at file %s line %d", file, line);
        return nullptr;
    }
    Heap_checkEyecatchers(file, line, item);

    // Until the resize has worked the item stays indexed and counted as it was: on failure the caller still owns
    // the old area, unchanged, as with realloc.
    size_t rounded = 0;
    char* name = Heap_copyName(file);
    void* block = nullptr;
    if (name != nullptr && Heap_roundUp(size, &rounded))
        block = realloc(item->ptr, Heap_blockSize(rounded));
    if (block == nullptr) {
        Log_message(LOG_ERROR, HEAP_MESSAGE, "Memory allocation error");
        free(name);
        return nullptr;
    }

    // The item is keyed by its old block address: take it out by content before `ptr` changes.
    Tree_remove(&heap, item);
    state.current_size -= item->size;
    Heap_addToCurrent(rounded);

    free(item->file);
    item->file = name;
    item->line = line;
    item->ptr = block;
    item->size = rounded;
    Heap_writeEyecatchers(item);
    if (!Heap_index(item)) { // the content has moved out of the old area already: nothing left to give back
        Log_message(LOG_ERROR, HEAP_MESSAGE, "Memory allocation error");
        state.current_size -= item->size;
        Heap_freeItem(item);
        return nullptr;
    }
    return Heap_userArea(item);
}

void Heap_release(const char* file, int line, void* area)
{
    Heap_ensureInitialized();
    HeapItem* item = (area == nullptr) ? nullptr : Heap_findItem(area);
    if (item == nullptr) {
        Log_message(LOG_SEVERE, HEAP_MESSAGE, "Failed to remove heap item at file %s line %d", file, line);
        return;
    }
    // The report of a damaged eyecatcher may itself allocate and release; the item is held by content, not by
    // node, because removals elsewhere in the index may move contents between nodes.
    Heap_checkEyecatchers(file, line, item);
    Tree_remove(&heap, item);
    state.current_size -= item->size;
    Heap_freeItem(item);
}

char* Heap_strdup(const char* file, int line, const char* text)
{
    if (text == nullptr)
        return nullptr;
    size_t length = strlen(text) + 1;
    auto* copy = static_cast<char*>(Heap_allocate(file, line, length));
    if (copy != nullptr)
        memcpy(copy, text, length);
    return copy;
}

HeapInfo* Heap_get_info()
{
    return &state;
}

void Heap_scan(FILE* file)
{
    Heap_ensureInitialized();
    fprintf(file, "Heap scan start, total %zu bytes\n", state.current_size);
    TreeNode* node = nullptr;
    while ((node = Tree_nextElement(&heap, node)) != nullptr) {
        auto* item = static_cast<HeapItem*>(node->content);
        fprintf(file, "Heap element size %zu, line %d, file %s, ptr %p\n", item->size, item->line, item->file,
                item->ptr);
        // The first characters from the start eyecatcher on, never reading past the end eyecatcher.
        const char* start = Heap_userArea(item) - EYECATCHER_SIZE;
        size_t available = item->size + 2 * EYECATCHER_SIZE;
        int shown = static_cast<int>((available < SCAN_CONTENT_CHARS) ? available : SCAN_CONTENT_CHARS);
        fprintf(file, "  Content %.*s\n", shown, start);
    }
    fprintf(file, "Heap scan end\n");
}

int Heap_dump(FILE* file)
{
    Heap_ensureInitialized();
    TreeNode* node = nullptr;
    while ((node = Tree_nextElement(&heap, node)) != nullptr) {
        auto* item = static_cast<HeapItem*>(node->content);
        void* area = Heap_userArea(item);
        auto size = static_cast<int32_t>(item->size);
        if (fwrite(&area, sizeof(area), 1, file) != 1 || fwrite(&size, sizeof(size), 1, file) != 1)
            return -1;
        if (item->size > 0 && fwrite(area, item->size, 1, file) != 1)
            return -1;
    }
    return 0;
}
