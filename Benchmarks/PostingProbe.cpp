// VornPostingProbe: the four halves of handing work to the main thread, each
// in a function of its own, so that callgrind can count the instructions of
// one of them (--toggle-collect=<name>) and the probe can time each alone:
//
//   VornProbePosts        a worker posts <count> messages to a station with
//                         one listener (StationUtils::PostMessageToUIThread)
//   VornProbeDeliveries   the main thread delivers them (one flush)
//   VornProbeQueueCalls   the main thread queues <count> small function
//                         objects (AsyncCallFromMainThread)
//   VornProbeRunCalls     the main thread runs them (one flush)
//
//   VornPostingProbe [count = 2000] [rounds = 50]
//
// Each round does all four; the first round warms the caches and is not
// timed. Prints the thread CPU time per operation of each half, the best of
// the rounds (the least disturbed by other work on the machine). Exits with 2
// when a delivery or a call is lost or repeated.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "Contenders.h"

#if defined(__clang__)
#define VORN_PROBE_KEEP noinline
#else
#define VORN_PROBE_KEEP noipa
#endif
#define VORN_PROBE_EXPORT extern "C" __attribute__((VORN_PROBE_KEEP, visibility("default")))

namespace {

struct CountingCall {
    void operator()() const { ++*mCount; }
    std::uint64_t* mCount;
};

std::int64_t ThreadNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

VORN_PROBE_EXPORT void VornProbePosts(const hesk::utility::ImmutableString* inStation, int inCount)
{
    const VornBench::Tick tick(VornBench::kTickValue);
    for (int i = 0; i < inCount; ++i) {
        Vorn::StationUtils::PostMessageToUIThread(*inStation, tick, false);
    }
}

VORN_PROBE_EXPORT void VornProbeDeliveries()
{
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
}

VORN_PROBE_EXPORT void VornProbeQueueCalls(std::uint64_t* ioCount, int inCount)
{
    for (int i = 0; i < inCount; ++i) {
        Vorn::AsyncCallFromMainThread(CountingCall{ioCount});
    }
}

VORN_PROBE_EXPORT void VornProbeRunCalls()
{
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
}

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
    if (count < 1 || rounds < 2) {
        std::fprintf(stderr, "usage: %s [count >= 1] [rounds >= 2]\n", argv[0]);
        return 1;
    }
    Vorn::Messaging::Initialize();
    const hesk::utility::ImmutableString station = Vorn::StationRegistry::RegisterUniqueStation();
    VornBench::CountingListener listener;
    Vorn::StationUtils::AddListener(station, &listener);

    constexpr int kHalves = 4;
    std::int64_t best[kHalves];
    std::fill(best, best + kHalves, INT64_MAX);
    std::uint64_t calls = 0;
    for (int round = 0; round < rounds; ++round) {
        std::int64_t took[kHalves];
        std::thread worker([&] {
            const std::int64_t start = ThreadNanoseconds();
            VornProbePosts(&station, count);
            took[0] = ThreadNanoseconds() - start;
        });
        worker.join();
        std::int64_t start = ThreadNanoseconds();
        VornProbeDeliveries();
        took[1] = ThreadNanoseconds() - start;
        start = ThreadNanoseconds();
        VornProbeQueueCalls(&calls, count);
        took[2] = ThreadNanoseconds() - start;
        start = ThreadNanoseconds();
        VornProbeRunCalls();
        took[3] = ThreadNanoseconds() - start;
        if (round > 0) {
            for (int half = 0; half < kHalves; ++half) {
                best[half] = std::min(best[half], took[half]);
            }
        }
    }
    const std::uint64_t expected = static_cast<std::uint64_t>(count) * rounds;
    const bool addsUp = listener.mCount == expected * VornBench::kTickValue && calls == expected;
    Vorn::StationUtils::RemoveListener(station, &listener);
    Vorn::StationRegistry::DisposeStation(station);
    Vorn::Messaging::Terminate();
    if (!addsUp) {
        std::fprintf(stderr, "wrong count: a delivery or a call was lost or repeated\n");
        return 2;
    }
    const char* const names[kHalves] = {"post (worker)", "delivery (main)", "queue call (main)",
                                        "run call (main)"};
    for (int half = 0; half < kHalves; ++half) {
        std::printf("%-18s %7.1f ns\n", names[half],
                    static_cast<double>(best[half]) / static_cast<double>(count));
    }
    return 0;
}
