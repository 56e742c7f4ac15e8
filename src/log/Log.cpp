// Numbered log lines and trace events: the filter, the line layout, the kept recent lines, the trace ring, the trace
// output and the merged trace dump. Knows nothing of MQTT: publishing a line goes through the installed hook.
#include "log/Log.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "log/FFDC.h"
#include "log/Messages.h"
#include "util/Heap.h"
#include "util/LinkedList.h"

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

LogSettings settings;

TimeSample now_sample = {0, 0};
TimeSample last_distinct = {-1, 0};
int sametime_count = 0;

char trace_text[LOG_LINE_SIZE];
char trace_line[TRACE_LINE_SIZE];
char topic_buffer[64];

int initialized = 0;
LinkedList* log_buffer = nullptr;

TraceEntry* ring = nullptr;
int ring_size = 0;
int ring_oldest = -1;
int ring_next = 0;
int failed_ring_size = 0; // a resize that could not be allocated is not retried until the setting changes again

FILE* trace_output = nullptr;
int protocol_only = 0; // "protocol": only level 4 reaches the trace output

LogClock clock_hook = nullptr;

int publish_flag = 0;
int guard = 0;
int keeping = 0; // a line logged by the heap while a line is being kept is printed but not kept: no recursion
LogPublisher publisher = nullptr;

} // namespace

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

// The 27 characters shared by log and trace lines: "(%.4d) ", the local date and time, "." and the milliseconds
// and a blank. Each piece is written with its own bound, so a counter beyond 9999 loses its blank, not the offsets.
static void Log_writeTimePrefix(char* line, const TimeSample& sample, int count)
{
    snprintf(line, PRINTED_OFFSET + 1, "(%.4d) ", count);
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
    int bound = (list == log_buffer) ? settings.max_log_entries : settings.max_trace_entries;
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
    if (ring_oldest < 0)
        return 0;
    if (ring_next > ring_oldest)
        return ring_next - ring_oldest;
    return ring_size - ring_oldest + ring_next; // next == oldest: full
}

// A change of max_trace_entries keeps the newest complete entries, oldest first from slot 0, rather than copying
// slot by slot: a wrapped ring copied by position would leave the dump walking slots that were never written.
static void Log_resizeRing(int new_size)
{
    auto* resized = static_cast<TraceEntry*>(HEAP_ALLOC(sizeof(TraceEntry) * new_size));
    if (resized == nullptr) {
        failed_ring_size = new_size; // reported by the heap; keep recording into the old ring
        return;
    }
    int count = Log_ringCount();
    int kept = count < new_size ? count : new_size;
    for (int i = 0; i < kept; ++i)
        resized[i] = ring[(ring_oldest + (count - kept) + i) % ring_size];
    if (ring != nullptr)
        HEAP_FREE(ring);
    ring = resized;
    ring_size = new_size;
    ring_oldest = kept > 0 ? 0 : -1;
    ring_next = kept % new_size;
    failed_ring_size = 0;
}

static TraceEntry* Log_nextTraceSlot()
{
    if (!initialized)
        return nullptr;
    if (++sametime_count % CLOCK_READ_INTERVAL == 0) {
        now_sample = Log_readClock();
        if (!Log_sameSample(now_sample, last_distinct)) {
            sametime_count = 0;
            last_distinct = now_sample;
        }
    }
    int wanted = settings.max_trace_entries;
    if (wanted >= 1 && wanted != ring_size && wanted != failed_ring_size) // below 1 is refused: keep the ring
        Log_resizeRing(wanted);
    if (ring == nullptr)
        return nullptr;

    TraceEntry* slot = &ring[ring_next];
    if (ring_oldest < 0)
        ring_oldest = 0;
    else if (ring_next == ring_oldest)
        ring_oldest = (ring_oldest + 1) % ring_size;
    ring_next = (ring_next + 1) % ring_size;
    return slot;
}

// Function entries and exits become text only here, when a trace output is open or a dump is taken.
static void Log_formatTraceEntry(const TraceEntry* entry, char* line)
{
    Log_writeTimePrefix(line, entry->time, entry->sametime_count);
    char* text = line + TIME_PREFIX_LENGTH;
    int room = TRACE_LINE_SIZE - TIME_PREFIX_LENGTH;
    if (entry->kind == 2) {
        snprintf(text, room, "%s", entry->name);
        return;
    }
    const char* format = Messages_get(entry->number, entry->level);
    if (format == nullptr) // never for the built-in entry and exit formats 29 to 31; kept so a bad number is harmless
        snprintf(text, room, "%*s(%d)? %s:%d", entry->depth, "", entry->depth, entry->name, entry->line);
    else if (entry->kind == 1)
        snprintf(text, room, format, entry->depth, "", entry->depth, entry->name, entry->line, entry->rc);
    else
        snprintf(text, room, format, entry->depth, "", entry->depth, entry->name, entry->line);
}

static void Log_writeTraceEntry(int level, const TraceEntry* entry)
{
    if (trace_output == nullptr)
        return;
    int threshold = protocol_only ? TRACE_PROTOCOL : settings.trace_level;
    if (level < threshold)
        return;
    Log_formatTraceEntry(entry, trace_line);
    fprintf(trace_output, "%s\n", trace_line + PRINTED_OFFSET);
    fflush(trace_output);
}

// The first 99 characters and a terminator.
static void Log_copyName(char* slot_name, const char* text)
{
    size_t length = strnlen(text, TRACE_TEXT_LENGTH);
    memcpy(slot_name, text, length);
    slot_name[length] = '\0';
}

static void Log_traceText(int level, const char* text)
{
    TraceEntry* slot = Log_nextTraceSlot();
    if (slot == nullptr)
        return;
    slot->time = now_sample;
    slot->sametime_count = sametime_count;
    slot->number = -1;
    slot->depth = 0;
    Log_copyName(slot->name, text);
    slot->line = 0;
    slot->kind = 2;
    slot->rc = 0;
    slot->level = level;
    Log_writeTraceEntry(level, slot);
}

void Log_stackTrace(int level, int number, int depth, const char* name, int line, int* rc)
{
    if (level < settings.trace_level)
        return;
    TraceEntry* slot = Log_nextTraceSlot();
    if (slot == nullptr)
        return;
    slot->time = now_sample;
    slot->sametime_count = sametime_count;
    slot->number = number;
    slot->depth = depth;
    Log_copyName(slot->name, name);
    slot->line = line;
    slot->kind = rc != nullptr ? 1 : 0;
    slot->rc = rc != nullptr ? *rc : 0;
    slot->level = level;
    Log_writeTraceEntry(level, slot);
}

TraceRingState Log_getTraceRingState()
{
    return TraceRingState{ring_size, ring_oldest, ring_next};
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
    int size = settings.max_trace_entries >= 1 ? settings.max_trace_entries : LogSettings{}.max_trace_entries;
    ring = static_cast<TraceEntry*>(HEAP_ALLOC(sizeof(TraceEntry) * size));
    ring_size = ring != nullptr ? size : 0;
    ring_oldest = -1;
    ring_next = 0;
    failed_ring_size = 0;
    // Trace entries carry the last sample until a log line or every 20th entry reads the clock: start from now,
    // not from the epoch. No distinct sample yet, so the first line or clock reading starts the counter at 0.
    now_sample = Log_readClock();
    last_distinct = TimeSample{-1, 0};
    sametime_count = 0;
    initialized = 1;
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
    ring = nullptr;
    ring_size = 0;
    ring_oldest = -1;
    ring_next = 0;
    initialized = 0;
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
    now_sample = Log_readClock();
    if (Log_sameSample(now_sample, last_distinct))
        ++sametime_count;
    else {
        sametime_count = 0;
        last_distinct = now_sample;
    }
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
    if (level <= TRACE_PROTOCOL) {
        if (format != nullptr)
            vsnprintf(trace_text, sizeof(trace_text), format, arguments);
        else
            snprintf(trace_text, sizeof(trace_text), "Trace message %d has no built-in format", number);
        Log_traceText(level, trace_text);
    } else if (!guard)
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

int Log_traceOutput(const char* destination)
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
        trace_output = fopen(destination, "w");
        if (trace_output == nullptr) {
            // Reported like the persistence files that fail to open (catalogue message 9, warning).
            Log_message(LOG_WARNING, MESSAGE_FILE_OPEN_FAILED, nullptr, "trace", destination, "trace entries");
            return -1;
        }
    }
    return 0;
}

// Dump files hold memory contents: they are created readable by their owner only.
FILE* Log_openDumpFile(const char* destination)
{
    if (destination == nullptr)
        return nullptr;
    if (strcmp(destination, "stdout") == 0)
        return stdout;
    if (strcmp(destination, "stderr") == 0)
        return stderr;
    int append = strstr(destination, "FFDC") != nullptr; // the sections of one report are appended in turn
    int fd = open(destination, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, append ? "ab" : "wb");
    if (file == nullptr)
        close(fd);
    return file;
}

void Log_closeDumpFile(FILE* file)
{
    if (file != nullptr && !Log_isStandardStream(file))
        fclose(file);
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
    int index = ring_oldest;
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
