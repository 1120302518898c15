// Posting from worker threads to the main thread.
//
// Post/<contender>/<workers>: each of 1 or 4 worker threads posts 200,000
// messages while the main thread runs the queue; the time is from the
// workers' start to the last delivery. items_per_second is messages
// delivered per second; latency_us is the median time from a post to its
// delivery, over every 16th message.
//
//   vorn          StationUtils::PostMessageToUIThread to a station with one
//                 listener; the main thread calls
//                 StationUtils::FlushPostedMessagesOnUIThread in a loop.
//   mutex_deque   std::mutex + std::deque<std::function<void()>>; the main
//                 thread swaps the queue out under the lock and runs it, in a
//                 loop.
//   asio          boost::asio::post to an io_context whose run() the main
//                 thread calls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <benchmark/benchmark.h>

#include "Contenders.h"
#include "WrongCount.h"

namespace VornBench {

namespace {

constexpr std::uint32_t kMessagesPerWorker = 200000;
constexpr std::uint32_t kSampleEvery = 16;

using Clock = std::chrono::steady_clock;

std::int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// One posting run. Messages carry the values 1 to the total, each once, so
// the sum of what was delivered tells whether each message arrived once.
// Post times are written by the posting workers, everything else only by the
// main thread; the post times are read after the workers have been joined.
class PostingRun {
public:
    explicit PostingRun(int inWorkers)
        : mTotal(static_cast<std::uint32_t>(inWorkers) * kMessagesPerWorker),
          mPostTimes(mTotal / kSampleEvery + 1, 0),
          mDeliveryTimes(mTotal / kSampleEvery + 1, 0)
    {
    }

    std::uint32_t Total() const { return mTotal; }

    void NotePost(std::uint32_t inValue)
    {
        if (inValue % kSampleEvery == 0) {
            mPostTimes[inValue / kSampleEvery] = Now();
        }
    }

    void Deliver(std::uint32_t inValue)
    {
        mSum += inValue;
        ++mDelivered;
        if (inValue % kSampleEvery == 0) {
            mDeliveryTimes[inValue / kSampleEvery] = Now();
        }
    }

    bool Done() const { return mDelivered >= mTotal; }

    bool CountsAddUp() const
    {
        const std::uint64_t total = mTotal;
        return mDelivered == total && mSum == total * (total + 1) / 2;
    }

    double MedianLatencyMicroseconds() const
    {
        std::vector<std::int64_t> latencies;
        for (std::size_t i = 1; i < mPostTimes.size(); ++i) {
            if (mPostTimes[i] != 0 && mDeliveryTimes[i] != 0) {
                latencies.push_back(mDeliveryTimes[i] - mPostTimes[i]);
            }
        }
        if (latencies.empty()) {
            return 0.0;
        }
        auto middle = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() / 2);
        std::nth_element(latencies.begin(), middle, latencies.end());
        return static_cast<double>(*middle) / 1000.0;
    }

private:
    std::uint32_t mTotal;
    std::uint64_t mDelivered = 0;
    std::uint64_t mSum = 0;
    std::vector<std::int64_t> mPostTimes;
    std::vector<std::int64_t> mDeliveryTimes;
};

// Starts the workers together, lets the main thread run its queue through
// inRunQueue until every message is delivered, and returns the seconds from
// the start to the last delivery. inRunQueue(allPosted) is called in a loop;
// allPosted tells it that every worker has finished posting. A queue that
// has run once after every post and still misses messages has lost them: the
// run ends then, and the count check reports it. inAfterLastPost runs on the
// worker that finishes last, after its last post.
template <class Post, class RunQueue, class AfterLastPost>
double RunPosting(int inWorkers, PostingRun& ioRun, Post inPost, RunQueue inRunQueue,
                  AfterLastPost inAfterLastPost)
{
    std::atomic<bool> go{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < inWorkers; ++worker) {
        workers.emplace_back([&, worker] {
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            const std::uint32_t first = static_cast<std::uint32_t>(worker) * kMessagesPerWorker + 1;
            for (std::uint32_t value = first; value < first + kMessagesPerWorker; ++value) {
                ioRun.NotePost(value);
                inPost(value);
            }
            if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == inWorkers) {
                inAfterLastPost();
            }
        });
    }
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    for (;;) {
        const bool allPosted = finished.load(std::memory_order_acquire) == inWorkers;
        inRunQueue(allPosted);
        if (ioRun.Done() || allPosted) {
            break;
        }
    }
    const Clock::time_point end = Clock::now();
    for (std::thread& worker : workers) {
        worker.join();
    }
    return std::chrono::duration<double>(end - start).count();
}

void Finish(benchmark::State& ioState, bool inCountsAddUp, std::uint64_t inDelivered,
            std::vector<double>& ioLatencies)
{
    if (!inCountsAddUp) {
        ReportWrongCount(ioState, "a posted message was lost or delivered twice");
        return;
    }
    ioState.SetItemsProcessed(static_cast<std::int64_t>(inDelivered));
    auto middle = ioLatencies.begin() + static_cast<std::ptrdiff_t>(ioLatencies.size() / 2);
    std::nth_element(ioLatencies.begin(), middle, ioLatencies.end());
    ioState.counters["latency_us"] = *middle;
}

class PostedListener : public Vorn::Listener {
public:
    void ListenToMessage(const Vorn::Message& inMessage) override
    {
        if (inMessage.GetMessageID() == Tick::GetClassMessageID()) {
            mRun->Deliver(static_cast<const Tick&>(inMessage).mValue);
        }
    }
    PostingRun* mRun = nullptr;
};

void VornPosting(benchmark::State& ioState)
{
    const int workers = static_cast<int>(ioState.range(0));
    const hesk::utility::ImmutableString station = Vorn::StationRegistry::RegisterUniqueStation();
    PostedListener listener;
    Vorn::StationUtils::AddListener(station, &listener);
    bool countsAddUp = true;
    std::uint64_t delivered = 0;
    std::vector<double> latencies;
    for (auto _ : ioState) {
        PostingRun run(workers);
        listener.mRun = &run;
        const double seconds = RunPosting(
            workers, run,
            [&station](std::uint32_t inValue) {
                Vorn::StationUtils::PostMessageToUIThread(station, Tick(inValue), false);
            },
            [](bool) { Vorn::StationUtils::FlushPostedMessagesOnUIThread(); }, [] {});
        ioState.SetIterationTime(seconds);
        countsAddUp = countsAddUp && run.CountsAddUp();
        delivered += run.Total();
        latencies.push_back(run.MedianLatencyMicroseconds());
        listener.mRun = nullptr;
    }
    Vorn::StationRegistry::DisposeStation(station);
    Finish(ioState, countsAddUp, delivered, latencies);
}

// The plain baseline.
class MutexDequeQueue {
public:
    void Post(std::function<void()> inCall)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(std::move(inCall));
    }

    void RunQueued()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRunning.swap(mCalls);
        }
        for (std::function<void()>& call : mRunning) {
            call();
        }
        mRunning.clear();
    }

private:
    std::mutex mMutex;
    std::deque<std::function<void()>> mCalls;
    std::deque<std::function<void()>> mRunning;
};

void MutexDequePosting(benchmark::State& ioState)
{
    const int workers = static_cast<int>(ioState.range(0));
    MutexDequeQueue queue;
    bool countsAddUp = true;
    std::uint64_t delivered = 0;
    std::vector<double> latencies;
    for (auto _ : ioState) {
        PostingRun run(workers);
        PostingRun* target = &run;
        const double seconds = RunPosting(
            workers, run,
            [&queue, target](std::uint32_t inValue) {
                queue.Post([target, inValue] { target->Deliver(inValue); });
            },
            [&queue](bool) { queue.RunQueued(); }, [] {});
        ioState.SetIterationTime(seconds);
        countsAddUp = countsAddUp && run.CountsAddUp();
        delivered += run.Total();
        latencies.push_back(run.MedianLatencyMicroseconds());
    }
    Finish(ioState, countsAddUp, delivered, latencies);
}

void AsioPosting(benchmark::State& ioState)
{
    const int workers = static_cast<int>(ioState.range(0));
    bool countsAddUp = true;
    std::uint64_t delivered = 0;
    std::vector<double> latencies;
    for (auto _ : ioState) {
        PostingRun run(workers);
        PostingRun* target = &run;
        boost::asio::io_context context;
        auto work = boost::asio::make_work_guard(context);
        const double seconds = RunPosting(
            workers, run,
            [&context, target](std::uint32_t inValue) {
                boost::asio::post(context, [&context, target, inValue] {
                    target->Deliver(inValue);
                    if (target->Done()) {
                        context.stop();
                    }
                });
            },
            // run() returns when the last message has stopped the context,
            // or, should messages have been lost, when the stop that follows
            // the last post has run.
            [&context](bool) { context.run(); },
            [&context] { boost::asio::post(context, [&context] { context.stop(); }); });
        ioState.SetIterationTime(seconds);
        countsAddUp = countsAddUp && run.CountsAddUp();
        delivered += run.Total();
        latencies.push_back(run.MedianLatencyMicroseconds());
    }
    Finish(ioState, countsAddUp, delivered, latencies);
}

const bool sRegistered = [] {
    for (auto [name, function] :
         {std::pair{"Post/vorn", &VornPosting}, std::pair{"Post/mutex_deque", &MutexDequePosting},
          std::pair{"Post/asio", &AsioPosting}}) {
        benchmark::RegisterBenchmark(name, function)
            ->Arg(1)
            ->Arg(4)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

}  // namespace VornBench
