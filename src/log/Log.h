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
