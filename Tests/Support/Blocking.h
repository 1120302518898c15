// Blocking.h: for tests of code that blocks for ever when it is wrong, so that
// such a test fails at once with a message instead of hanging until CTest's
// timeout.
//
//   Watchdog               ends the process when a step has not finished
//                          within its bound.
//   kBlockingBound         the bound for steps that take microseconds when
//                          they work.
//   KernelThreadID         the calling thread's identifier in the kernel.
//   WaitUntilAsleep        returns once a thread sleeps in the kernel.
//   EverySleeperGetsThrough  threads asleep on a lock are all woken.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace VornTest {

// A step that works takes microseconds, also in the sanitizer builds; one that
// waits for a wake-up that never comes takes for ever.
constexpr std::chrono::milliseconds kBlockingBound{1000};

// Ends the process if the guarded step (the watchdog's scope) has not
// finished within the bound: a thread that never wakes cannot fail a test any
// other way. A step that finishes ends the watchdog's wait at once.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds inBound, const char* inWhat)
        : mThread([this, inBound, inWhat] {
              std::unique_lock<std::mutex> lock(mMutex);
              if (!mChanged.wait_for(lock, inBound, [this] { return mDone; })) {
                  std::fprintf(stderr, "%s did not finish within %lld ms\n", inWhat,
                               static_cast<long long>(inBound.count()));
                  std::abort();
              }
          })
    {
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mDone = true;
        }
        mChanged.notify_all();
        mThread.join();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mDone = false;
    std::thread mThread;
};

inline long KernelThreadID()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

// Returns once the thread inThreadID of this process sleeps in the kernel
// (state S of /proc), which a thread blocked on a futex does.
inline void WaitUntilAsleep(long inThreadID)
{
    const std::string path = "/proc/self/task/" + std::to_string(inThreadID) + "/stat";
    for (;;) {
        std::ifstream stat(path);
        std::string line;
        std::getline(stat, line);
        // The state follows the command name, which is in parentheses.
        const std::size_t end = line.rfind(')');
        if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S') {
            return;
        }
        std::this_thread::yield();
    }
}

// Takes a lock (inLock and inUnlock take and give it back), starts
// inSleepers threads that block on it, waits until the kernel has put each of
// them to sleep, gives the lock back and returns once each has had it in
// turn: how many had it. The watchdog ends the process if a sleeper is never
// woken.
template <class Lock, class Unlock>
std::size_t EverySleeperGetsThrough(std::size_t inSleepers, Lock inLock, Unlock inUnlock)
{
    const Watchdog watchdog(kBlockingBound, "the threads asleep on the lock");
    inLock();
    std::vector<std::atomic<long>> threadIDs(inSleepers);
    std::atomic<std::size_t> through{0};
    std::vector<std::thread> sleepers;
    for (std::size_t i = 0; i < inSleepers; ++i) {
        sleepers.emplace_back([&, i] {
            threadIDs[i].store(KernelThreadID());
            inLock();
            ++through;
            inUnlock();
        });
    }
    for (std::atomic<long>& threadID : threadIDs) {
        while (threadID.load() == 0) {
            std::this_thread::yield();
        }
        WaitUntilAsleep(threadID.load());
    }
    inUnlock();
    for (std::thread& sleeper : sleepers) {
        sleeper.join();
    }
    return through.load();
}

}  // namespace VornTest
