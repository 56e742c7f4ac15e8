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
constexpr int FIRST_SLOT_BITS = 11; // 2048 slots at first; the index doubles when three quarters are taken

// One live block. The record lives in the same allocation, directly in front of the user area, so that an
// allocation costs one malloc: [record, ending in the start eyecatcher][user area][end eyecatcher]. The record is
// never at the far side of the user area, where an overrun would reach it first. It is exactly 16 bytes, so the
// user area is as well aligned as plain malloc's result; its last word is the block's start eyecatcher. The size
// is kept in units of the rounding and the source file as its number in the table of file names, so that the
// record of a small block costs no more than its own bytes.
struct HeapItem {
    uint32_t units;      // the rounded size of the user area, in units of ROUNDING
    uint32_t line : 31;  // the caller's source line
    uint32_t secret : 1; // the block holds a secret: wiped when released, never shown by a scan or dump
    uint32_t file;       // the caller's source file: its number in the table of file names (0: none)
    uint32_t eyecatcher; // the start eyecatcher, the word directly before the user area
};
constexpr size_t AREA_OFFSET = sizeof(HeapItem); // from the start of the allocation to the user area
constexpr size_t MAX_ROUNDED_SIZE = static_cast<size_t>(UINT32_MAX) * ROUNDING; // what `units` can express

static_assert(sizeof(HeapItem) == 16 && offsetof(HeapItem, eyecatcher) == AREA_OFFSET - EYECATCHER_SIZE,
              "the start eyecatcher is the word directly before the user area");
static_assert(ROUNDING % EYECATCHER_SIZE == 0);
static_assert(AREA_OFFSET % alignof(std::max_align_t) == 0, "user areas stay as well aligned as malloc's");

// The source file names the records refer to, each kept as given (it lives as long as the program) under the
// number it got at its first allocation; looked up by the name's address in a table of their own. A program with
// more distinct names than the table holds shows the later ones without a name (none of ours comes close).
constexpr uint32_t FILE_SLOTS = 4096;
constexpr uint32_t MAX_FILES = FILE_SLOTS * 3 / 4;
const char* file_names[MAX_FILES + 1] = {nullptr}; // number 0 stands for no name
uint32_t file_count = 0;
uint32_t file_slots[FILE_SLOTS] = {0}; // numbers of file_names by the address of the name, 0 for an empty slot

// The address index: an open-addressing table of the live items (linear probing, no tombstones), in plain memory
// (the heap cannot allocate through itself). The order of block addresses, which the scan and the dump need, is
// made only then.
HeapItem** slots = nullptr;
size_t slot_count = 0; // 0 or a power of two
int slot_bits = 0;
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

size_t Heap_size(const HeapItem* item)
{
    return static_cast<size_t>(item->units) * ROUNDING;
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
    memcpy(area + Heap_size(item), &EYECATCHER, EYECATCHER_SIZE);
}

// Raises a size to the next multiple of 16; false when that would not fit in a record.
bool Heap_roundUp(size_t size, size_t* rounded)
{
    if (size > MAX_ROUNDED_SIZE)
        return false;
    *rounded = (size + ROUNDING - 1) / ROUNDING * ROUNDING;
    return true;
}

// Computed on the integer value of an address: it may be any address at all, and is never read for this.
size_t Heap_hash(const void* address, int bits)
{
    constexpr uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ULL; // spreads the aligned addresses over the table
    uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) / alignof(std::max_align_t);
    return static_cast<size_t>((key * MULTIPLIER) >> (64 - bits));
}

const char* Heap_fileName(const HeapItem* item)
{
    const char* name = (item->file == 0) ? nullptr : file_names[item->file];
    return (name != nullptr) ? name : "";
}

// The number of a source file name, given it at its first use.
uint32_t Heap_fileNumber(const char* file)
{
    constexpr int FILE_SLOT_BITS = 12;
    static_assert(FILE_SLOTS == (1u << FILE_SLOT_BITS));
    if (file == nullptr)
        return 0;
    size_t slot = Heap_hash(file, FILE_SLOT_BITS);
    while (file_slots[slot] != 0) {
        if (file_names[file_slots[slot]] == file)
            return file_slots[slot];
        slot = (slot + 1) & (FILE_SLOTS - 1);
    }
    if (file_count >= MAX_FILES)
        return 0; // no room: the block is shown without a name
    file_names[++file_count] = file;
    file_slots[slot] = file_count;
    return file_count;
}

// Where an item's slot is, or the empty slot that ends its probe; the table must have slots.
size_t Heap_probe(const void* item)
{
    size_t slot = Heap_hash(item, slot_bits);
    while (slots[slot] != nullptr && slots[slot] != item)
        slot = (slot + 1) & (slot_count - 1);
    return slot;
}

// The item whose user area `area` is; null for any other address, which is compared, never read.
HeapItem* Heap_findItem(void* area)
{
    if (slot_count == 0)
        return nullptr;
    auto* candidate = reinterpret_cast<HeapItem*>(reinterpret_cast<uintptr_t>(area) - AREA_OFFSET);
    return slots[Heap_probe(candidate)];
}

// Moves the index to twice as many slots; when that memory cannot be had, the table fills further.
void Heap_growIndex()
{
    int bits = (slot_count == 0) ? FIRST_SLOT_BITS : slot_bits + 1;
    size_t count = static_cast<size_t>(1) << bits;
    auto* grown = static_cast<HeapItem**>(calloc(count, sizeof(HeapItem*)));
    if (grown == nullptr)
        return;
    HeapItem** old = slots;
    size_t old_count = slot_count;
    slots = grown;
    slot_count = count;
    slot_bits = bits;
    for (size_t s = 0; s < old_count; ++s) {
        if (old[s] != nullptr)
            slots[Heap_probe(old[s])] = old[s];
    }
    free(old);
    size_t room = count * 3 / 4; // the most items the table holds before it grows again
    auto* space = static_cast<HeapItem**>(realloc(sort_space, room * sizeof(HeapItem*)));
    if (space != nullptr) { // otherwise the old room stays, and a scan beyond it takes the slow road
        sort_space = space;
        sort_capacity = room;
    }
}

// Adds an item to the index; false only when the index has no room at all.
bool Heap_index(HeapItem* item)
{
    if ((item_count + 1) * 4 > slot_count * 3) [[unlikely]]
        Heap_growIndex();
    if (item_count + 1 >= slot_count) // one slot stays empty, so that every probe ends
        return false;
    slots[Heap_probe(item)] = item;
    ++item_count;
    return true;
}

// Takes the item's slot out and moves later items of the same probe run back into the hole, so that no probe
// ever stops short of an item.
void Heap_unindex(HeapItem* item)
{
    size_t hole = Heap_probe(item);
    if (slots[hole] == nullptr)
        return;
    slots[hole] = nullptr;
    --item_count;
    for (size_t next = (hole + 1) & (slot_count - 1); slots[next] != nullptr; next = (next + 1) & (slot_count - 1)) {
        size_t home = Heap_hash(slots[next], slot_bits);
        // The item at `next` may fill the hole when its home is not within (hole, next], cyclically.
        bool reachable = (hole <= next) ? (home <= hole || home > next) : (home <= hole && home > next);
        if (reachable) {
            slots[hole] = slots[next];
            slots[next] = nullptr;
            hole = next;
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
    memcpy(&word, area + Heap_size(item), EYECATCHER_SIZE);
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
    for (size_t s = 0; s < slot_count; ++s) {
        HeapItem* item = slots[s];
        if (item != nullptr && (after == nullptr || Heap_isBefore(after, item)) &&
            (lowest == nullptr || Heap_isBefore(item, lowest)))
            lowest = item;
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
    for (size_t s = 0; s < slot_count; ++s) {
        if (slots[s] != nullptr)
            sort_space[count++] = slots[s];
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
    memcpy(moved, item, AREA_OFFSET + std::min(Heap_size(item), rounded));
    OPENSSL_cleanse(item, Heap_allocationSize(Heap_size(item)));
    free(item);
    return moved;
}

// The dump's record of a secret block keeps its shape (address, size, that many bytes, so that a dump reader
// stays in step), but the bytes are the text "(secret)" with the block's file and line, cut to the size and
// padded with NULs.
int Heap_dumpSecret(FILE* file, const HeapItem* item)
{
    char text[128];
    int length = snprintf(text, sizeof(text), "%s %s line %u", SECRET_TEXT, Heap_fileName(item),
                          static_cast<unsigned>(item->line));
    size_t shown = std::min({static_cast<size_t>(length < 0 ? 0 : length), Heap_size(item), sizeof(text) - 1});
    if (shown > 0 && fwrite(text, shown, 1, file) != 1)
        return -1;
    for (size_t written = shown; written < Heap_size(item); ++written) {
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
    if (slot_count == 0)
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
    item->units = static_cast<uint32_t>(rounded / ROUNDING);
    item->line = static_cast<uint32_t>(line);
    item->secret = 0;
    item->file = Heap_fileNumber(file);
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
        Heap_index(item); // cannot fail: the slot it just left is free
        Log_message(LOG_ERROR, HEAP_MESSAGE, "Memory allocation error");
        return nullptr;
    }

    state.current_size -= Heap_size(moved);
    Heap_addToCurrent(rounded);
    moved->units = static_cast<uint32_t>(rounded / ROUNDING);
    moved->line = static_cast<uint32_t>(line);
    moved->file = Heap_fileNumber(file);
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
    state.current_size -= Heap_size(item);
    if (item->secret)
        OPENSSL_cleanse(Heap_userArea(item), Heap_size(item));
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
        fprintf(file, "Heap element size %zu, line %d, file %s, ptr %p\n", Heap_size(item), item->line,
                Heap_fileName(item), static_cast<void*>(Heap_block(item)));
        // The first characters from the start eyecatcher on, never reading past the end eyecatcher.
        const char* start = Heap_block(item);
        size_t available = Heap_size(item) + 2 * EYECATCHER_SIZE;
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
        auto size = static_cast<int32_t>(Heap_size(item));
        if (fwrite(&area, sizeof(area), 1, file) != 1 || fwrite(&size, sizeof(size), 1, file) != 1)
            return -1;
        if (item->secret)
            return Heap_dumpSecret(file, item);
        if (item->units > 0 && fwrite(area, Heap_size(item), 1, file) != 1)
            return -1;
        return 0;
    });
}
