// Heap bytes and allocations (see HeapCounting.h for what is counted).
//
// Memory/register/<kind>: 10,000 registrations on one sender; the bytes that
// they hold once made, and the allocations made for them, per registration.
// The receivers exist before counting starts.
// Memory/broadcast/<contender>/256: allocations per broadcast to 256
// receivers, after two warm-up broadcasts.
// Memory/post/vorn: allocations per StationUtils::PostMessageToUIThread from a
// worker thread, and per delivery when the main thread flushes the queue, in
// the third round of 10,000 posts (the first two warm the queue up: a queue
// that swaps two buffers has both grown only after two rounds).
// Memory/burst/vorn/<posts>: a worker thread posts a burst of 10^4 to 10^6
// messages before the main thread flushes them; what a queued post costs (in
// use, and taken from malloc), and what is still held once the burst has been
// flushed and once the library has stopped (Terminate, then Initialize again
// for what follows): the bytes held from malloc (see HeapCounting.h) and the
// resident set after malloc_trim(0), both against the moment before the
// burst.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "Contenders.h"
#include "HeapCounting.h"
#include "WrongCount.h"

namespace VornBench {

namespace {

using hesk::utility::ImmutableString;

constexpr int kRegistrations = 10000;
constexpr int kBroadcastListeners = 256;
constexpr int kCountedBroadcasts = 100;
constexpr int kPostsPerRound = 10000;
constexpr int kPostRounds = 3;

// The counting replacements only mean something if the shared libraries call
// them: the foundation allocator's malloc and a broadcaster's small blocks
// must both be seen.
bool CountingReachesTheLibraries()
{
    static const bool sReaches = [] {
        StartHeapCounting();
        void* block = Vorn::Allocator::Allocate(64);
        const HeapCounts afterMalloc = CurrentHeapCounts();
        Vorn::Allocator::Dispose(block, 64);
        HeapCounts afterRegistration;
        {
            Vorn::Broadcaster broadcaster;
            CountingListener listener;
            broadcaster.AddListener(&listener);
            afterRegistration = CurrentHeapCounts();
        }
        StopHeapCounting();
        return afterMalloc.mOtherAllocations > 0 &&
               afterRegistration.mSmallBlockAllocations > afterMalloc.mSmallBlockAllocations;
    }();
    return sReaches;
}

bool CheckCounting(benchmark::State& ioState)
{
    if (!CountingReachesTheLibraries()) {
        ioState.SkipWithError("the heap-counting replacements are not reached by the libraries");
        return false;
    }
    return true;
}

void ReportPerOperation(benchmark::State& ioState, const HeapCounts& inCounts, double inOperations,
                        const std::string& inSuffix, bool inWithBytes)
{
    if (inWithBytes) {
        ioState.counters["bytes_per_" + inSuffix] =
            static_cast<double>(inCounts.Bytes()) / inOperations;
    }
    ioState.counters["allocs_per_" + inSuffix] =
        static_cast<double>(inCounts.Allocations()) / inOperations;
    ioState.counters["small_blocks_per_" + inSuffix] =
        static_cast<double>(inCounts.mSmallBlockAllocations) / inOperations;
    ioState.counters["other_allocs_per_" + inSuffix] =
        static_cast<double>(inCounts.mOtherAllocations) / inOperations;
}

// inRegister(i) makes registration i; inBroadcast() then delivers one message
// to all of them, and inHeard() tells whether each receiver heard it once.
template <class Register, class Broadcast, class Heard>
void MeasureRegistrations(benchmark::State& ioState, Register inRegister, Broadcast inBroadcast,
                          Heard inHeard)
{
    if (!CheckCounting(ioState)) {
        return;
    }
    HeapCounts counts;
    for (auto _ : ioState) {
        StartHeapCounting();
        for (int i = 0; i < kRegistrations; ++i) {
            inRegister(i);
        }
        counts = CurrentHeapCounts();
        StopHeapCounting();
    }
    inBroadcast();
    if (!inHeard()) {
        ReportWrongCount(ioState, "a registered receiver did not hear the broadcast once");
        return;
    }
    ReportPerOperation(ioState, counts, kRegistrations, "registration", true);
}

template <class Receiver>
std::vector<std::unique_ptr<Receiver>> MakeReceivers()
{
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < kRegistrations; ++i) {
        receivers.push_back(std::make_unique<Receiver>());
    }
    return receivers;
}

void RawRegistrations(benchmark::State& ioState)
{
    auto listeners = MakeReceivers<CountingListener>();
    Vorn::Broadcaster broadcaster;
    MeasureRegistrations(
        ioState, [&](int inIndex) { broadcaster.AddListener(listeners[inIndex].get()); },
        [&] { broadcaster.BroadcastMessage(Tick(kTickValue)); },
        [&] { return EachHeard(listeners, kTickValue); });
}

void WeakRegistrations(benchmark::State& ioState)
{
    std::vector<boost::shared_ptr<CountingListener>> listeners;
    for (int i = 0; i < kRegistrations; ++i) {
        listeners.push_back(boost::shared_ptr<CountingListener>(new CountingListener));
    }
    Vorn::Broadcaster broadcaster;
    MeasureRegistrations(
        ioState,
        [&](int inIndex) {
            broadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(listeners[inIndex]));
        },
        [&] { broadcaster.BroadcastMessage(Tick(kTickValue)); },
        [&] { return EachHeard(listeners, kTickValue); });
}

void SafeRegistrations(benchmark::State& ioState)
{
    std::vector<Vorn::InterfaceRef<Vorn::ISafeListener>> references;
    std::vector<CountingHostObject*> objects;
    for (int i = 0; i < kRegistrations; ++i) {
        CountingHostObject* object = nullptr;
        references.push_back(CountingHostObject::Create(&object));
        objects.push_back(object);
    }
    Vorn::Broadcaster broadcaster;
    MeasureRegistrations(
        ioState, [&](int inIndex) { broadcaster.AddListener(references[inIndex]); },
        [&] { broadcaster.BroadcastMessage(Tick(kTickValue)); },
        [&] { return EachHeard(objects, kTickValue); });
}

void Signals2Connections(benchmark::State& ioState)
{
    auto receivers = MakeReceivers<CountingReceiver>();
    boost::signals2::signal<void(const Payload&)> signal;
    MeasureRegistrations(
        ioState,
        [&](int inIndex) {
            CountingReceiver* target = receivers[inIndex].get();
            signal.connect([target](const Payload& inPayload) { target->OnPayload(inPayload); });
        },
        [&] {
            signal(Payload{kTickValue, {}});
        },
        [&] { return EachHeard(receivers, kTickValue); });
}

void SigcConnections(benchmark::State& ioState)
{
    auto receivers = MakeReceivers<CountingReceiver>();
    sigc::signal<void(const Payload&)> signal;
    MeasureRegistrations(
        ioState,
        [&](int inIndex) {
            signal.connect(sigc::mem_fun(*receivers[inIndex], &CountingReceiver::OnPayload));
        },
        [&] {
            signal.emit(Payload{kTickValue, {}});
        },
        [&] { return EachHeard(receivers, kTickValue); });
}

template <class Contender>
void BroadcastAllocations(benchmark::State& ioState)
{
    if (!CheckCounting(ioState)) {
        return;
    }
    Contender contender(kBroadcastListeners);
    contender.Broadcast();
    contender.Broadcast();
    HeapCounts counts;
    for (auto _ : ioState) {
        StartHeapCounting();
        for (int i = 0; i < kCountedBroadcasts; ++i) {
            contender.Broadcast();
        }
        counts = CurrentHeapCounts();
        StopHeapCounting();
    }
    if (!contender.CountsAddUp(kCountedBroadcasts + 2)) {
        ReportWrongCount(ioState, "a receiver did not count one delivery per broadcast");
        return;
    }
    ReportPerOperation(ioState, counts, kCountedBroadcasts, "broadcast", false);
}

void PostAllocations(benchmark::State& ioState)
{
    if (!CheckCounting(ioState)) {
        return;
    }
    const hesk::utility::ImmutableString station = Vorn::StationRegistry::RegisterUniqueStation();
    CountingListener listener;
    Vorn::StationUtils::AddListener(station, &listener);

    std::atomic<int> roundToPost{0};
    std::atomic<int> roundPosted{0};
    std::thread worker([&] {
        for (int round = 1; round <= kPostRounds; ++round) {
            while (roundToPost.load(std::memory_order_acquire) < round) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kPostsPerRound; ++i) {
                Vorn::StationUtils::PostMessageToUIThread(station, Tick(kTickValue), false);
            }
            roundPosted.store(round, std::memory_order_release);
        }
    });

    HeapCounts posting;
    HeapCounts delivering;
    for (auto _ : ioState) {
        for (int round = 1; round <= kPostRounds; ++round) {
            const bool counted = round == kPostRounds;
            if (counted) {
                StartHeapCounting();
            }
            const HeapCounts before = CurrentHeapCounts();
            roundToPost.store(round, std::memory_order_release);
            while (roundPosted.load(std::memory_order_acquire) < round) {
                std::this_thread::yield();
            }
            const HeapCounts posted = CurrentHeapCounts();
            Vorn::StationUtils::FlushPostedMessagesOnUIThread();
            const HeapCounts delivered = CurrentHeapCounts();
            if (counted) {
                StopHeapCounting();
                posting = posted - before;
                delivering = delivered - posted;
            }
        }
    }
    worker.join();
    Vorn::StationRegistry::DisposeStation(station);
    if (listener.mCount != std::uint64_t{kPostRounds} * kPostsPerRound * kTickValue) {
        ReportWrongCount(ioState, "a posted message was lost or delivered twice");
        return;
    }
    ReportPerOperation(ioState, posting, kPostsPerRound, "post", false);
    ioState.counters["allocs_per_delivery"] =
        static_cast<double>(delivering.Allocations()) / kPostsPerRound;
}

// The resident set, in bytes, after malloc has given back what it can.
double TrimmedResidentBytes()
{
    malloc_trim(0);
    long pages = 0;
    long resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::int64_t HeldFromMalloc(const HeapCounts& inCounts)
{
    return inCounts.mOtherBytes + inCounts.mReserveBytes;
}

void BurstMemory(benchmark::State& ioState)
{
    if (!CheckCounting(ioState)) {
        return;
    }
    const auto posts = static_cast<int>(ioState.range(0));
    CountingListener listener;
    HeapCounts queued;
    HeapCounts afterFlush;
    HeapCounts afterStop;
    double residentBefore = 0.0;
    double residentAfterFlush = 0.0;
    double residentAfterStop = 0.0;
    std::uint64_t heard = 0;
    for (auto _ : ioState) {
        const ImmutableString station = Vorn::StationRegistry::RegisterUniqueStation();
        Vorn::StationUtils::AddListener(station, &listener);
        // Whatever a first post and flush set up once is not the burst's.
        Vorn::StationUtils::PostMessageToUIThread(station, Tick(kTickValue), true);
        Vorn::StationUtils::FlushPostedMessagesOnUIThread();
        residentBefore = TrimmedResidentBytes();
        StartHeapCounting();
        std::thread worker([&] {
            for (int i = 0; i < posts; ++i) {
                Vorn::StationUtils::PostMessageToUIThread(station, Tick(kTickValue), false);
            }
        });
        worker.join();
        queued = CurrentHeapCounts();
        Vorn::StationUtils::FlushPostedMessagesOnUIThread();
        afterFlush = CurrentHeapCounts();
        residentAfterFlush = TrimmedResidentBytes();
        heard = listener.mCount;
        Vorn::StationRegistry::DisposeStation(station);
        Vorn::Messaging::Terminate();
        afterStop = CurrentHeapCounts();
        residentAfterStop = TrimmedResidentBytes();
        StopHeapCounting();
        Vorn::Messaging::Initialize();
    }
    if (heard != (static_cast<std::uint64_t>(posts) + 1) * kTickValue) {
        ReportWrongCount(ioState, "a posted message was lost or delivered twice");
        return;
    }
    // In use, and what had to be taken from malloc for it: a burst no larger
    // than an earlier one finds the memory that the earlier one left.
    ioState.counters["bytes_per_queued_post"] = static_cast<double>(queued.Bytes()) / posts;
    ioState.counters["malloc_bytes_per_queued_post"] =
        static_cast<double>(HeldFromMalloc(queued)) / posts;
    ioState.counters["kept_bytes_after_flush"] = static_cast<double>(HeldFromMalloc(afterFlush));
    ioState.counters["kept_rss_after_flush"] = residentAfterFlush - residentBefore;
    ioState.counters["kept_bytes_after_stop"] = static_cast<double>(HeldFromMalloc(afterStop));
    ioState.counters["kept_rss_after_stop"] = residentAfterStop - residentBefore;
}

const bool sRegistered = [] {
    benchmark::RegisterBenchmark("Memory/register/vorn_raw", &RawRegistrations)->Iterations(1);
    benchmark::RegisterBenchmark("Memory/register/vorn_weak", &WeakRegistrations)->Iterations(1);
    benchmark::RegisterBenchmark("Memory/register/vorn_safe", &SafeRegistrations)->Iterations(1);
    benchmark::RegisterBenchmark("Memory/register/signals2", &Signals2Connections)->Iterations(1);
    benchmark::RegisterBenchmark("Memory/register/sigc", &SigcConnections)->Iterations(1);
    benchmark::RegisterBenchmark("Memory/broadcast/vorn_raw/256",
                                 &BroadcastAllocations<VornRawContender>)
        ->Iterations(1);
    benchmark::RegisterBenchmark("Memory/broadcast/vorn_weak/256",
                                 &BroadcastAllocations<VornWeakContender>)
        ->Iterations(1);
    benchmark::RegisterBenchmark("Memory/broadcast/vorn_safe/256",
                                 &BroadcastAllocations<VornSafeContender>)
        ->Iterations(1);
    benchmark::RegisterBenchmark("Memory/broadcast/vorn_station/256",
                                 &BroadcastAllocations<VornStationContender>)
        ->Iterations(1);
    benchmark::RegisterBenchmark("Memory/broadcast/signals2/256",
                                 &BroadcastAllocations<Signals2Contender>)
        ->Iterations(1);
    benchmark::RegisterBenchmark("Memory/broadcast/sigc/256", &BroadcastAllocations<SigcContender>)
        ->Iterations(1);
    benchmark::RegisterBenchmark("Memory/post/vorn", &PostAllocations)->Iterations(1);
    // Last: it stops and restarts the library.
    benchmark::RegisterBenchmark("Memory/burst/vorn", &BurstMemory)
        ->Arg(10000)
        ->Arg(100000)
        ->Arg(1000000)
        ->Iterations(1);
    return true;
}();

}  // namespace

}  // namespace VornBench
