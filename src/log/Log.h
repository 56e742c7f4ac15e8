// Numbered log lines and trace events: the one entry point, the recent history kept in memory, the trace ring,
// the trace output and the merged trace dump. Knows nothing of MQTT; publishing a line goes through one hook.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// Tells the log that trace_level or max_trace_entries changed (called by LogTraceSetting only).
void Log_traceSettingChanged();

// A setting that the recording of function entries and exits depends on. It reads as an int; a change tells the log,
// which keeps what it derives from it (which levels are recorded, whether the ring is to be resized) up to date, so
// that recording an entry never checks the setting itself.
class LogTraceSetting {
public:
    constexpr LogTraceSetting(int value) : value_(value) {}
    constexpr LogTraceSetting(const LogTraceSetting& other) = default;
    LogTraceSetting& operator=(const LogTraceSetting& other)
    {
        value_ = other.value_;
        Log_traceSettingChanged();
        return *this;
    }
    LogTraceSetting& operator=(int value)
    {
        value_ = value;
        Log_traceSettingChanged();
        return *this;
    }
    constexpr operator int() const { return value_; }

private:
    int value_;
};

// The settings read on every call; the configuration file and the command file change them.
struct LogSettings {
    int log_level = LOG_INFO;
    LogTraceSetting trace_level = TRACE_MINIMUM;
    int max_log_entries = 100;
    LogTraceSetting max_trace_entries = 400;
};

struct TimeSample {
    int64_t seconds;
    uint16_t millis;
};

// One slot of the trace ring, compact so that the entry and exit of nearly every function call fill 32 bytes with
// four stores: the function's name is kept as a pointer, the time sample as one number, the line, number, kind, level
// and depth as one word made mostly at compile time (TraceCall_word), and the line text is made only when the ring is
// written out. The text of a free-text entry (kind 2) lives in the ring's text slot of the same index (at most 99
// characters and a terminator), and an entry made with a literal format (kind 3) keeps the format pointer and the
// values of its arguments there; call entries never touch the text slots.
struct TraceEntry {
    const char* name; // the function (kinds 0 and 1); null for free text
    int64_t stamp;    // the time sample: its seconds times 1000 plus its milliseconds
    int8_t level;
    int8_t number; // 29 entry, 30 exit, 31 exit with return code; -1 for free text
    uint8_t kind;  // 0 entry or exit, 1 exit with return code, 2 free text, 3 free text still kept as format and values
    int8_t depth;  // the stack's depth: 0 to 30
    int32_t line;
    int32_t sametime_count;
    int32_t rc;
};
static_assert(sizeof(TraceEntry) == 32);

// The level, number, kind, depth and line of an entry as the one 64-bit word that fills them in a single store; the
// level is its lowest byte, so that reading it back costs nothing.
namespace trace_word {
constexpr int NUMBER_SHIFT = 8;
constexpr int KIND_SHIFT = 16;
constexpr int DEPTH_SHIFT = 24;
constexpr int LINE_SHIFT = 32;
} // namespace trace_word
static_assert(offsetof(TraceEntry, number) - offsetof(TraceEntry, level) == trace_word::NUMBER_SHIFT / 8);
static_assert(offsetof(TraceEntry, kind) - offsetof(TraceEntry, level) == trace_word::KIND_SHIFT / 8);
static_assert(offsetof(TraceEntry, depth) - offsetof(TraceEntry, level) == trace_word::DEPTH_SHIFT / 8);
static_assert(offsetof(TraceEntry, line) - offsetof(TraceEntry, level) == trace_word::LINE_SHIFT / 8);
static_assert(std::endian::native == std::endian::little, "the trace word is laid out for a little-endian machine");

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
    int64_t stamp;     // the same sample as a TraceEntry stamp
    int sametime_count;
    // The counter value at which the next recorded entry takes the slow path: the clock is due, the entry takes the
    // ring's last slot (so that only the slow path wraps the cursor), or every entry does (no ring, a trace output,
    // a ring setting not yet judged).
    int64_t slow_at;
    // The ring's first entry, and the slot that the next recorded entry takes, as distances from `spare`; both 0
    // without a ring, where the spare stands in for it.
    uintptr_t ring_offset;
    uintptr_t cursor;
    int size;          // the entries the ring keeps; 0 while there is none
    int64_t lap_start; // the entries recorded ever before the ring's first slot was last taken
    int64_t ring_start; // the ring holds the newest of the entries recorded since this count
    TraceEntry spare; // takes the entries below the trace level, so that nothing branches on the level
    // By the lowest byte of an entry's word (its level): all ones when the level is recorded, else 0. Kept from
    // trace_level whenever it changes.
    uintptr_t keep[256];
};
extern TraceCallState trace_calls;

constexpr int TRACE_ENTRY_FORMAT = 29;
constexpr int TRACE_EXIT_FORMAT = 30;
constexpr int TRACE_EXIT_RC_FORMAT = 31;

// The word of a function entry or exit (number 29, 30 or 31) without its depth. Its arguments are constants where
// FUNC_ENTRY and FUNC_EXIT are used, so the word is made when the program is compiled.
constexpr uint64_t TraceCall_word(int line, int number, int level)
{
    return static_cast<uint64_t>(static_cast<uint8_t>(level)) |
           static_cast<uint64_t>(static_cast<uint8_t>(number)) << trace_word::NUMBER_SHIFT |
           static_cast<uint64_t>(number == TRACE_EXIT_RC_FORMAT ? 1 : 0) << trace_word::KIND_SHIFT |
           static_cast<uint64_t>(static_cast<uint32_t>(line)) << trace_word::LINE_SHIFT;
}

constexpr int TraceCall_level(uint64_t word)
{
    return static_cast<int8_t>(word);
}

constexpr int TraceCall_line(uint64_t word)
{
    return static_cast<int32_t>(static_cast<uint32_t>(word >> trace_word::LINE_SHIFT));
}

// The word with the entry's depth added, into the entry's level, number, kind, depth and line at once.
inline void TraceEntry_setWord(TraceEntry* slot, uint64_t word, int depth)
{
    uint64_t full = word | static_cast<uint64_t>(static_cast<uint8_t>(depth)) << trace_word::DEPTH_SHIFT;
    memcpy(&slot->level, &full, sizeof(full));
}

// Everything that is not a plain slot: the clock is due, the entry takes the ring's last slot, the ring's setting
// changed, a trace output is open, or the log is not initialized.
void Log_recordCallSlowly(uint64_t word, int depth, const char* name, int rc);

// An entry, an exit or an exit with its return code at a stack depth of 0 to 30, its word made by TraceCall_word. The
// common case calls nothing and branches on the counter only: an entry below the trace level goes to the spare slot,
// and neither moves the ring nor counts.
inline void Log_recordCall(uint64_t word, int depth, const char* name, int rc)
{
    TraceCallState& state = trace_calls;
    uintptr_t keep = state.keep[static_cast<uint8_t>(word)];
    int64_t count = state.sametime_count + static_cast<int64_t>(keep & 1);
    if (count == state.slow_at) [[unlikely]] {
        Log_recordCallSlowly(word, depth, name, rc);
        return;
    }
    // The slot by the level's mask, not by a conditional, which the compiler would turn into a branch on the level.
    // The state moves on before the slot is written, which may be the spare inside it.
    uintptr_t cursor = state.cursor;
    auto* slot = reinterpret_cast<TraceEntry*>(reinterpret_cast<uintptr_t>(&state.spare) + (cursor & keep));
    int64_t stamp = state.stamp;
    state.sametime_count = static_cast<int>(count);
    state.cursor = cursor + (keep & sizeof(TraceEntry));
    slot->name = name;
    slot->stamp = stamp;
    TraceEntry_setWord(slot, word, depth);
    slot->sametime_count = static_cast<int32_t>(count);
    slot->rc = rc;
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
