// WrongCount.h: how a benchmark whose receivers' counters do not add up fails.
//
// A wrong count is an error, not a number: the benchmark is marked as failed
// (its numbers are not reported) and the program's exit status says so.
#pragma once

#include <string>

#include <benchmark/benchmark.h>

namespace VornBench {

void ReportWrongCount(benchmark::State& ioState, const std::string& inWhat);

// True once any benchmark of this process has reported a wrong count.
bool AnyWrongCount();

}  // namespace VornBench
