// The shadow stack of the broker's own function entries and exits, fed into the trace ring and printed in FFDC
// reports. Owns only the fixed stack; an imbalance is fatal, and the log does the recording and the exit.
#include "util/StackTrace.h"

#include <cstdio>
#include <cstring>

#include "log/Log.h"

namespace {

constexpr int STACK_MESSAGE = 13;

// The name is kept, not copied: it lives as long as the program. Only its first 29 characters count, in the
// comparison at the exit and in the printed stack. The word is the entry's trace word, which holds its line.
struct StackEntry {
    const char* name;
    uint64_t word;
};

int StackEntry_line(const StackEntry& entry)
{
    return TraceCall_line(entry.word);
}

// Fixed storage: entry and exit run on nearly every call, so they never allocate. The frame past the last takes the
// entries that a fatal report makes beyond the limit on its way to the exit.
StackEntry stack[MAX_STACK_DEPTH + 1];
int depth = 0;
StackEntry* top = stack; // &stack[depth] while the depth is within the storage: the next entry's frame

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

// The frame is stored, then the entry recorded: the record ends the function, so its rare call needs no registers
// kept. Only the entry that reaches the limit is recorded first, so that the FFDC report shows it.
[[gnu::noinline]] void StackTrace_enterTooDeep(const char* name, uint64_t word)
{
    int position = depth;
    Log_recordCall(word, position, name, 0);
    StackEntry* frame = &stack[position < MAX_STACK_DEPTH ? position : MAX_STACK_DEPTH];
    frame->name = name;
    frame->word = word;
    depth = position + 1;
    top = &stack[depth < MAX_STACK_DEPTH ? depth : MAX_STACK_DEPTH];
    Log_message(LOG_FATAL, STACK_MESSAGE, "Max stack depth exceeded");
}

// A leave with an empty stack, with a stack deeper than its storage (a fatal report on its way to the exit, where
// nothing is compared), or under another name pointer than its entry's.
[[gnu::noinline]] void StackTrace_leaveSlowly(const char* name, uint64_t word, int rc)
{
    int position = depth - 1;
    if (position < 0) {
        Log_message(LOG_FATAL, STACK_MESSAGE, "Minimum stack depth exceeded");
        return; // not reached: the fatal message ends the process
    }
    if (position < MAX_STACK_DEPTH && !StackTrace_sameName(stack[position].name, name))
        StackTrace_reportMismatch(stack[position].name, name);
    depth = position;
    top = &stack[depth < MAX_STACK_DEPTH ? depth : MAX_STACK_DEPTH];
    Log_recordCall(word, position, name, rc);
}

} // namespace

// The frame by the top pointer and the depth beside it: no index arithmetic on the common path.
void StackTrace_enterCall(const char* name, uint64_t word)
{
    StackEntry* frame = top;
    if (frame >= &stack[MAX_STACK_DEPTH - 1]) [[unlikely]] {
        StackTrace_enterTooDeep(name, word);
        return;
    }
    int position = depth;
    frame->name = name;
    frame->word = word;
    top = frame + 1;
    depth = position + 1;
    Log_recordCall(word, position, name, 0);
}

// The same pointer as the entry's name is the usual case; anything else is left to StackTrace_leaveSlowly. Both
// end in the record, so that its rare call needs no registers kept.
void StackTrace_leaveCall(const char* name, uint64_t word, int rc)
{
    int position = depth - 1;
    if (static_cast<unsigned>(position) >= static_cast<unsigned>(MAX_STACK_DEPTH)) [[unlikely]] {
        StackTrace_leaveSlowly(name, word, rc);
        return;
    }
    StackEntry* frame = top - 1;
    if (frame->name != name) [[unlikely]] {
        StackTrace_leaveSlowly(name, word, rc);
        return;
    }
    top = frame;
    depth = position;
    Log_recordCall(word, position, name, rc);
}

// STACK_NO_TRACE is below every trace level: such an entry moves the stack and records nothing.
void StackTrace_enter(const char* name, int line, int level)
{
    StackTrace_enterCall(name, TraceCall_word(line, TRACE_ENTRY_FORMAT, level));
}

void StackTrace_leave(const char* name, int line, int* rc, int level)
{
    if (rc == nullptr)
        StackTrace_leaveCall(name, TraceCall_word(line, TRACE_EXIT_FORMAT, level), 0);
    else
        StackTrace_leaveCall(name, TraceCall_word(line, TRACE_EXIT_RC_FORMAT, level), *rc);
}

void StackTrace_leaveWithRc(const char* name, int line, int rc, int level)
{
    StackTrace_leaveCall(name, TraceCall_word(line, TRACE_EXIT_RC_FORMAT, level), rc);
}

void StackTrace_printStack(const char* destination)
{
    FILE* file = Log_openDumpFile(destination);
    if (file == nullptr)
        return;
    fprintf(file, "=========== Start of stack trace ==========\n");
    int shown = (depth < MAX_STACK_DEPTH) ? depth : MAX_STACK_DEPTH;
    for (int position = shown - 1; position >= 0; --position) {
        const StackEntry* entry = &stack[position];
        fprintf(file, (position == shown - 1) ? "%.*s (%d)\n" : "   at %.*s (%d)\n", MAX_FUNCTION_NAME_LENGTH,
                entry->name, StackEntry_line(*entry));
    }
    fprintf(file, "=========== End of stack trace ==========\n\n");
    Log_closeDumpFile(file);
}

int StackTrace_getDepth()
{
    return depth;
}
