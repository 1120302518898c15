// hesk/debug/Contract.h: the contract-violation dialog and debugger test.
//
// BreakAfterContractDialog tells about a failed precondition. By default it
// writes one line to standard error naming the condition, the function, the
// source path and the line, and returns false (no break is asked for). Tests
// can capture the reports instead (hesk/TestHooks.h).
//
// Threads: any thread.
#pragma once

#include "hesk/Export.h"

namespace hesk {
namespace debug {

// True when the caller should stop in the debugger.
HESK_API bool BreakAfterContractDialog(const char* inCondition, const char* inSourcePath,
                                       const char* inFunction, int inLine);

// True when a tracer (a debugger) is attached to the process.
HESK_API bool IsDebuggerAttached();

}  // namespace debug
}  // namespace hesk
