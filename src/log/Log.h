// Numbered log lines and trace events: the one entry point, the recent history kept in memory, the trace ring,
// the trace output and the merged trace dump. Knows nothing of MQTT; publishing a line goes through one hook.
#pragma once
#include <cstdint>
#include <cstdio>

// Levels 1 to 4 are trace, 5 to 12 are log lines. (Never include <syslog.h> beside this header.)
enum : int {
    TRACE_MAXIMUM = 1,
    TRACE_MEDIUM = 2,
    TRACE_MINIMUM = 3,
    TRACE_PROTOCOL = 4,
    LOG_CONFIG = 5,
    LOG_DETAIL = 6,
    LOG_INFO = 7,
    LOG_AUDIT = 8,
    LOG_WARNING = 9,
    LOG_ERROR = 10,
    LOG_SEVERE = 11,
    LOG_FATAL = 12,
};

constexpr int LOG_LINE_SIZE = 256;
constexpr int TRACE_NAME_SIZE = 100;

// The settings read on every call; the configuration file and the command file change them.
struct LogSettings {
    int log_level = LOG_INFO;
    int trace_level = TRACE_MINIMUM;
    int max_log_entries = 100;
    int max_trace_entries = 400;
};

struct TimeSample {
    int64_t seconds;
    uint16_t millis;
};

// One slot of the trace ring, compact so that the entry and exit of nearly every function call fill 40 bytes and
// nothing more: the function's name is kept as a pointer and the line text is made only when the ring is written
// out. The text of a free-text entry (kind 2) lives in the ring's text slot of the same index (at most 99 characters
// and a terminator), and an entry made with a literal format (kind 3) keeps the format pointer and the values of its
// arguments there; call entries never touch the text slots.
struct TraceEntry {
    const char* name; // the function (kinds 0 and 1); null for free text
    int64_t seconds;  // the time sample
    int32_t sametime_count;
    int32_t line;
    int32_t rc;
    int32_t number; // 29 entry, 30 exit, 31 exit with return code; -1 for free text
    int16_t depth;
    uint16_t millis;
    uint8_t kind; // 0 entry or exit, 1 exit with return code, 2 free text, 3 free text still kept as format and values
    int8_t level;
};
static_assert(sizeof(TraceEntry) == 40);

// Publishing a log line on "$SYS/broker/log/..." is done by the broker; it installs this hook at start-up.
typedef void (*LogPublisher)(const char* topic, const char* text);

LogSettings* Log_getSettings();
int Log_initialize();
void Log_terminate();
void Log_message(int level, int number, const char* format, ...);
// `name` must live as long as the program (FUNC_ENTRY passes __func__): the ring keeps the pointer, and the entry
// becomes text only when it is written to the trace output or dumped.
// Log_recordCall with the return code behind a pointer (null: none).
void Log_stackTrace(int level, int number, int depth, const char* name, int line, int* rc);
void Log_hexdump(int level, const char* name, int offset, const void* data, int length);
int Log_traceOutput(const char* destination);
int Log_dumpTrace(const char* destination);
void Log_setPublish(int flag);
void Log_setPublisher(LogPublisher publisher);
FILE* Log_openDumpFile(const char* destination);
void Log_closeDumpFile(FILE* file); // closes unless it is standard output or standard error

// Set while Log_message takes an FFDC record or publishes a line: log lines made meanwhile are dropped, so code
// on those paths that must still tell the user something prints it directly.
int Log_isGuarded();

// ---- recording a function entry or exit --------------------------------------------------------------------------
// What recording a function entry or exit reads and writes: the settings, the time sample, the same-time counter and
// the ring's cursor. It is the log's own state like the rest of the ring, declared here only so that the stack trace
// records a call inline, in its own call and with no second one. No other module touches it.
struct TraceCallState {
    LogSettings settings;
    TimeSample sample; // the time stamped on trace entries: read at every log line and every 20th trace entry
    int sametime_count;
    int judged_ring_setting; // the max_trace_entries value the ring was last checked against
    int64_t slow_at;         // the counter value at which the next recorded entry takes the slow path
    // The ring's first entry as a distance from `spare`; 0 without a ring, where the spare stands in for it.
    uintptr_t ring_offset;
    int next;         // the ring's entry that the next recorded entry takes
    int capacity;     // the ring's entries: `size`, or 1 without a ring
    int size;         // the entries the ring keeps; 0 while there is none
    int64_t recorded; // the entries recorded ever; the ring holds the newest of those since `ring_start`
    int64_t ring_start;
    TraceEntry spare; // takes the entries below the trace level, so that nothing branches on the level
};
extern TraceCallState trace_calls;

constexpr int TRACE_ENTRY_FORMAT = 29;
constexpr int TRACE_EXIT_FORMAT = 30;
constexpr int TRACE_EXIT_RC_FORMAT = 31;

// Everything that is not a plain slot: the clock is due, the ring's setting changed, a trace output is open, or the
// log is not initialized.
void Log_recordCallSlowly(int level, int number, int depth, const char* name, int line, int rc);

// An entry, an exit or an exit with its return code (number 29, 30 or 31) at a stack depth of 0 to 30. The common
// case calls nothing and branches on the counter and the ring's setting only: an entry below the trace level goes
// to the spare slot, and neither moves the ring nor counts.
inline void Log_recordCall(int level, int number, int depth, const char* name, int line, int rc)
{
    TraceCallState& state = trace_calls;
    int64_t recorded = level >= state.settings.trace_level;
    int64_t count = state.sametime_count + recorded;
    if ((count == state.slow_at) | (state.settings.max_trace_entries != state.judged_ring_setting)) [[unlikely]] {
        Log_recordCallSlowly(level, number, depth, name, line, rc);
        return;
    }
    // The slot by a mask, not by a conditional, which the compiler would turn back into a branch on the level.
    uintptr_t keep = static_cast<uintptr_t>(-recorded);
    uintptr_t offset = (state.ring_offset + static_cast<uintptr_t>(state.next) * sizeof(TraceEntry)) & keep;
    auto* slot = reinterpret_cast<TraceEntry*>(reinterpret_cast<uintptr_t>(&state.spare) + offset);
    slot->name = name;
    slot->seconds = state.sample.seconds;
    slot->sametime_count = static_cast<int32_t>(count);
    slot->line = line;
    slot->rc = rc;
    slot->number = number;
    slot->depth = static_cast<int16_t>(depth);
    slot->millis = state.sample.millis;
    slot->kind = number == TRACE_EXIT_RC_FORMAT;
    slot->level = static_cast<int8_t>(level);
    state.sametime_count = static_cast<int>(count);
    int next = state.next + static_cast<int>(recorded);
    state.next = next == state.capacity ? 0 : next;
    state.recorded += recorded;
}

// The trace ring's indexes, for diagnostics: oldest is -1 while the ring is empty; when full, next equals oldest.
struct TraceRingState {
    int size;
    int oldest;
    int next;
};
TraceRingState Log_getTraceRingState();

// The recent log lines as kept, each with its "(nnnn) " same-time counter prefix; read only.
struct LinkedList;
const LinkedList* Log_getKeptLines();

// The clock behind every time sample; null restores the system clock. Lets a test fix the time of lines and entries.
typedef TimeSample (*LogClock)();
void Log_setClock(LogClock clock);
