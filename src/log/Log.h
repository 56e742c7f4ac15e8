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

struct TraceEntry {
    TimeSample time;
    int sametime_count;
    int number; // 29 entry, 30 exit, 31 exit with return code
    int depth;
    // The text of a free-text entry (kind 2). An entry or exit (kinds 0 and 1) keeps the pointer to its function's
    // name in the first bytes instead, and a line made with a literal format (kind 3) the format pointer and the
    // values of its arguments: neither is copied or formatted, and the record keeps its size (the ring's size is
    // part of the heap figures).
    char name[TRACE_NAME_SIZE];
    int line;
    int kind; // 0 entry or exit, 1 exit with return code, 2 free text, 3 free text still kept as format and values
    int rc;
    int level;
};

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
