// Numbered log lines and trace events: the filter, the line layout, the kept recent lines, the trace ring, the trace
// output and the merged trace dump. Knows nothing of MQTT: publishing a line goes through the installed hook.
#include "log/Log.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <link.h>

#include "log/FFDC.h"
#include "log/Messages.h"
#include "util/Heap.h"
#include "util/LinkedList.h"
#include "util/PrivateFile.h"

// Log, trace and dump internals report nothing to the stack trace: they are what the stack trace reports into.

namespace {

constexpr char LEVEL_LETTERS[] = "     CDIAWESF"; // indexed by level; 0 to 4 are trace levels and never printed
static_assert(sizeof(LEVEL_LETTERS) - 1 == LOG_FATAL + 1);

constexpr int TRACE_LINE_SIZE = 512;
constexpr int TIME_PREFIX_LENGTH = 27; // "(nnnn) " + "%Y%m%d %H%M%S" + ".mmm "
constexpr int PRINTED_OFFSET = 7;      // what is printed, published and dumped starts after the counter prefix
constexpr int MILLIS_OFFSET = 22;
constexpr int TEXT_OFFSET = 38;        // the message text, after "TQXRBnnnnL "
constexpr int TRACE_TEXT_LENGTH = TRACE_NAME_SIZE - 1;
constexpr int CLOCK_READ_INTERVAL = 20; // trace entries read the clock once every 20 entries
constexpr int MESSAGE_FFDC_WRITTEN = 13;
constexpr int MESSAGE_FILE_OPEN_FAILED = 9;

// The settings, the time sample, the counter and the ring's cursor live in trace_calls (declared in the header for
// the inline recording of calls); these names are the ones the rest of this file knows them by.
LogSettings& settings = trace_calls.settings;
TimeSample& now_sample = trace_calls.sample;
int& sametime_count = trace_calls.sametime_count;
int& ring_size = trace_calls.size;

int judged_ring_setting = 0; // the max_trace_entries value the ring was last checked against
TimeSample last_distinct = {-1, 0};
// The next value of the same-time counter at which a trace entry reads the clock: the next multiple of 20. The
// entries of calls compare with trace_calls.slow_at, which is this or, while every entry needs the slow path, the
// next value; both are replanned wherever the counter, the trace output or the life cycle changes.
int64_t clock_read_at = CLOCK_READ_INTERVAL;

char trace_text[LOG_LINE_SIZE];
char trace_line[TRACE_LINE_SIZE];
char topic_buffer[64];

int initialized = 0;
LinkedList* log_buffer = nullptr;

TraceEntry* ring = nullptr; // the ring's one block, null while there is none
char* ring_texts = nullptr; // the text slots, TRACE_NAME_SIZE each, behind the entries in the ring's one block
int failed_ring_size = 0; // a resize that could not be allocated is not retried until the setting changes again

FILE* trace_output = nullptr;
int protocol_only = 0; // "protocol": only level 4 reaches the trace output

LogClock clock_hook = nullptr;

int publish_flag = 0;
int guard = 0;
int keeping = 0; // a line logged by the heap while a line is being kept is printed but not kept: no recursion
LogPublisher publisher = nullptr;

} // namespace

TraceCallState trace_calls = {LogSettings{}, TimeSample{0, 0}, 0, 0, 1, 0, 0, 0, 0, 0, TraceEntry{}};

static char Log_levelLetter(int level)
{
    return (level >= 0 && level <= LOG_FATAL) ? LEVEL_LETTERS[level] : '?';
}

static int Log_isDropped(int level)
{
    if (level <= TRACE_PROTOCOL)
        return level < settings.trace_level;
    return level < settings.log_level;
}

static TimeSample Log_readClock()
{
    if (clock_hook != nullptr)
        return clock_hook();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return TimeSample{static_cast<int64_t>(now.tv_sec), static_cast<uint16_t>(now.tv_nsec / 1000000)};
}

static int Log_sameSample(const TimeSample& a, const TimeSample& b)
{
    return a.seconds == b.seconds && a.millis == b.millis;
}

// The sample that log lines and trace entries carry from now on, with the stamp the entries store.
static void Log_takeSample(const TimeSample& sample)
{
    now_sample = sample;
    trace_calls.stamp = sample.seconds * 1000 + sample.millis;
}

static TimeSample Log_sampleOf(const TraceEntry* entry)
{
    int64_t seconds = entry->stamp / 1000;
    int64_t millis = entry->stamp % 1000;
    if (millis < 0) { // a clock before the epoch
        millis += 1000;
        seconds -= 1;
    }
    return TimeSample{seconds, static_cast<uint16_t>(millis)};
}

// The ring's slot that the next recorded entry takes.
static int Log_ringNext()
{
    if (ring == nullptr)
        return 0;
    return static_cast<int>((trace_calls.cursor - trace_calls.ring_offset) / sizeof(TraceEntry));
}

static int64_t Log_recordedEver()
{
    return trace_calls.lap_start + Log_ringNext();
}

// Every recorded call entry takes the slow path while a trace output is open (it writes the line), the log is not
// initialized or there is no ring (it records nothing); otherwise only the one that reads the clock and the one that
// takes the ring's last slot. Called wherever the counter, the ring's cursor, the trace output or the life cycle
// changes.
static void Log_planSlowPath()
{
    int64_t next_entry = static_cast<int64_t>(sametime_count) + 1;
    if (trace_output != nullptr || !initialized || ring == nullptr ||
        settings.max_trace_entries != judged_ring_setting) {
        trace_calls.slow_at = next_entry;
        return;
    }
    int64_t last_slot_at = next_entry + (ring_size - 1 - Log_ringNext());
    trace_calls.slow_at = last_slot_at < clock_read_at ? last_slot_at : clock_read_at;
}

// Which levels the plain path records, from trace_level.
static void Log_keepLevels()
{
    for (int byte = 0; byte < 256; ++byte)
        trace_calls.keep[byte] = static_cast<int8_t>(byte) >= settings.trace_level ? ~static_cast<uintptr_t>(0) : 0;
}

void Log_traceSettingChanged()
{
    Log_keepLevels();
    Log_planSlowPath(); // a changed ring setting sends the next recorded entry to the slow path, which resizes
}

static void Log_planClockRead()
{
    int64_t rest = sametime_count % CLOCK_READ_INTERVAL;
    if (rest < 0)
        rest += CLOCK_READ_INTERVAL;
    clock_read_at = static_cast<int64_t>(sametime_count) - rest + CLOCK_READ_INTERVAL;
    Log_planSlowPath();
}

// The 27 characters shared by log and trace lines: "(%.4d) ", the local date and time, "." and the milliseconds
// and a blank. Each piece is written with its own bound, so a counter beyond 9999 loses its blank, not the offsets.
static void Log_writeTimePrefix(char* line, const TimeSample& sample, int count)
{
    char counter[16]; // "(%.4d) " of any int; never shorter than the 7 characters that are kept
    snprintf(counter, sizeof(counter), "(%.4d) ", count);
    memcpy(line, counter, PRINTED_OFFSET);
    line[PRINTED_OFFSET] = '\0';
    time_t seconds = static_cast<time_t>(sample.seconds);
    tm local{};
    localtime_r(&seconds, &local);
    if (strftime(line + PRINTED_OFFSET, MILLIS_OFFSET - PRINTED_OFFSET + 1, "%Y%m%d %H%M%S", &local) == 0)
        memset(line + PRINTED_OFFSET, '?', MILLIS_OFFSET - PRINTED_OFFSET);
    snprintf(line + MILLIS_OFFSET, TIME_PREFIX_LENGTH - MILLIS_OFFSET + 1, ".%.3hu ", sample.millis);
}

// ---- kept log lines -------------------------------------------------------------------------------------------

static void Log_keepLine(LinkedList* list, const char* line)
{
    if (list == nullptr || keeping)
        return;
    keeping = 1;
    int bound = (list == log_buffer) ? settings.max_log_entries : static_cast<int>(settings.max_trace_entries);
    if (bound < 0)
        bound = 0; // a negative bound means nothing, not "unbounded"
    if (bound > 0) {
        int length = static_cast<int>(strlen(line));
        auto* copy = static_cast<char*>(HEAP_ALLOC(length + 1));
        if (copy != nullptr) {
            memcpy(copy, line, length + 1);
            if (list->count < bound)
                LinkedList_append(list, copy, length + 1);
            else
                LinkedList_recycleHead(list, copy, length + 1);
        }
    }
    while (list->count > bound) // the setting was lowered since the last line
        LinkedList_removeHead(list);
    keeping = 0;
}

// ---- the trace ring -------------------------------------------------------------------------------------------

static int Log_ringCount()
{
    int64_t since = Log_recordedEver() - trace_calls.ring_start;
    return since < ring_size ? static_cast<int>(since) : ring_size;
}

// -1 while the ring is empty; when it is full, the slot the next entry takes.
static int Log_ringOldest()
{
    int count = Log_ringCount();
    if (count == 0)
        return -1;
    int oldest = Log_ringNext() - count;
    return oldest < 0 ? oldest + ring_size : oldest;
}

// The ring's block (or none), holding `kept` entries from slot 0, becomes what the entries of calls write into.
static void Log_attachRing(TraceEntry* block, int size, int kept)
{
    int64_t recorded = Log_recordedEver(); // of the ring that goes
    ring = block;
    ring_texts = block != nullptr ? reinterpret_cast<char*>(block + size) : nullptr;
    trace_calls.ring_offset =
        block != nullptr ? reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(&trace_calls.spare) : 0;
    ring_size = block != nullptr ? size : 0;
    trace_calls.ring_start = recorded - kept;
    int next = block != nullptr ? kept % size : 0;
    trace_calls.cursor = trace_calls.ring_offset + static_cast<uintptr_t>(next) * sizeof(TraceEntry);
    trace_calls.lap_start = recorded - next;
}

// A change of max_trace_entries keeps the newest complete entries, oldest first from slot 0, rather than copying
// slot by slot: a wrapped ring copied by position would leave the dump walking slots that were never written.
static TraceEntry* Log_allocateRing(int size)
{
    return static_cast<TraceEntry*>(HEAP_ALLOC((sizeof(TraceEntry) + TRACE_NAME_SIZE) * static_cast<size_t>(size)));
}

static void Log_resizeRing(int new_size)
{
    TraceEntry* resized = Log_allocateRing(new_size);
    if (resized == nullptr) {
        failed_ring_size = new_size; // reported by the heap; keep recording into the old ring
        return;
    }
    char* resized_texts = reinterpret_cast<char*>(resized + new_size);
    int count = Log_ringCount();
    int kept = count < new_size ? count : new_size;
    int oldest = Log_ringOldest();
    for (int i = 0; i < kept; ++i) {
        int from = (oldest + (count - kept) + i) % ring_size;
        resized[i] = ring[from];
        if (ring[from].kind >= 2) // the text slots of call entries were never written
            memcpy(resized_texts + static_cast<size_t>(i) * TRACE_NAME_SIZE,
                   ring_texts + static_cast<size_t>(from) * TRACE_NAME_SIZE, TRACE_NAME_SIZE);
    }
    if (ring != nullptr)
        HEAP_FREE(ring);
    Log_attachRing(resized, new_size, kept);
    failed_ring_size = 0;
}

// Every 20th value of the same-time counter: a new reading restarts the counter. The counter stands at the
// reading's multiple of 20, so the next is 20 on from it, or 20 from a restart; the caller plans the slow path.
[[gnu::noinline]] static void Log_sampleTraceClock()
{
    Log_takeSample(Log_readClock());
    if (!Log_sameSample(now_sample, last_distinct)) {
        sametime_count = 0;
        last_distinct = now_sample;
    }
    clock_read_at = static_cast<int64_t>(sametime_count) + CLOCK_READ_INTERVAL;
}

// The setting differs from the value last judged: resize unless it is refused (below 1), already the ring's size,
// or a size whose allocation failed.
[[gnu::noinline]] static void Log_judgeRingSetting()
{
    int wanted = settings.max_trace_entries;
    if (wanted >= 1 && wanted != ring_size && wanted != failed_ring_size)
        Log_resizeRing(wanted);
    judged_ring_setting = wanted;
    Log_planSlowPath(); // the cursor may have moved
}

// When the ring is full, the oldest entry gives way.
static TraceEntry* Log_advanceRing()
{
    int next = Log_ringNext();
    TraceEntry* slot = &ring[next];
    if (next + 1 == ring_size) {
        trace_calls.cursor = trace_calls.ring_offset;
        trace_calls.lap_start += ring_size;
    } else {
        trace_calls.cursor += sizeof(TraceEntry);
    }
    return slot;
}

// The slot of a recorded entry (null while there is no ring), with the counter moved on and the clock read when due.
static TraceEntry* Log_nextTraceSlot()
{
    if (!initialized)
        return nullptr;
    if (++sametime_count == clock_read_at) [[unlikely]]
        Log_sampleTraceClock();
    if (settings.max_trace_entries != judged_ring_setting) [[unlikely]]
        Log_judgeRingSetting();
    TraceEntry* slot = ring != nullptr ? Log_advanceRing() : nullptr;
    Log_planSlowPath();
    return slot;
}

// The text slot of a ring entry: free text, or a literal format and its values.
static char* Log_textOf(const TraceEntry* entry)
{
    return ring_texts + static_cast<size_t>(entry - ring) * TRACE_NAME_SIZE;
}

static void Log_stampEntry(TraceEntry* slot)
{
    slot->stamp = trace_calls.stamp;
    slot->sametime_count = sametime_count;
}

// The first 99 characters and a terminator.
static void Log_copyName(char* slot_name, const char* text)
{
    size_t length = strnlen(text, TRACE_TEXT_LENGTH);
    memcpy(slot_name, text, length);
    slot_name[length] = '\0';
}

static char* Log_appendText(char* at, char* end, const char* text, size_t length)
{
    size_t room = static_cast<size_t>(end - at);
    if (length > room)
        length = room;
    memcpy(at, text, length);
    return at + length;
}

static char* Log_appendDigits(char* at, char* end, unsigned long value, bool negative)
{
    char digits[24];
    char* first = digits + sizeof(digits);
    do {
        *--first = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative)
        *--first = '-';
    return Log_appendText(at, end, first, static_cast<size_t>(digits + sizeof(digits) - first));
}

// Where the formatter below takes its arguments from: the caller's list, or the values a deferred entry recorded.
struct CallerArguments {
    va_list list;
    int nextInt() { return va_arg(list, int); }
    unsigned nextUnsigned() { return va_arg(list, unsigned); }
    long nextLong() { return va_arg(list, long); }
    unsigned long nextUnsignedLong() { return va_arg(list, unsigned long); }
    const char* nextString() { return va_arg(list, const char*); }
};

struct RecordedArguments {
    const char* at;
    template <typename Value>
    Value next()
    {
        Value value;
        memcpy(&value, at, sizeof(value));
        at += sizeof(value);
        return value;
    }
    int nextInt() { return next<int>(); }
    unsigned nextUnsigned() { return next<unsigned>(); }
    long nextLong() { return next<long>(); }
    unsigned long nextUnsignedLong() { return next<unsigned long>(); }
    const char* nextString()
    {
        const char* string = at;
        at += strlen(string) + 1;
        return string;
    }
};

// One conversion of a format: "%", an optional precision (digits after '.'), an optional 'l', the conversion letter.
struct Conversion {
    long precision; // -1 when none
    bool is_long;
    char letter;
};

// Reads the conversion after a '%'; false for one outside the formatter's reach (a precision too large to be meant).
static bool Log_readConversion(const char** next, Conversion* conversion)
{
    constexpr long MAX_PRECISION = 100000;
    const char* at = *next;
    conversion->precision = -1;
    if (*at == '.') {
        conversion->precision = 0;
        while (*++at >= '0' && *at <= '9') {
            conversion->precision = conversion->precision * 10 + (*at - '0');
            if (conversion->precision > MAX_PRECISION)
                return false;
        }
    }
    conversion->is_long = *at == 'l';
    if (conversion->is_long)
        ++at;
    conversion->letter = *at;
    if (*at != '\0')
        ++at;
    *next = at;
    return true;
}

// The kinds of argument the formatter takes; anything else is left to vsnprintf.
enum ArgumentKind : uint8_t { ARGUMENT_NONE, ARGUMENT_INT, ARGUMENT_UNSIGNED, ARGUMENT_LONG, ARGUMENT_UNSIGNED_LONG,
                              ARGUMENT_STRING };

static ArgumentKind Log_argumentKind(const Conversion& conversion)
{
    if (conversion.letter == 's')
        return conversion.is_long ? ARGUMENT_NONE : ARGUMENT_STRING;
    if (conversion.precision >= 0)
        return ARGUMENT_NONE;
    switch (conversion.letter) {
    case 'd':
    case 'i':
        return conversion.is_long ? ARGUMENT_LONG : ARGUMENT_INT;
    case 'u':
        return conversion.is_long ? ARGUMENT_UNSIGNED_LONG : ARGUMENT_UNSIGNED;
    case 'c':
        return conversion.is_long ? ARGUMENT_NONE : ARGUMENT_INT;
    default:
        return ARGUMENT_NONE;
    }
}

// The first 99 characters of what vsnprintf would make of the format, for the conversions the trace formats use:
// %d, %i and %u (with or without l), %s with or without a precision, %c and %%. Anything else (flags, widths, other
// conversions, a null string) gives false, and the caller formats with vsnprintf instead: the text is the same
// either way, only the common lines are made without the general formatter.
template <typename Arguments>
static bool Log_formatShortText(char* text, const char* format, Arguments& arguments)
{
    char* at = text;
    char* const end = text + TRACE_TEXT_LENGTH;
    const char* next = format;
    for (;;) {
        const char* literal = next;
        while (*next != '%' && *next != '\0')
            ++next;
        at = Log_appendText(at, end, literal, static_cast<size_t>(next - literal));
        if (*next == '\0' || at == end)
            break;
        ++next; // the '%'
        Conversion conversion;
        if (!Log_readConversion(&next, &conversion))
            return false;
        if (conversion.letter == '%' && conversion.precision < 0 && !conversion.is_long) {
            *at++ = '%';
            continue;
        }
        switch (Log_argumentKind(conversion)) {
        case ARGUMENT_STRING: {
            const char* string = arguments.nextString();
            if (string == nullptr)
                return false; // vsnprintf's own rendering of a null string
            size_t limit = static_cast<size_t>(end - at);
            if (conversion.precision >= 0 && static_cast<size_t>(conversion.precision) < limit)
                limit = static_cast<size_t>(conversion.precision);
            at = Log_appendText(at, end, string, strnlen(string, limit));
            break;
        }
        case ARGUMENT_INT:
            if (conversion.letter == 'c')
                *at++ = static_cast<char>(static_cast<unsigned char>(arguments.nextInt()));
            else {
                long value = arguments.nextInt();
                at = Log_appendDigits(at, end, value < 0 ? 0UL - static_cast<unsigned long>(value) : value, value < 0);
            }
            break;
        case ARGUMENT_LONG: {
            long value = arguments.nextLong();
            at = Log_appendDigits(at, end, value < 0 ? 0UL - static_cast<unsigned long>(value) : value, value < 0);
            break;
        }
        case ARGUMENT_UNSIGNED:
            at = Log_appendDigits(at, end, arguments.nextUnsigned(), false);
            break;
        case ARGUMENT_UNSIGNED_LONG:
            at = Log_appendDigits(at, end, arguments.nextUnsignedLong(), false);
            break;
        case ARGUMENT_NONE:
            return false;
        }
    }
    *at = '\0';
    return true;
}

// ---- deferred trace lines -------------------------------------------------------------------------------------

// Trace lines (the per-packet protocol lines above all) are made with formats that are string literals: the
// built-in texts, or the caller's own. Such a format lives as long as the program and never changes, so an entry
// made with one keeps the format and the values of its arguments (strings copied, since they may be released) and
// becomes text only when it is written to the trace output or dumped, with the formatter above and so with the same
// text. The record goes into the entry's text field: the format pointer, then the values. A format anywhere else
// (a buffer) is formatted at once.
constexpr int KIND_DEFERRED_TEXT = 3;
constexpr int MAX_DEFERRED_ARGUMENTS = 12;
constexpr int SHAPE_CACHE_BITS = 8;

// What a format asks of its arguments, worked out once per format.
struct FormatShape {
    const char* format; // null while the cache slot is unused
    bool deferrable;    // only the formatter's conversions, and not too many
    int count;
    ArgumentKind kinds[MAX_DEFERRED_ARGUMENTS];
    long bounds[MAX_DEFERRED_ARGUMENTS]; // for strings: the characters that can show, at most 99
};

FormatShape shape_cache[1 << SHAPE_CACHE_BITS];

// The read-only segments of the program itself, where its string literals are; found by Log_initialize.
constexpr int MAX_READ_ONLY_SEGMENTS = 8;
struct AddressRange {
    uintptr_t start;
    uintptr_t end;
};
AddressRange read_only_segments[MAX_READ_ONLY_SEGMENTS];
int read_only_count = -1; // not looked for yet

static int Log_noteReadOnlySegments(dl_phdr_info* info, size_t, void*)
{
    for (int i = 0; i < info->dlpi_phnum && read_only_count < MAX_READ_ONLY_SEGMENTS; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && (header.p_flags & PF_W) == 0) {
            uintptr_t start = info->dlpi_addr + header.p_vaddr;
            read_only_segments[read_only_count++] = AddressRange{start, start + header.p_memsz};
        }
    }
    return 1; // the first object visited is the program itself: done
}

static void Log_findReadOnlySegments()
{
    if (read_only_count >= 0)
        return;
    read_only_count = 0;
    dl_iterate_phdr(Log_noteReadOnlySegments, nullptr);
}

static bool Log_isLiteral(const char* format)
{
    auto address = reinterpret_cast<uintptr_t>(format);
    for (int i = 0; i < read_only_count; ++i) {
        if (address >= read_only_segments[i].start && address < read_only_segments[i].end)
            return true;
    }
    return false;
}

static void Log_readShape(const char* format, FormatShape* shape)
{
    shape->format = format;
    shape->deferrable = false;
    shape->count = 0;
    for (const char* next = format; *next != '\0';) {
        if (*next++ != '%')
            continue;
        Conversion conversion;
        if (!Log_readConversion(&next, &conversion))
            return;
        if (conversion.letter == '%' && conversion.precision < 0 && !conversion.is_long)
            continue;
        ArgumentKind kind = Log_argumentKind(conversion);
        if (kind == ARGUMENT_NONE || shape->count == MAX_DEFERRED_ARGUMENTS)
            return;
        long bound = TRACE_TEXT_LENGTH;
        if (conversion.precision >= 0 && conversion.precision < bound)
            bound = conversion.precision;
        shape->kinds[shape->count] = kind;
        shape->bounds[shape->count] = bound;
        ++shape->count;
    }
    shape->deferrable = true;
}

// Two slots per format, the most recently read first: with one, two formats of the same packet path that happened
// to share a slot would read each other out on every line.
static const FormatShape* Log_shapeOf(const char* format)
{
    constexpr uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ULL;
    auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(format));
    size_t index = static_cast<size_t>((key * MULTIPLIER) >> (64 - SHAPE_CACHE_BITS)) & ~static_cast<size_t>(1);
    FormatShape* first = &shape_cache[index];
    if (first->format == format)
        return first;
    FormatShape* second = first + 1;
    if (second->format != format) {
        *second = *first;
        Log_readShape(format, first);
        return first;
    }
    return second;
}

template <typename Value>
static bool Log_recordValue(char** at, char* end, Value value)
{
    if (static_cast<size_t>(end - *at) < sizeof(value))
        return false;
    memcpy(*at, &value, sizeof(value));
    *at += sizeof(value);
    return true;
}

// Records the format and its arguments in the slot; false when they do not fit (or a string is null), and the
// line is then formatted now instead.
static bool Log_recordArguments(TraceEntry* slot, const FormatShape& shape, va_list arguments)
{
    char* const text = Log_textOf(slot);
    char* at = text + sizeof(shape.format);
    char* const end = text + TRACE_NAME_SIZE;
    bool fits = true;
    for (int i = 0; i < shape.count && fits; ++i) {
        switch (shape.kinds[i]) {
        case ARGUMENT_INT:
            fits = Log_recordValue(&at, end, va_arg(arguments, int));
            break;
        case ARGUMENT_UNSIGNED:
            fits = Log_recordValue(&at, end, va_arg(arguments, unsigned));
            break;
        case ARGUMENT_LONG:
            fits = Log_recordValue(&at, end, va_arg(arguments, long));
            break;
        case ARGUMENT_UNSIGNED_LONG:
            fits = Log_recordValue(&at, end, va_arg(arguments, unsigned long));
            break;
        case ARGUMENT_STRING: {
            const char* string = va_arg(arguments, const char*);
            size_t length = string != nullptr ? strnlen(string, static_cast<size_t>(shape.bounds[i])) : 0;
            fits = string != nullptr && static_cast<size_t>(end - at) > length;
            if (fits) {
                memcpy(at, string, length);
                at[length] = '\0';
                at += length + 1;
            }
            break;
        }
        case ARGUMENT_NONE:
            fits = false;
            break;
        }
    }
    if (fits)
        memcpy(text, &shape.format, sizeof(shape.format));
    return fits;
}

// The text of a deferred entry, as it would have been made when the entry was.
static void Log_formatDeferredText(const TraceEntry* entry, char* text)
{
    const char* record = Log_textOf(entry);
    const char* format;
    memcpy(&format, record, sizeof(format));
    RecordedArguments arguments{record + sizeof(format)};
    if (!Log_formatShortText(text, format, arguments)) // not reached: the shape was checked when recording
        text[0] = '\0';
}

// Function entries and exits, and deferred lines, become text only here, when a trace output is open or a dump is
// taken.
static void Log_formatTraceEntry(const TraceEntry* entry, char* line)
{
    Log_writeTimePrefix(line, Log_sampleOf(entry), entry->sametime_count);
    char* text = line + TIME_PREFIX_LENGTH;
    int room = TRACE_LINE_SIZE - TIME_PREFIX_LENGTH;
    if (entry->kind == 2) {
        snprintf(text, room, "%s", Log_textOf(entry));
        return;
    }
    if (entry->kind == KIND_DEFERRED_TEXT) {
        static_assert(TRACE_NAME_SIZE <= TRACE_LINE_SIZE - TIME_PREFIX_LENGTH);
        Log_formatDeferredText(entry, text);
        return;
    }
    // A name is shown with at most 99 characters, as if it had been copied into the entry.
    const char* name = entry->name;
    char bounded[TRACE_NAME_SIZE];
    if (name == nullptr)
        name = "";
    else if (strnlen(name, TRACE_TEXT_LENGTH + 1) > TRACE_TEXT_LENGTH) {
        memcpy(bounded, name, TRACE_TEXT_LENGTH);
        bounded[TRACE_TEXT_LENGTH] = '\0';
        name = bounded;
    }
    const char* format = Messages_get(entry->number, entry->level);
    if (format == nullptr) // never for the built-in entry and exit formats 29 to 31; kept so a bad number is harmless
        snprintf(text, room, "%*s(%d)? %s:%d", entry->depth, "", entry->depth, name, entry->line);
    else if (entry->kind == 1)
        snprintf(text, room, format, entry->depth, "", entry->depth, name, entry->line, entry->rc);
    else
        snprintf(text, room, format, entry->depth, "", entry->depth, name, entry->line);
}

static void Log_writeTraceEntry(int level, const TraceEntry* entry)
{
    if (trace_output == nullptr) [[likely]]
        return;
    int threshold = protocol_only ? TRACE_PROTOCOL : settings.trace_level;
    if (level < threshold)
        return;
    Log_formatTraceEntry(entry, trace_line);
    fprintf(trace_output, "%s\n", trace_line + PRINTED_OFFSET);
    fflush(trace_output);
}

// A free-text entry: the first 99 characters of its text and a terminator, made now (or, for a literal format,
// kept as format and values and made when needed).
static void Log_traceText(int level, int number, const char* format, va_list arguments)
{
    TraceEntry* slot = Log_nextTraceSlot();
    if (slot == nullptr)
        return;
    Log_stampEntry(slot);
    slot->name = nullptr;
    slot->number = -1;
    slot->depth = 0;
    slot->line = 0;
    slot->kind = 2;
    slot->rc = 0;
    slot->level = static_cast<int8_t>(level);
    char* slot_text = Log_textOf(slot);
    if (format == nullptr) {
        snprintf(trace_text, sizeof(trace_text), "Trace message %d has no built-in format", number);
        Log_copyName(slot_text, trace_text);
    } else {
        const FormatShape* shape = Log_isLiteral(format) ? Log_shapeOf(format) : nullptr;
        CallerArguments attempt;
        va_copy(attempt.list, arguments);
        if (shape != nullptr && shape->deferrable && Log_recordArguments(slot, *shape, attempt.list))
            slot->kind = KIND_DEFERRED_TEXT;
        else {
            va_end(attempt.list);
            va_copy(attempt.list, arguments);
            if (!Log_formatShortText(slot_text, format, attempt)) {
                vsnprintf(trace_text, sizeof(trace_text), format, arguments);
                Log_copyName(slot_text, trace_text);
            }
        }
        va_end(attempt.list);
    }
    Log_writeTraceEntry(level, slot);
}

// The word carries kind 1 (the return code is shown) with number 31, whose format has a place for it.
static void Log_fillFunctionEntry(TraceEntry* slot, uint64_t word, int depth, const char* name, int rc)
{
    Log_stampEntry(slot);
    slot->name = name;
    TraceEntry_setWord(slot, word, depth);
    slot->rc = rc;
}

void Log_recordCallSlowly(uint64_t word, int depth, const char* name, int rc)
{
    int level = TraceCall_level(word);
    if (level < settings.trace_level)
        return; // not reached from the plain path, whose table of levels gives the same answer
    TraceEntry* slot = Log_nextTraceSlot();
    if (slot == nullptr)
        return;
    Log_fillFunctionEntry(slot, word, depth, name, rc);
    Log_writeTraceEntry(level, slot);
}

void Log_stackTrace(int level, int number, int depth, const char* name, int line, int* rc)
{
    Log_recordCall(TraceCall_word(line, number, level), depth, name, rc != nullptr ? *rc : 0);
}

TraceRingState Log_getTraceRingState()
{
    return TraceRingState{ring_size, Log_ringOldest(), Log_ringNext()};
}

const LinkedList* Log_getKeptLines()
{
    return log_buffer;
}

void Log_setClock(LogClock clock)
{
    clock_hook = clock;
}

// ---- life cycle and settings ----------------------------------------------------------------------------------

LogSettings* Log_getSettings()
{
    return &settings;
}

int Log_initialize()
{
    if (initialized)
        Log_terminate();
    log_buffer = LinkedList_create();
    if (log_buffer == nullptr)
        return -1;
    int size = settings.max_trace_entries >= 1 ? static_cast<int>(settings.max_trace_entries)
                                              : static_cast<int>(LogSettings{}.max_trace_entries);
    Log_attachRing(Log_allocateRing(size), size, 0);
    failed_ring_size = 0;
    // Trace entries carry the last sample until a log line or every 20th entry reads the clock: start from now,
    // not from the epoch. No distinct sample yet, so the first line or clock reading starts the counter at 0.
    judged_ring_setting = ring_size;
    Log_keepLevels();
    Log_findReadOnlySegments();
    Log_takeSample(Log_readClock());
    last_distinct = TimeSample{-1, 0};
    sametime_count = 0;
    initialized = 1;
    Log_planClockRead();
    return 0;
}

void Log_terminate()
{
    Log_traceOutput(nullptr);
    if (log_buffer != nullptr)
        LinkedList_free(log_buffer);
    log_buffer = nullptr;
    if (ring != nullptr)
        HEAP_FREE(ring);
    Log_attachRing(nullptr, 0, 0);
    initialized = 0;
    Log_planSlowPath();
}

void Log_setPublish(int flag)
{
    publish_flag = flag;
}

void Log_setPublisher(LogPublisher hook)
{
    publisher = hook;
}

int Log_isGuarded()
{
    return guard;
}

// ---- log lines ------------------------------------------------------------------------------------------------

static void Log_publish(const char* topic, const char* text)
{
    if (publisher != nullptr)
        publisher(topic, text);
}

// Builds the line at its fixed offsets and returns where the text starts. The identifier takes 11 characters for
// numbers 0 to 9999; a negative number ("-0001") or a longer one pushes the text on by what it needs, so that the
// blank after the level letter is never overwritten by the text.
static int Log_buildLinePrefix(char* line, int number, int level)
{
    Log_takeSample(Log_readClock());
    if (Log_sameSample(now_sample, last_distinct))
        ++sametime_count;
    else {
        sametime_count = 0;
        last_distinct = now_sample;
    }
    Log_planClockRead();
    Log_writeTimePrefix(line, now_sample, sametime_count);
    int written = snprintf(line + TIME_PREFIX_LENGTH, LOG_LINE_SIZE - TIME_PREFIX_LENGTH, "%s%.4d%c ", "TQXRB", number,
                           Log_levelLetter(level));
    int offset = TIME_PREFIX_LENGTH + written;
    return offset < TEXT_OFFSET ? TEXT_OFFSET : offset;
}

// The line is built on the stack rather than in a module buffer: a line that the heap logs while this one is kept
// (a failed allocation) must not overwrite it.
static void Log_writeLine(int level, int number, const char* format, va_list arguments)
{
    char line[LOG_LINE_SIZE];
    int text_offset = Log_buildLinePrefix(line, number, level);
    char* text = line + text_offset;
    int room = LOG_LINE_SIZE - text_offset;
    if (format != nullptr)
        vsnprintf(text, room, format, arguments);
    else // the catalogue has no text for this number: say so rather than drop the line (its arguments are lost)
        snprintf(text, room, "Message %d at level %d has no text in the message catalogue", number, level);

    if (level >= LOG_ERROR) {
        guard = 1;
        const char* report = Broker_recordFFDC(line + PRINTED_OFFSET);
        guard = 0;
        const char* report_format = Messages_get(MESSAGE_FFDC_WRITTEN, LOG_WARNING);
        if (report_format == nullptr) // no catalogue loaded yet
            report_format = "First Failure Data Capture (FFDC) information written to file %s";
        snprintf(text, room, report_format, report);
    }

    Log_keepLine(log_buffer, line);
    printf("%s\n", line + PRINTED_OFFSET);
    fflush(stdout);

    if (publish_flag) {
        snprintf(topic_buffer, sizeof(topic_buffer), "$SYS/broker/log/%c/%.4d", Log_levelLetter(level), number);
        guard = 1;
        Log_publish(topic_buffer, line + PRINTED_OFFSET);
        guard = 0;
    }
}

void Log_message(int level, int number, const char* format, ...)
{
    if (Log_isDropped(level))
        return;
    if (number >= 0 && format == nullptr)
        format = Messages_get(number, level);

    va_list arguments;
    va_start(arguments, format);
    if (level <= TRACE_PROTOCOL)
        Log_traceText(level, number, format, arguments);
    else if (!guard)
        Log_writeLine(level, number, format, arguments);
    va_end(arguments);

    if (level >= LOG_FATAL)
        exit(-1);
}

// ---- hex dumps ------------------------------------------------------------------------------------------------

// One line of up to 16 bytes: "%08x: ", the hex pairs (blanks past the end) each followed by a blank, or by "-"
// after the eighth, then the printable characters between bars with a "-" after the eighth.
static void Log_hexdumpLine(int level, int offset, const unsigned char* bytes, int count)
{
    constexpr int BYTES_PER_LINE = 16;
    constexpr int HALF_LINE = 8;
    char text[128];
    int at = snprintf(text, sizeof(text), "%08x: ", static_cast<unsigned>(offset));
    for (int i = 0; i < BYTES_PER_LINE; ++i) {
        if (i < count)
            at += snprintf(text + at, sizeof(text) - at, "%02x", bytes[i]);
        else
            at += snprintf(text + at, sizeof(text) - at, "  ");
        text[at++] = (i == HALF_LINE - 1) ? '-' : ' ';
    }
    text[at++] = '|';
    for (int i = 0; i < BYTES_PER_LINE; ++i) {
        if (i >= count)
            text[at++] = ' ';
        else
            text[at++] = (bytes[i] >= 0x20 && bytes[i] <= 0x7e) ? static_cast<char>(bytes[i]) : '.';
        if (i == HALF_LINE - 1)
            text[at++] = '-';
    }
    text[at++] = '|';
    text[at] = '\0';
    Log_message(level, -1, "%s", text);
}

void Log_hexdump(int level, const char* name, int offset, const void* data, int length)
{
    if (Log_isDropped(level))
        return; // every datagram is dumped at level 1: build nothing that the filter would drop
    if (name != nullptr)
        Log_message(level, -1, "Hexdump: %s", name);
    if (data == nullptr)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 16) {
        Log_hexdumpLine(level, offset, bytes, 16);
        bytes += 16;
        offset += 16;
        length -= 16;
    }
    if (length > 0)
        Log_hexdumpLine(level, offset, bytes, length);
}

// ---- trace output and dumps -----------------------------------------------------------------------------------

static int Log_isStandardStream(FILE* file)
{
    return file == stdout || file == stderr;
}

static int Log_openTraceOutput(const char* destination)
{
    protocol_only = 0;
    if (trace_output != nullptr && !Log_isStandardStream(trace_output))
        fclose(trace_output);
    trace_output = nullptr;

    if (destination == nullptr || strcmp(destination, "off") == 0)
        return 0;
    if (strcmp(destination, "stdout") == 0)
        trace_output = stdout;
    else if (strcmp(destination, "stderr") == 0)
        trace_output = stderr;
    else if (strcmp(destination, "protocol") == 0) {
        trace_output = stdout;
        protocol_only = 1;
    } else {
        trace_output = PrivateFile_open(destination, 0);
        if (trace_output == nullptr) {
            // Reported like the persistence files that fail to open (catalogue message 9, warning).
            Log_message(LOG_WARNING, MESSAGE_FILE_OPEN_FAILED, nullptr, "trace", destination, "trace entries");
            return -1;
        }
    }
    return 0;
}

int Log_traceOutput(const char* destination)
{
    int rc = Log_openTraceOutput(destination);
    Log_planSlowPath(); // while an output is open, every recorded call entry is written there at once
    return rc;
}

// Dump files hold memory contents: they are private files of the broker's user.
FILE* Log_openDumpFile(const char* destination)
{
    if (destination == nullptr)
        return nullptr;
    if (strcmp(destination, "stdout") == 0)
        return stdout;
    if (strcmp(destination, "stderr") == 0)
        return stderr;
    int append = strstr(destination, "FFDC") != nullptr; // the sections of one report are appended in turn
    return PrivateFile_open(destination, append);
}

void Log_closeDumpFile(FILE* file)
{
    if (file != nullptr && !Log_isStandardStream(file))
        fclose(file);
    else if (file != nullptr)
        fflush(file); // a dump to standard output is complete when the command is done, as the log lines are
}

// Orders a kept log line against a formatted trace line: date, time and milliseconds, then the counter digits.
static int Log_compareEntries(const char* log_line, const char* trace)
{
    int result = strncmp(log_line + PRINTED_OFFSET, trace + PRINTED_OFFSET, 19);
    if (result == 0)
        result = strncmp(log_line + 1, trace + 1, 4);
    return result;
}

int Log_dumpTrace(const char* destination)
{
    FILE* file = Log_openDumpFile(destination);
    if (file == nullptr) {
        Log_message(LOG_WARNING, MESSAGE_FILE_OPEN_FAILED, nullptr, "trace", destination ? destination : "",
                    "trace entries");
        return -1;
    }
    fprintf(file, "=========== Start of trace dump ==========\n");

    LinkedListItem* item = nullptr;
    const char* log_line = nullptr;
    if (log_buffer != nullptr && LinkedList_next(log_buffer, &item) != nullptr)
        log_line = static_cast<const char*>(item->content);

    char trace[TRACE_LINE_SIZE];
    int remaining = Log_ringCount();
    int index = Log_ringOldest();
    if (remaining > 0)
        Log_formatTraceEntry(&ring[index], trace);

    while (log_line != nullptr || remaining > 0) {
        if (log_line != nullptr && (remaining == 0 || Log_compareEntries(log_line, trace) <= 0)) {
            fprintf(file, "%s\n", log_line + PRINTED_OFFSET);
            log_line = LinkedList_next(log_buffer, &item) != nullptr ? static_cast<const char*>(item->content)
                                                                     : nullptr;
        } else {
            fprintf(file, "%s\n", trace + PRINTED_OFFSET);
            index = (index + 1) % ring_size;
            if (--remaining > 0)
                Log_formatTraceEntry(&ring[index], trace);
        }
    }

    fprintf(file, "========== End of trace dump ==========\n\n");
    Log_closeDumpFile(file);
    return 0;
}
