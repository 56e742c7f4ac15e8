// The tracked heap: every allocation of the broker's own modules, guarded by eyecatchers and indexed by address,
// so that sizes, overruns, bad frees and leaks are known. Knows nothing of what the blocks hold.
#include "util/Heap.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "log/FFDC.h"
#include "log/Log.h"

namespace {

constexpr uint32_t EYECATCHER = 0x88888888;
constexpr size_t ROUNDING = 16;
constexpr size_t EYECATCHER_SIZE = sizeof(uint32_t);
constexpr size_t SCAN_CONTENT_CHARS = 10;
constexpr char SECRET_TEXT[] = "(secret)"; // what a scan or dump shows in place of a secret block's bytes
constexpr int HEAP_MESSAGE = 13;
constexpr int FIRST_BUCKET_BITS = 10; // 1024 buckets at first; the index doubles when it holds more items than buckets

// One live block. The record lives in the same allocation, directly in front of the user area, so that an
// allocation costs one malloc: [record, ending in the start eyecatcher][user area][end eyecatcher]. The record is
// never at the far side of the user area, where an overrun would reach it first. It is exactly 32 bytes, so the
// user area is as well aligned as plain malloc's result; its last word is the block's start eyecatcher.
struct HeapItem {
    HeapItem* next;      // the next item in the same bucket of the address index
    const char* file;    // the caller's source file name, kept as given: it lives as long as the program
    size_t size;         // the rounded size of the user area
    uint32_t line : 31;  // the caller's source line
    uint32_t secret : 1; // the block holds a secret: wiped when released, never shown by a scan or dump
    uint32_t eyecatcher; // the start eyecatcher, the word directly before the user area
};
constexpr size_t AREA_OFFSET = sizeof(HeapItem); // from the start of the allocation to the user area

static_assert(sizeof(HeapItem) == 32 && offsetof(HeapItem, eyecatcher) == AREA_OFFSET - EYECATCHER_SIZE,
              "the start eyecatcher is the word directly before the user area");
static_assert(ROUNDING % EYECATCHER_SIZE == 0);
static_assert(AREA_OFFSET % alignof(std::max_align_t) == 0, "user areas stay as well aligned as malloc's");

// The address index: a hash table of items chained through their `next` fields, in plain memory (the heap cannot
// allocate through itself). The order of block addresses, which the scan and the dump need, is made only then.
HeapItem** buckets = nullptr;
size_t bucket_count = 0; // 0 or a power of two
int bucket_bits = 0;
size_t item_count = 0;
// Room to sort the items by address, kept ready as the index grows: a scan or dump taken by an FFDC report (from
// the segmentation-fault handler, perhaps) allocates nothing.
HeapItem** sort_space = nullptr;
size_t sort_capacity = 0;

bool initialized = false;
HeapInfo state = {0, 0};

void Heap_ensureInitialized()
{
    if (!initialized) [[unlikely]]
        Heap_initialize();
}

char* Heap_userArea(HeapItem* item)
{
    return reinterpret_cast<char*>(item) + AREA_OFFSET;
}

// The block as the scan shows it: the start eyecatcher, the user area, the end eyecatcher.
char* Heap_block(HeapItem* item)
{
    return Heap_userArea(item) - EYECATCHER_SIZE;
}

size_t Heap_allocationSize(size_t size)
{
    return AREA_OFFSET + size + EYECATCHER_SIZE;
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
    if (size > SIZE_MAX - ROUNDING - AREA_OFFSET - EYECATCHER_SIZE)
        return false;
    *rounded = (size + ROUNDING - 1) / ROUNDING * ROUNDING;
    return true;
}

// Computed on the integer value of the address: `area` may be any address at all, and is never read before it is
// found in the index.
size_t Heap_bucketOf(const void* area, int bits)
{
    constexpr uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ULL; // spreads the aligned addresses over the buckets
    uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(area)) / alignof(std::max_align_t);
    return static_cast<size_t>((key * MULTIPLIER) >> (64 - bits));
}

HeapItem* Heap_findItem(void* area)
{
    if (bucket_count == 0)
        return nullptr;
    for (HeapItem* item = buckets[Heap_bucketOf(area, bucket_bits)]; item != nullptr; item = item->next) {
        if (Heap_userArea(item) == area)
            return item;
    }
    return nullptr;
}

// Moves the index to twice as many buckets; when that memory cannot be had, the chains just grow longer.
void Heap_growIndex()
{
    int bits = (bucket_count == 0) ? FIRST_BUCKET_BITS : bucket_bits + 1;
    size_t count = static_cast<size_t>(1) << bits;
    auto* grown = static_cast<HeapItem**>(calloc(count, sizeof(HeapItem*)));
    if (grown == nullptr)
        return;
    for (size_t b = 0; b < bucket_count; ++b) {
        HeapItem* item = buckets[b];
        while (item != nullptr) {
            HeapItem* following = item->next;
            HeapItem** head = &grown[Heap_bucketOf(Heap_userArea(item), bits)];
            item->next = *head;
            *head = item;
            item = following;
        }
    }
    free(buckets);
    buckets = grown;
    bucket_count = count;
    bucket_bits = bits;
    auto* space = static_cast<HeapItem**>(realloc(sort_space, count * sizeof(HeapItem*)));
    if (space != nullptr) { // otherwise the old room stays, and a scan beyond it takes the slow road
        sort_space = space;
        sort_capacity = count;
    }
}

// Adds an item to the index; false only when the index has no memory at all.
bool Heap_index(HeapItem* item)
{
    if (item_count >= bucket_count) [[unlikely]]
        Heap_growIndex();
    if (bucket_count == 0)
        return false;
    HeapItem** head = &buckets[Heap_bucketOf(Heap_userArea(item), bucket_bits)];
    item->next = *head;
    *head = item;
    ++item_count;
    return true;
}

void Heap_unindex(HeapItem* item)
{
    for (HeapItem** link = &buckets[Heap_bucketOf(Heap_userArea(item), bucket_bits)]; *link != nullptr;
         link = &(*link)->next) {
        if (*link == item) {
            *link = item->next;
            --item_count;
            return;
        }
    }
}

// A damaged eyecatcher is reported and the operation goes on.
void Heap_checkEyecatchers(const char* file, int line, HeapItem* item)
{
    const char* area = Heap_userArea(item);
    uint32_t word;
    memcpy(&word, area - EYECATCHER_SIZE, EYECATCHER_SIZE);
    if (word != EYECATCHER) [[unlikely]]
        Log_message(LOG_SEVERE, HEAP_MESSAGE, "Invalid %s eyecatcher %d in heap item at file %s line %d", "start",
                    static_cast<int32_t>(word), file, line);
    memcpy(&word, area + item->size, EYECATCHER_SIZE);
    if (word != EYECATCHER) [[unlikely]]
        Log_message(LOG_SEVERE, HEAP_MESSAGE, "Invalid %s eyecatcher %d in heap item at file %s line %d", "end",
                    static_cast<int32_t>(word), file, line);
}

void Heap_addToCurrent(size_t size)
{
    state.current_size += size;
    if (state.current_size > state.max_size)
        state.max_size = state.current_size;
}

bool Heap_isBefore(const HeapItem* one, const HeapItem* other)
{
    return reinterpret_cast<uintptr_t>(one) < reinterpret_cast<uintptr_t>(other);
}

// The live item at the lowest address above `after` (any address when null); null when there is none. The slow
// road through the index in address order, for when there is no room to sort it.
HeapItem* Heap_nextByAddress(const HeapItem* after)
{
    HeapItem* lowest = nullptr;
    for (size_t b = 0; b < bucket_count; ++b) {
        for (HeapItem* item = buckets[b]; item != nullptr; item = item->next) {
            if ((after == nullptr || Heap_isBefore(after, item)) && (lowest == nullptr || Heap_isBefore(item, lowest)))
                lowest = item;
        }
    }
    return lowest;
}

// Calls `visit` for every live item in block-address order until it gives a non-zero result, which is returned.
// The index must not change meanwhile.
template <typename Visit>
int Heap_forEachByAddress(Visit visit)
{
    int rc = 0;
    if (item_count > sort_capacity) {
        for (HeapItem* item = Heap_nextByAddress(nullptr); item != nullptr && rc == 0; item = Heap_nextByAddress(item))
            rc = visit(item);
        return rc;
    }
    size_t count = 0;
    for (size_t b = 0; b < bucket_count; ++b) {
        for (HeapItem* item = buckets[b]; item != nullptr; item = item->next)
            sort_space[count++] = item;
    }
    std::sort(sort_space, sort_space + count, Heap_isBefore);
    for (size_t i = 0; i < count && rc == 0; ++i)
        rc = visit(sort_space[i]);
    return rc;
}

// A resize of a secret block never leaves the old bytes behind, as realloc would when it moves the block: the
// record and the bytes that stay go to a new allocation, and the old one is wiped before it is freed. The item is
// out of the index; null when there is no memory, the old block unchanged.
HeapItem* Heap_moveSecret(HeapItem* item, size_t rounded)
{
    auto* moved = static_cast<HeapItem*>(malloc(Heap_allocationSize(rounded)));
    if (moved == nullptr)
        return nullptr;
    memcpy(moved, item, AREA_OFFSET + std::min(item->size, rounded));
    OPENSSL_cleanse(item, Heap_allocationSize(item->size));
    free(item);
    return moved;
}

// The dump's record of a secret block keeps its shape (address, size, that many bytes, so that a dump reader
// stays in step), but the bytes are the text "(secret)" with the block's file and line, cut to the size and
// padded with NULs.
int Heap_dumpSecret(FILE* file, const HeapItem* item)
{
    char text[128];
    int length = snprintf(text, sizeof(text), "%s %s line %u", SECRET_TEXT, item->file != nullptr ? item->file : "",
                          static_cast<unsigned>(item->line));
    size_t shown = std::min({static_cast<size_t>(length < 0 ? 0 : length), item->size, sizeof(text) - 1});
    if (shown > 0 && fwrite(text, shown, 1, file) != 1)
        return -1;
    for (size_t written = shown; written < item->size; ++written) {
        if (fputc('\0', file) == EOF)
            return -1;
    }
    return 0;
}

} // namespace

int Heap_initialize()
{
    // Called again while blocks are live (a second start in one process), the index is kept: forgetting it would
    // turn every later release into a report of an unknown address.
    if (initialized && item_count > 0)
        return 0;
    if (bucket_count == 0)
        Heap_growIndex(); // when this fails, the first allocation tries again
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
    void* memory = Heap_roundUp(size, &rounded) ? malloc(Heap_allocationSize(rounded)) : nullptr;
    if (memory == nullptr) {
        Log_message(LOG_ERROR, HEAP_MESSAGE, "Memory allocation error");
        return nullptr;
    }

    auto* item = static_cast<HeapItem*>(memory);
    item->file = file;
    item->line = static_cast<uint32_t>(line);
    item->secret = 0;
    item->size = rounded;
    Heap_writeEyecatchers(item);
    if (!Heap_index(item)) {
        free(memory);
        Log_message(LOG_ERROR, HEAP_MESSAGE, "Memory allocation error");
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

    // Until the resize has worked the item stays counted as it was: on failure the caller still owns the old area,
    // unchanged and indexed, as with realloc.
    size_t rounded = 0;
    if (!Heap_roundUp(size, &rounded)) {
        Log_message(LOG_ERROR, HEAP_MESSAGE, "Memory allocation error");
        return nullptr;
    }
    // The record moves with the block, and the index's chains run through the records: out of the index first.
    Heap_unindex(item);
    auto* moved = item->secret ? Heap_moveSecret(item, rounded)
                               : static_cast<HeapItem*>(realloc(item, Heap_allocationSize(rounded)));
    if (moved == nullptr) {
        Heap_index(item); // cannot fail: the index has its buckets
        Log_message(LOG_ERROR, HEAP_MESSAGE, "Memory allocation error");
        return nullptr;
    }

    state.current_size -= moved->size;
    Heap_addToCurrent(rounded);
    moved->file = file;
    moved->line = static_cast<uint32_t>(line);
    moved->size = rounded;
    Heap_writeEyecatchers(moved);
    Heap_index(moved);
    return Heap_userArea(moved);
}

void Heap_release(const char* file, int line, void* area)
{
    Heap_ensureInitialized();
    HeapItem* item = (area == nullptr) ? nullptr : Heap_findItem(area);
    if (item == nullptr) {
        Log_message(LOG_SEVERE, HEAP_MESSAGE, "Failed to remove heap item at file %s line %d", file, line);
        return;
    }
    // The report of a damaged eyecatcher may itself allocate and release (and so move the index to more buckets):
    // the item is taken out of the index only afterwards.
    Heap_checkEyecatchers(file, line, item);
    Heap_unindex(item);
    state.current_size -= item->size;
    if (item->secret)
        OPENSSL_cleanse(Heap_userArea(item), item->size);
    free(item);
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

void* Heap_allocateSecret(const char* file, int line, size_t size)
{
    void* area = Heap_allocate(file, line, size);
    if (area != nullptr)
        Heap_findItem(area)->secret = 1;
    return area;
}

bool Heap_isSecret(const void* area)
{
    HeapItem* item = (area == nullptr) ? nullptr : Heap_findItem(const_cast<void*>(area));
    return item != nullptr && item->secret;
}

char* Heap_strdupSecret(const char* file, int line, const char* text)
{
    if (text == nullptr)
        return nullptr;
    size_t length = strlen(text) + 1;
    auto* copy = static_cast<char*>(Heap_allocateSecret(file, line, length));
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
    Heap_forEachByAddress([file](HeapItem* item) {
        fprintf(file, "Heap element size %zu, line %d, file %s, ptr %p\n", item->size, item->line,
                item->file != nullptr ? item->file : "", static_cast<void*>(Heap_block(item)));
        // The first characters from the start eyecatcher on, never reading past the end eyecatcher.
        const char* start = Heap_block(item);
        size_t available = item->size + 2 * EYECATCHER_SIZE;
        int shown = static_cast<int>((available < SCAN_CONTENT_CHARS) ? available : SCAN_CONTENT_CHARS);
        if (item->secret)
            fprintf(file, "  Content %s\n", SECRET_TEXT);
        else
            fprintf(file, "  Content %.*s\n", shown, start);
        return 0;
    });
    fprintf(file, "Heap scan end\n");
}

int Heap_dump(FILE* file)
{
    Heap_ensureInitialized();
    return Heap_forEachByAddress([file](HeapItem* item) {
        void* area = Heap_userArea(item);
        auto size = static_cast<int32_t>(item->size);
        if (fwrite(&area, sizeof(area), 1, file) != 1 || fwrite(&size, sizeof(size), 1, file) != 1)
            return -1;
        if (item->secret)
            return Heap_dumpSecret(file, item);
        if (item->size > 0 && fwrite(area, item->size, 1, file) != 1)
            return -1;
        return 0;
    });
}
