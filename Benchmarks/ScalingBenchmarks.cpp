// Per-operation costs against the size of what the operation works on.
//
// Scaling/<row>/<N>: the counter ns_per_op is the cost of one operation with
// N listeners on the broadcaster, N stations in the registry or N calls in the
// queue. A path whose cost does not depend on N keeps the same figure from
// N = 1,000 to 200,000 (apart from caches); a path that grows shows a figure
// that grows with N. Rows:
//
//   broadcast_raw         one listener call of a broadcast to N raw listeners
//   add_raw               AddListener of a new raw listener among N
//   remove_oldest         RemoveListener of the oldest of N raw listeners
//   remove_middle         RemoveListener of a raw listener halfway along
//   remove_newest         RemoveListener of the newest of N raw listeners
//   drop_dead_weak        a broadcast to N weak listeners, every other one
//                         dead, per record (so it drops N / 2 records)
//   station_find          StationRegistry::FindStation with N stations
//   station_retain        StationRegistry::RetainStation + ReleaseStation
//   station_broadcast     StationUtils::BroadcastMessage by identifier to a
//                         station with one listener
//   station_register      RegisterUniqueStation + DisposeStation among N
//   flush_calls           AsyncCallFromMainThread of N calls and the flush
//                         that runs them, per call
//   flush_posted          PostMessageToUIThread (always posting) of N messages
//                         to a station with one listener and the flush, per
//                         message
//   flush_throwing        as flush_calls, one call in ten throws; the flush is
//                         repeated after each exception until the queue is
//                         empty
//   flush_nested          as flush_calls, one call in a hundred queues one
//                         more call and flushes from inside its own run
//
// Times are the thread's CPU time (CLOCK_THREAD_CPUTIME_ID), so that time the
// thread spends preempted on a loaded machine does not count; each batch is
// timed on its own and the set-up between batches is not. Every row checks
// its receivers' counters afterwards; a wrong count fails the benchmark.
//
// Every row runs at every size. Rows whose iterations do untimed work larger
// than what they time run a fixed number of iterations instead of as many as
// the minimum time asks for: the removals, which remove at least 2N listeners
// so that the compactions of dropped records that removals cause are part of
// the figure at every N, and drop_dead_weak, which builds a broadcaster anew for
// each broadcast and broadcasts to the same number of records at every N.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Contenders.h"
#include "WrongCount.h"

namespace VornBench {

namespace {

using hesk::utility::ImmutableString;

// Operations per timed batch where one operation is too short to time alone.
constexpr int kBatch = 256;
// Stations looked up, spread evenly over the registry.
constexpr int kProbes = 64;
constexpr int kStationBatch = 1024;
// Broadcasts are timed in batches of at least this many listener calls.
constexpr int kCallsPerBroadcastBatch = 16384;
constexpr std::uint32_t kThrowEvery = 10;
constexpr std::uint32_t kNestEvery = 100;

double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Times the batches of one benchmark run and reports their cost per
// operation.
class BatchTimer {
public:
    explicit BatchTimer(benchmark::State& ioState) : mState(ioState) {}

    template <class Work>
    void Time(std::int64_t inOperations, Work&& inWork)
    {
        const double start = ThreadSeconds();
        inWork();
        const double seconds = ThreadSeconds() - start;
        mState.SetIterationTime(seconds);
        mSeconds += seconds;
        mOperations += inOperations;
    }

    void Report()
    {
        if (mOperations > 0) {
            mState.counters["ns_per_op"] = mSeconds * 1e9 / static_cast<double>(mOperations);
        }
    }

private:
    benchmark::State& mState;
    double mSeconds = 0.0;
    std::int64_t mOperations = 0;
};

// Sets of N listeners or stations take a while to build at the larger sizes
// (a station's identifier costs a system call), so the rows of one size share
// the set of that size; the benchmarks are registered size by size, and each
// set is built when the size changes. Every row leaves the set as it found
// it. The last set is left to the process's exit.
template <class Set>
Set& SetOfSize(int inSize)
{
    static Set* sCurrent = nullptr;
    if (sCurrent == nullptr || sCurrent->Size() != inSize) {
        delete sCurrent;
        sCurrent = nullptr;
        sCurrent = new Set(inSize);
    }
    return *sCurrent;
}

// N raw listeners on one broadcaster, and kBatch more that the rows add and
// remove again.
class RawSet {
public:
    explicit RawSet(int inSize)
    {
        mHeld.reserve(static_cast<std::size_t>(inSize));
        for (int i = 0; i < inSize; ++i) {
            mHeld.push_back(std::make_unique<CountingListener>());
            mBroadcaster.AddListener(mHeld.back().get());
            mOldestFirst.push_back(mHeld.back().get());
        }
        for (int i = 0; i < kBatch; ++i) {
            mExtras.push_back(std::make_unique<CountingListener>());
        }
    }
    RawSet(const RawSet&) = delete;
    RawSet& operator=(const RawSet&) = delete;
    ~RawSet() = default;

    int Size() const { return static_cast<int>(mHeld.size()); }

    // One more broadcast: each held listener must have heard every broadcast
    // of the set, and none of the extras any.
    bool Intact()
    {
        mBroadcaster.BroadcastMessage(Tick(kTickValue));
        ++mBroadcasts;
        for (const auto& listener : mHeld) {
            if (listener->mCount != mBroadcasts * kTickValue) {
                return false;
            }
        }
        for (const auto& extra : mExtras) {
            if (extra->mCount != 0 || extra->HasBroadcaster(&mBroadcaster)) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::unique_ptr<CountingListener>> mHeld;
    std::vector<std::unique_ptr<CountingListener>> mExtras;
    // The held listeners in the order of their registration: the oldest, the
    // last in the broadcaster's order, first.
    std::deque<CountingListener*> mOldestFirst;
    // Declared after the listeners so that it goes first: its destruction
    // tells each listener, which then has nothing to search for.
    Vorn::Broadcaster mBroadcaster;
    std::uint64_t mBroadcasts = 0;
};

void Finish(benchmark::State& ioState, BatchTimer& ioTimer, bool inCountsAddUp, const char* inWhat)
{
    if (!inCountsAddUp) {
        ReportWrongCount(ioState, inWhat);
        return;
    }
    ioTimer.Report();
}

void BroadcastRaw(benchmark::State& ioState)
{
    RawSet& set = SetOfSize<RawSet>(static_cast<int>(ioState.range(0)));
    const int broadcasts = std::max(1, kCallsPerBroadcastBatch / set.Size());
    const Tick tick(kTickValue);
    BatchTimer timer(ioState);
    for (auto _ : ioState) {
        timer.Time(std::int64_t{broadcasts} * set.Size(), [&] {
            for (int i = 0; i < broadcasts; ++i) {
                set.mBroadcaster.BroadcastMessage(tick);
            }
        });
        set.mBroadcasts += static_cast<std::uint64_t>(broadcasts);
    }
    Finish(ioState, timer, set.Intact(), "a listener did not hear each broadcast once");
}

void AddRaw(benchmark::State& ioState)
{
    RawSet& set = SetOfSize<RawSet>(static_cast<int>(ioState.range(0)));
    BatchTimer timer(ioState);
    for (auto _ : ioState) {
        timer.Time(kBatch, [&] {
            for (const auto& extra : set.mExtras) {
                set.mBroadcaster.AddListener(extra.get());
            }
        });
        // The newest are found first: taking them out again is cheap.
        for (auto extra = set.mExtras.rbegin(); extra != set.mExtras.rend(); ++extra) {
            set.mBroadcaster.RemoveListener(extra->get(), true);
        }
    }
    Finish(ioState, timer, set.Intact(), "the set of listeners changed");
}

// Removes a batch of the oldest listeners, then adds them again: they are the
// newest then, and the next batch takes the listeners that are now oldest.
void RemoveOldest(benchmark::State& ioState)
{
    RawSet& set = SetOfSize<RawSet>(static_cast<int>(ioState.range(0)));
    const int batch = std::min(kBatch, set.Size());
    BatchTimer timer(ioState);
    for (auto _ : ioState) {
        timer.Time(batch, [&] {
            for (int i = 0; i < batch; ++i) {
                set.mBroadcaster.RemoveListener(set.mOldestFirst[static_cast<std::size_t>(i)],
                                                true);
            }
        });
        for (int i = 0; i < batch; ++i) {
            CountingListener* listener = set.mOldestFirst.front();
            set.mOldestFirst.pop_front();
            set.mBroadcaster.AddListener(listener);
            set.mOldestFirst.push_back(listener);
        }
    }
    Finish(ioState, timer, set.Intact(), "the set of listeners changed");
}

// Removes a batch of the listeners halfway along, then adds them again: their
// records lie away from both ends, so each removal leaves a dropped record for
// a later compaction of the records to take out.
void RemoveMiddle(benchmark::State& ioState)
{
    RawSet& set = SetOfSize<RawSet>(static_cast<int>(ioState.range(0)));
    const int batch = std::min(kBatch, set.Size() / 2);
    const auto middle = static_cast<std::ptrdiff_t>(set.mOldestFirst.size() / 2 -
                                                    static_cast<std::size_t>(batch) / 2);
    BatchTimer timer(ioState);
    for (auto _ : ioState) {
        const auto first = set.mOldestFirst.begin() + middle;
        timer.Time(batch, [&] {
            for (auto listener = first; listener != first + batch; ++listener) {
                set.mBroadcaster.RemoveListener(*listener, true);
            }
        });
        const std::vector<CountingListener*> removed(first, first + batch);
        set.mOldestFirst.erase(first, first + batch);
        for (CountingListener* listener : removed) {
            set.mBroadcaster.AddListener(listener);
            set.mOldestFirst.push_back(listener);
        }
    }
    Finish(ioState, timer, set.Intact(), "the set of listeners changed");
}

// Removes a batch of the newest listeners, newest first, then adds them again
// in their order.
void RemoveNewest(benchmark::State& ioState)
{
    RawSet& set = SetOfSize<RawSet>(static_cast<int>(ioState.range(0)));
    const int batch = std::min(kBatch, set.Size());
    const std::size_t first = set.mOldestFirst.size() - static_cast<std::size_t>(batch);
    BatchTimer timer(ioState);
    for (auto _ : ioState) {
        timer.Time(batch, [&] {
            for (std::size_t i = set.mOldestFirst.size(); i > first; --i) {
                set.mBroadcaster.RemoveListener(set.mOldestFirst[i - 1], true);
            }
        });
        for (std::size_t i = first; i < set.mOldestFirst.size(); ++i) {
            set.mBroadcaster.AddListener(set.mOldestFirst[i]);
        }
    }
    Finish(ioState, timer, set.Intact(), "the set of listeners changed");
}

// Each iteration builds a broadcaster of N weak listeners, alive and dead in
// turn, and times the broadcast that delivers to the living and drops the
// dead.
void DropDeadWeak(benchmark::State& ioState)
{
    const int size = static_cast<int>(ioState.range(0));
    std::vector<boost::shared_ptr<CountingListener>> living;
    for (int i = 0; i < size / 2; ++i) {
        living.push_back(boost::shared_ptr<CountingListener>(new CountingListener));
    }
    const Tick tick(kTickValue);
    BatchTimer timer(ioState);
    for (auto _ : ioState) {
        auto broadcaster = std::make_unique<Vorn::Broadcaster>();
        {
            std::vector<boost::shared_ptr<CountingListener>> dying;
            for (const auto& listener : living) {
                broadcaster->AddListener(boost::weak_ptr<Vorn::Listener>(listener));
                dying.push_back(boost::shared_ptr<CountingListener>(new CountingListener));
                broadcaster->AddListener(boost::weak_ptr<Vorn::Listener>(dying.back()));
            }
        }
        timer.Time(size, [&] { broadcaster->BroadcastMessage(tick); });
    }
    const std::uint64_t expected = static_cast<std::uint64_t>(ioState.iterations()) * kTickValue;
    bool countsAddUp = true;
    for (const auto& listener : living) {
        countsAddUp = countsAddUp && listener->mCount == expected;
    }
    Finish(ioState, timer, countsAddUp, "a living weak listener did not hear each broadcast once");
}

// N registered stations (created only where probed), and a listener on each
// of kProbes of them, spread evenly over the registry.
class StationSet {
public:
    explicit StationSet(int inSize)
    {
        mIDs.reserve(static_cast<std::size_t>(inSize));
        for (int i = 0; i < inSize; ++i) {
            mIDs.push_back(Vorn::StationRegistry::RegisterUniqueStation());
        }
        for (int i = 0; i < kProbes; ++i) {
            const std::size_t at = (static_cast<std::size_t>(i) * 2 + 1) *
                                   static_cast<std::size_t>(inSize) / (2 * kProbes);
            mProbes.push_back(mIDs[at]);
            mListeners.push_back(std::make_unique<CountingListener>());
            Vorn::StationUtils::AddListener(mProbes.back(), mListeners.back().get());
            mStations.push_back(Vorn::StationRegistry::FindStation(mProbes.back()));
        }
        mHeard.assign(kProbes, 0);
    }
    StationSet(const StationSet&) = delete;
    StationSet& operator=(const StationSet&) = delete;
    ~StationSet()
    {
        // On the main thread, so the stations go at once, and with them their
        // hold on the listeners.
        for (const ImmutableString& id : mIDs) {
            Vorn::StationRegistry::DisposeStation(id);
        }
    }

    int Size() const { return static_cast<int>(mIDs.size()); }

    bool ProbesHeard() const
    {
        for (std::size_t i = 0; i < mListeners.size(); ++i) {
            if (mListeners[i]->mCount != mHeard[i] * kTickValue) {
                return false;
            }
        }
        return true;
    }

    std::vector<ImmutableString> mIDs;
    std::vector<ImmutableString> mProbes;
    std::vector<Vorn::Station*> mStations;
    std::vector<std::unique_ptr<CountingListener>> mListeners;
    std::vector<std::uint64_t> mHeard;
};

// Runs inLookUp(probe index) kStationBatch times per iteration, over the
// probes in turn; inLookUp returns whether it found the probe's station.
template <class LookUp>
void StationLookUps(benchmark::State& ioState, LookUp inLookUp)
{
    StationSet& set = SetOfSize<StationSet>(static_cast<int>(ioState.range(0)));
    std::int64_t misses = 0;
    BatchTimer timer(ioState);
    for (auto _ : ioState) {
        timer.Time(kStationBatch, [&] {
            for (int i = 0; i < kStationBatch; ++i) {
                misses += inLookUp(set, static_cast<std::size_t>(i % kProbes)) ? 0 : 1;
            }
        });
    }
    Finish(ioState, timer, misses == 0 && set.ProbesHeard(),
           "a station was not found or its listener not reached");
}

void StationFind(benchmark::State& ioState)
{
    StationLookUps(ioState, [](StationSet& inSet, std::size_t inProbe) {
        return Vorn::StationRegistry::FindStation(inSet.mProbes[inProbe]) ==
               inSet.mStations[inProbe];
    });
}

void StationRetain(benchmark::State& ioState)
{
    StationLookUps(ioState, [](StationSet& inSet, std::size_t inProbe) {
        Vorn::Station* station = Vorn::StationRegistry::RetainStation(inSet.mProbes[inProbe]);
        Vorn::StationRegistry::ReleaseStation(inSet.mProbes[inProbe]);
        return station == inSet.mStations[inProbe];
    });
}

void StationBroadcast(benchmark::State& ioState)
{
    const Tick tick(kTickValue);
    StationLookUps(ioState, [&tick](StationSet& inSet, std::size_t inProbe) {
        Vorn::StationUtils::BroadcastMessage(inSet.mProbes[inProbe], tick);
        ++inSet.mHeard[inProbe];
        return true;
    });
}

void StationRegister(benchmark::State& ioState)
{
    StationSet& set = SetOfSize<StationSet>(static_cast<int>(ioState.range(0)));
    ImmutableString last;
    BatchTimer timer(ioState);
    for (auto _ : ioState) {
        timer.Time(kStationBatch, [&] {
            for (int i = 0; i < kStationBatch; ++i) {
                last = Vorn::StationRegistry::RegisterUniqueStation();
                Vorn::StationRegistry::DisposeStation(last);
            }
        });
    }
    bool probesFound = true;
    for (std::size_t i = 0; i < set.mProbes.size(); ++i) {
        probesFound =
            probesFound && Vorn::StationRegistry::FindStation(set.mProbes[i]) == set.mStations[i];
    }
    Finish(ioState, timer,
           probesFound && Vorn::StationRegistry::FindStation(last) == nullptr && set.ProbesHeard(),
           "a disposed station is still registered, or a registered one is lost");
}

// What the queued calls of one benchmark have done: each call adds its value
// once, so the sum tells whether every call ran exactly once.
struct QueuedRun {
    std::uint64_t mCalls = 0;
    std::uint64_t mSum = 0;
    std::uint64_t mFailures = 0;

    void Ran(std::uint32_t inValue)
    {
        ++mCalls;
        mSum += inValue;
    }

    // After inIterations runs of the values 1 to inSize, and of inExtra more
    // calls whose values add up to inExtraSum, per run.
    bool AddsUp(std::uint64_t inIterations, std::uint64_t inSize, std::uint64_t inExtra = 0,
                std::uint64_t inExtraSum = 0) const
    {
        return mCalls == inIterations * (inSize + inExtra) &&
               mSum == inIterations * (inSize * (inSize + 1) / 2 + inExtraSum);
    }
};

struct CountingCall {
    void operator()() const { mRun->Ran(mValue); }
    QueuedRun* mRun;
    std::uint32_t mValue;
};

struct CallFailed {};

struct ThrowingCall {
    void operator()() const
    {
        mRun->Ran(mValue);
        if (mValue % kThrowEvery == 0) {
            throw CallFailed{};
        }
    }
    QueuedRun* mRun;
    std::uint32_t mValue;
};

// Queues one more call, with a value beyond the outer ones, and flushes from
// inside the run of the queue.
struct NestingCall {
    void operator()() const
    {
        mRun->Ran(mValue);
        if (mValue % kNestEvery == 0) {
            Vorn::AsyncCallFromMainThread(CountingCall{mRun, mSize + mValue / kNestEvery});
            Vorn::StationUtils::FlushPostedMessagesOnUIThread();
        }
    }
    QueuedRun* mRun;
    std::uint32_t mValue;
    std::uint32_t mSize;
};

// The adaptor passes a call's exception on once it has put the calls after it
// back into the queue, so each exception takes a flush of its own.
void FlushUntilEmpty(QueuedRun& ioRun)
{
    for (;;) {
        try {
            Vorn::StationUtils::FlushPostedMessagesOnUIThread();
            return;
        } catch (const CallFailed&) {
            ++ioRun.mFailures;
        }
    }
}

// Queues the calls inMake(1) to inMake(inSize) and flushes until the queue is
// empty, as one timed batch.
template <class Make>
void QueueAndFlush(BatchTimer& ioTimer, QueuedRun& ioRun, std::uint32_t inSize, Make inMake)
{
    ioTimer.Time(inSize, [&] {
        for (std::uint32_t value = 1; value <= inSize; ++value) {
            Vorn::AsyncCallFromMainThread(inMake(value));
        }
        FlushUntilEmpty(ioRun);
    });
}

void FlushCalls(benchmark::State& ioState)
{
    const auto size = static_cast<std::uint32_t>(ioState.range(0));
    QueuedRun run;
    BatchTimer timer(ioState);
    for (auto _ : ioState) {
        QueueAndFlush(timer, run, size, [&run](std::uint32_t inValue) {
            return CountingCall{&run, inValue};
        });
    }
    const auto iterations = static_cast<std::uint64_t>(ioState.iterations());
    Finish(ioState, timer, run.AddsUp(iterations, size) && run.mFailures == 0,
           "a queued call was lost or ran twice");
}

void FlushThrowing(benchmark::State& ioState)
{
    const auto size = static_cast<std::uint32_t>(ioState.range(0));
    QueuedRun run;
    BatchTimer timer(ioState);
    for (auto _ : ioState) {
        QueueAndFlush(timer, run, size, [&run](std::uint32_t inValue) {
            return ThrowingCall{&run, inValue};
        });
    }
    const auto iterations = static_cast<std::uint64_t>(ioState.iterations());
    Finish(ioState, timer,
           run.AddsUp(iterations, size) && run.mFailures == iterations * (size / kThrowEvery),
           "a queued call was lost or ran twice, or an exception was not passed on");
}

void FlushNested(benchmark::State& ioState)
{
    const auto size = static_cast<std::uint32_t>(ioState.range(0));
    const std::uint64_t nested = size / kNestEvery;
    QueuedRun run;
    BatchTimer timer(ioState);
    for (auto _ : ioState) {
        QueueAndFlush(timer, run, size, [&run, size](std::uint32_t inValue) {
            return NestingCall{&run, inValue, size};
        });
    }
    const auto iterations = static_cast<std::uint64_t>(ioState.iterations());
    Finish(ioState, timer,
           run.AddsUp(iterations, size, nested, nested * size + nested * (nested + 1) / 2) &&
               run.mFailures == 0,
           "a queued call was lost or ran twice");
}

void FlushPosted(benchmark::State& ioState)
{
    const auto size = static_cast<std::uint32_t>(ioState.range(0));
    const ImmutableString station = Vorn::StationRegistry::RegisterUniqueStation();
    CountingListener listener;
    Vorn::StationUtils::AddListener(station, &listener);
    const Tick tick(kTickValue);
    BatchTimer timer(ioState);
    for (auto _ : ioState) {
        timer.Time(size, [&] {
            for (std::uint32_t i = 0; i < size; ++i) {
                Vorn::StationUtils::PostMessageToUIThread(station, tick, true);
            }
            Vorn::StationUtils::FlushPostedMessagesOnUIThread();
        });
    }
    Vorn::StationRegistry::DisposeStation(station);
    const std::uint64_t expected =
        static_cast<std::uint64_t>(ioState.iterations()) * size * kTickValue;
    Finish(ioState, timer, listener.mCount == expected,
           "a posted message was lost or delivered twice");
}

constexpr int kSizes[] = {1000, 10000, 100000, 200000};
// Listeners removed by each removal row, as a multiple of N.
constexpr int kRemovalsPerListener = 2;
constexpr int kMinimumRemovalIterations = 64;
// Records broadcast to by drop_dead_weak at each N, over all its broadcasts.
constexpr int kDropRecordsPerRow = 2000000;

enum class Cost {
    kBounded,   // as many iterations as the minimum time asks for
    kRemovals,  // each iteration adds a batch again, untimed: enough
                // iterations to remove kRemovalsPerListener x N listeners
    kRebuilt,   // each iteration builds its N records anew, untimed:
                // kDropRecordsPerRow / N iterations
};

struct Row {
    const char* mName;
    void (*mFunction)(benchmark::State&);
    Cost mCost;
};

const Row kRows[] = {
    {"broadcast_raw", &BroadcastRaw, Cost::kBounded},
    {"add_raw", &AddRaw, Cost::kBounded},
    {"remove_oldest", &RemoveOldest, Cost::kRemovals},
    {"remove_middle", &RemoveMiddle, Cost::kRemovals},
    {"remove_newest", &RemoveNewest, Cost::kRemovals},
    {"drop_dead_weak", &DropDeadWeak, Cost::kRebuilt},
    {"station_find", &StationFind, Cost::kBounded},
    {"station_retain", &StationRetain, Cost::kBounded},
    {"station_broadcast", &StationBroadcast, Cost::kBounded},
    {"station_register", &StationRegister, Cost::kBounded},
    {"flush_calls", &FlushCalls, Cost::kBounded},
    {"flush_posted", &FlushPosted, Cost::kBounded},
    {"flush_throwing", &FlushThrowing, Cost::kBounded},
    {"flush_nested", &FlushNested, Cost::kBounded},
};

// Size by size, so that the rows of one size share its sets.
const bool sRegistered = [] {
    for (int size : kSizes) {
        for (const Row& row : kRows) {
            benchmark::internal::Benchmark* benchmark =
                benchmark::RegisterBenchmark((std::string("Scaling/") + row.mName).c_str(),
                                             row.mFunction)
                    ->Arg(size)
                    ->UseManualTime()
                    ->Unit(benchmark::kMicrosecond);
            if (row.mCost == Cost::kRemovals) {
                benchmark->Iterations(
                    std::max(kMinimumRemovalIterations, kRemovalsPerListener * size / kBatch));
            } else if (row.mCost == Cost::kRebuilt) {
                benchmark->Iterations(std::max(1, kDropRecordsPerRow / size));
            }
        }
    }
    return true;
}();

}  // namespace

}  // namespace VornBench
