// The main program of each benchmark executable: the library is started on
// the benchmarks' main thread (single-threaded benchmarks run on the calling
// thread, so that is where every broadcast is made and every posted message
// is delivered).
#include <atomic>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "VornMessaging.h"
#include "WrongCount.h"

namespace VornBench {

namespace {
std::atomic<bool> sWrongCount{false};
}

void ReportWrongCount(benchmark::State& ioState, const std::string& inWhat)
{
    sWrongCount.store(true);
    const std::string message = "wrong count: " + inWhat;
    ioState.SkipWithError(message.c_str());
}

bool AnyWrongCount()
{
    return sWrongCount.load();
}

}  // namespace VornBench

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Vorn::Messaging::Initialize();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Vorn::Messaging::Terminate();
    if (VornBench::AnyWrongCount()) {
        std::fprintf(stderr,
                     "At least one benchmark counted wrongly; its numbers are not valid.\n");
        return 2;
    }
    return 0;
}
