// Model-checked randomised runs. Each test runs for a few seconds of wall
// time (so sanitizer builds stay within the same budget) with a fresh seed,
// printed at the start and on failure.
//
//   VORN_STRESS_SEED=<n>     replays a seed (worker threads still interleave
//                            differently, so a replay is likely, not certain)
//   VORN_STRESS_SECONDS=<s>  runs each test that long instead
//   VORN_STRESS_OPS=<list>   the lifetime operations to run (default all):
//                            names to switch on ("relay,dispose"), or to
//                            switch off ("-terminate,-restart"); "none" runs
//                            only the operations of the model
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "StressDriver.h"

namespace {

constexpr double kDefaultSeconds = 7.0;
// Time allowed beyond the run for stopping the workers and draining the queue.
constexpr double kGraceSeconds = 60.0;

// Ends the process when a run does not finish in time: a removal waiting at a
// gate that nobody opens would otherwise hang until the runner's timeout,
// without the seed.
class Watchdog {
public:
    Watchdog(double inSeconds, std::string inReplay)
        : mSeconds(inSeconds), mReplay(std::move(inReplay)), mThread([this] { Watch(); })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFinished = true;
        }
        mChanged.notify_all();
        mThread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void Watch()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::duration<double>(mSeconds),
                               [this] { return mFinished; })) {
            std::cerr << "stress run did not finish in time (a wait that never ends?); " << mReplay
                      << std::endl;
            std::abort();
        }
    }

    double mSeconds;
    std::string mReplay;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mFinished = false;
    std::thread mThread;
};

std::uint64_t ChooseSeed()
{
    if (const char* text = std::getenv("VORN_STRESS_SEED")) {
        return std::strtoull(text, nullptr, 10);
    }
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

double ChooseSeconds()
{
    if (const char* text = std::getenv("VORN_STRESS_SECONDS")) {
        const double seconds = std::strtod(text, nullptr);
        if (seconds > 0) {
            return seconds;
        }
    }
    return kDefaultSeconds;
}

void RunStress(VornStress::DriverOptions inOptions)
{
    const std::uint64_t seed = ChooseSeed();
    const double seconds = ChooseSeconds();
    std::string unknown;
    ASSERT_TRUE(
        VornStress::ParseOperations(std::getenv("VORN_STRESS_OPS"), inOptions.mOperations, unknown))
        << "VORN_STRESS_OPS names an unknown operation: " << unknown;
    const std::string replay = "VORN_STRESS_SEED=" + std::to_string(seed) + " VORN_STRESS_OPS=" +
                               VornStress::OperationsText(inOptions.mOperations);
    std::cout << "stress seed: " << replay << std::endl;

    VornStress::RandomChoices choices(seed);
    inOptions.mWorkerSeed = seed;
    VornStress::DriverFigures figures;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    {
        Watchdog watchdog(seconds + kGraceSeconds, replay);
        VornStress::Driver driver(choices, inOptions);
        driver.Run([end] { return std::chrono::steady_clock::now() < end; });
        ASSERT_FALSE(driver.Failed()) << replay << "\n" << driver.Failure();
        figures = driver.Figures();
    }
    const double ran =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // A run that did nothing would prove nothing.
    EXPECT_GT(figures.mBroadcasts, 0u);
    EXPECT_GT(figures.mCheckedDeliveries, 0u);
    if (inOptions.mListenerWorkers + inOptions.mPostWorkers > 0) {
        EXPECT_GT(figures.mWorkerOperations, 0u);
    }
    if (inOptions.mPostWorkers > 0) {
        EXPECT_GT(figures.mPostedMessages, 0u);
        EXPECT_GT(figures.mQueuedCalls, 0u);
    }
    // Only workers make the operations on stations of their own.
    if ((inOptions.mOperations & ~VornStress::kOperationWorkerStations) != 0 ||
        (inOptions.mOperations != 0 && inOptions.mListenerWorkers > 0)) {
        EXPECT_GT(figures.mLifetimeOperations, 0u);
    }

    std::cout << "stress figures: " << ran << " s, " << figures.mMainOperations
              << " main-thread operations, " << figures.mWorkerOperations << " worker operations, "
              << figures.mBroadcasts << " broadcasts, " << figures.mCheckedDeliveries
              << " checked deliveries, " << figures.mPostedMessages << " posted messages, "
              << figures.mQueuedCalls << " queued calls, " << figures.mLifetimeOperations
              << " lifetime operations, " << figures.mContractReports << " contract reports, "
              << figures.mRestarts << " restarts" << std::endl;
    testing::Test::RecordProperty("seed", std::to_string(seed));
    testing::Test::RecordProperty("seconds", std::to_string(ran));
    testing::Test::RecordProperty(
        "operations", std::to_string(figures.mMainOperations + figures.mWorkerOperations));
}

TEST(Stress, MainThreadSequencesDeliverExactlyAsTheModelPredicts)
{
    VornStress::DriverOptions options;
    options.mHelperThreadOperations = true;
    RunStress(options);
}

TEST(Stress, WorkerThreadListenersNeverBreakTheDeliveryRules)
{
    VornStress::DriverOptions options;
    options.mListenerWorkers = 3;
    RunStress(options);
}

TEST(Stress, PostedMessagesAndQueuedCallsRunExactlyOnce)
{
    VornStress::DriverOptions options;
    options.mPostWorkers = 2;
    RunStress(options);
}

TEST(Stress, AllOperationsTogetherKeepEveryRule)
{
    VornStress::DriverOptions options;
    options.mListenerWorkers = 2;
    options.mPostWorkers = 1;
    options.mHelperThreadOperations = true;
    RunStress(options);
}

}  // namespace
