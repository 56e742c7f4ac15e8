// The shadow stack of the broker's own function entries and exits, fed into the trace ring and printed in FFDC
// reports. Owns only the fixed stack; an imbalance is fatal, and the log does the recording and the exit.
#include "util/StackTrace.h"

#include <cstdio>
#include <cstring>

#include "log/Log.h"

namespace {

constexpr int ENTRY_FORMAT = 29;
constexpr int EXIT_FORMAT = 30;
constexpr int EXIT_RC_FORMAT = 31;
constexpr int STACK_MESSAGE = 13;

// The name is kept, not copied: it lives as long as the program. Only its first 29 characters count, in the
// comparison at the exit and in the printed stack.
struct StackEntry {
    const char* name;
    int line;
};

// Fixed storage: entry and exit run on nearly every call, so they never allocate.
StackEntry stack[MAX_STACK_DEPTH];
int depth = 0;

// An exit matches its entry when the names agree on their first 29 characters; the same pointer is the usual case.
bool StackTrace_sameName(const char* entered, const char* leaving)
{
    return entered == leaving || strncmp(entered, leaving, MAX_FUNCTION_NAME_LENGTH) == 0;
}

[[gnu::noinline]] void StackTrace_reportMismatch(const char* entered, const char* leaving)
{
    char stored[MAX_FUNCTION_NAME_LENGTH + 1];
    strncpy(stored, entered, MAX_FUNCTION_NAME_LENGTH);
    stored[MAX_FUNCTION_NAME_LENGTH] = '\0';
    Log_message(LOG_FATAL, STACK_MESSAGE, "Stack mismatch. Entry:%s Exit:%s\n", stored, leaving);
}

} // namespace

void StackTrace_enter(const char* name, int line, int level)
{
    if (level != STACK_NO_TRACE)
        Log_stackTrace(level, ENTRY_FORMAT, depth, name, line, nullptr);
    // A fatal report may itself enter functions on the way to the exit: never write beyond the stack.
    if (depth < MAX_STACK_DEPTH) {
        stack[depth].name = name;
        stack[depth].line = line;
    }
    if (++depth >= MAX_STACK_DEPTH) [[unlikely]]
        Log_message(LOG_FATAL, STACK_MESSAGE, "Max stack depth exceeded");
}

void StackTrace_leave(const char* name, int line, int* rc, int level)
{
    if (--depth < 0) [[unlikely]] {
        Log_message(LOG_FATAL, STACK_MESSAGE, "Minimum stack depth exceeded");
        depth = 0; // not reached: the fatal message ends the process
        return;
    }
    if (depth < MAX_STACK_DEPTH && !StackTrace_sameName(stack[depth].name, name)) [[unlikely]]
        StackTrace_reportMismatch(stack[depth].name, name);
    if (level != STACK_NO_TRACE)
        Log_stackTrace(level, (rc == nullptr) ? EXIT_FORMAT : EXIT_RC_FORMAT, depth, name, line, rc);
}

void StackTrace_printStack(const char* destination)
{
    FILE* file = Log_openDumpFile(destination);
    if (file == nullptr)
        return;
    fprintf(file, "=========== Start of stack trace ==========\n");
    int top = (depth < MAX_STACK_DEPTH) ? depth : MAX_STACK_DEPTH;
    for (int position = top - 1; position >= 0; --position) {
        const StackEntry* entry = &stack[position];
        fprintf(file, (position == top - 1) ? "%.*s (%d)\n" : "   at %.*s (%d)\n", MAX_FUNCTION_NAME_LENGTH,
                entry->name, entry->line);
    }
    fprintf(file, "=========== End of stack trace ==========\n\n");
    Log_closeDumpFile(file);
}

int StackTrace_getDepth()
{
    return depth;
}
