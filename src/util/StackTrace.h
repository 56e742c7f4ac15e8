// The shadow stack of the broker's own function entries and exits, fed into the trace ring and printed in FFDC reports.
// An imbalance (too deep, too shallow, a leave under the wrong name) is fatal.
#pragma once
#include <cstdint>
#include <type_traits>

#include "log/Log.h"

constexpr int MAX_STACK_DEPTH = 30;
constexpr int MAX_FUNCTION_NAME_LENGTH = 29;
constexpr int STACK_NO_TRACE = -1; // the stack moves but no trace entry is recorded (used by main)

// `name` must live as long as the program (the macros pass __func__): the stack and the trace ring keep the pointer.
void StackTrace_enter(const char* name, int line, int level);
void StackTrace_leave(const char* name, int line, int* rc, int level); // rc null: no return code
void StackTrace_leaveWithRc(const char* name, int line, int rc, int level);
void StackTrace_printStack(const char* destination);
int StackTrace_getDepth();

// What the macros call: the same operations with the line, level and entry or exit already in one word
// (TraceCall_word), made when the program is compiled, so that a call passes two or three values and no more.
void StackTrace_enterCall(const char* name, uint64_t word);
void StackTrace_leaveCall(const char* name, uint64_t word, int rc);

// Trace level 3 (minimum) for nearly every function; the two hot topic functions use level 2 (medium).
#ifndef QUILLMARK_NO_CALL_TRACE
#define STACK_TRACE_WORD(number, level)                                                                       \
    std::integral_constant<uint64_t, TraceCall_word(__LINE__, (number), (level))>::value
#define FUNC_ENTRY StackTrace_enterCall(__func__, STACK_TRACE_WORD(TRACE_ENTRY_FORMAT, 3))
#define FUNC_ENTRY_MED StackTrace_enterCall(__func__, STACK_TRACE_WORD(TRACE_ENTRY_FORMAT, 2))
#define FUNC_EXIT StackTrace_leaveCall(__func__, STACK_TRACE_WORD(TRACE_EXIT_FORMAT, 3), 0)
#define FUNC_EXIT_MED StackTrace_leaveCall(__func__, STACK_TRACE_WORD(TRACE_EXIT_FORMAT, 2), 0)
#define FUNC_EXIT_RC(rc) StackTrace_leaveCall(__func__, STACK_TRACE_WORD(TRACE_EXIT_RC_FORMAT, 3), (rc))
#define FUNC_EXIT_MED_RC(rc) StackTrace_leaveCall(__func__, STACK_TRACE_WORD(TRACE_EXIT_RC_FORMAT, 2), (rc))
#else
// The benchmark's reference build (QUILLMARK_CALL_TRACE=OFF): entry and exit compiled out.
#define FUNC_ENTRY ((void)0)
#define FUNC_ENTRY_MED ((void)0)
#define FUNC_EXIT ((void)0)
#define FUNC_EXIT_MED ((void)0)
#define FUNC_EXIT_RC(rc) ((void)(rc))
#define FUNC_EXIT_MED_RC(rc) ((void)(rc))
#endif
