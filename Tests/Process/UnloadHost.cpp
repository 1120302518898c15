// A host program that loads VornMessaging with dlopen (through a plug-in that
// links it), starts it, posts from a worker thread without flushing (mode
// "stop" and "no-stop") or not at all ("idle"), stops it or not ("no-stop"),
// and unloads it; twice, so the second load starts from a fresh library.
//
// Mode "pool" keeps two threads of its own for the whole run, as a host's
// thread pool would, and repeats load, post from both pool threads, deliver,
// post again, stop and unload for many cycles; the heap in use after the last cycle must not have
// grown by more than a small amount per cycle over the heap after the first.
//
// Exit status 0 when the library was really unloaded each time and, in mode
// "pool", the heap stayed bounded; whatever goes wrong is written to standard
// error.
#include <dlfcn.h>
#include <malloc.h>

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Start = void (*)();
using Post = void (*)(int);
using Stop = void (*)();
using Flush = int (*)();

template <class Function>
Function Resolve(void* inModule, const char* inName)
{
    return reinterpret_cast<Function>(dlsym(inModule, inName));
}

// Threads that outlive every load of the library and run what they are given.
class ThreadPool {
public:
    explicit ThreadPool(int inThreads)
    {
        for (int i = 0; i < inThreads; ++i) {
            mThreads.emplace_back([this] { Serve(); });
        }
    }
    ~ThreadPool()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
        }
        mChanged.notify_all();
        for (std::thread& thread : mThreads) {
            thread.join();
        }
    }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs inWork once on every thread of the pool and waits until all have.
    void RunOnEach(const std::function<void()>& inWork)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mWork = inWork;
        mPending = mThreads.size();
        ++mRound;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mPending == 0; });
        mWork = nullptr;
    }

private:
    void Serve()
    {
        unsigned long seen = 0;
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mChanged.wait(lock, [&] { return mStopping || mRound != seen; });
            if (mStopping) {
                return;
            }
            seen = mRound;
            const std::function<void()> work = mWork;
            lock.unlock();
            work();
            lock.lock();
            if (--mPending == 0) {
                mChanged.notify_all();
            }
        }
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::function<void()> mWork;
    std::size_t mPending = 0;
    unsigned long mRound = 0;
    bool mStopping = false;
    std::vector<std::thread> mThreads;
};

bool Unload(void* inModule)
{
    if (dlclose(inModule) != 0) {
        std::fprintf(stderr, "dlclose failed: %s\n", dlerror());
        return false;
    }
    void* still = dlopen(VORN_MESSAGING_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (still != nullptr) {
        std::fprintf(stderr, "the library stayed loaded after dlclose\n");
        dlclose(still);
        return false;
    }
    return true;
}

// inPool: post from the pool's threads instead of a thread of the library's
// own plug-in.
bool RunOnce(bool inPost, bool inStop, ThreadPool* inPool)
{
    void* module = dlopen(VORN_UNLOAD_SHIM, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return false;
    }
    const auto start = Resolve<Start>(module, "VornUnloadStart");
    const auto post = Resolve<Post>(module, "VornUnloadPostFromWorker");
    const auto postHere = Resolve<Post>(module, "VornUnloadPostOnThisThread");
    const auto stop = Resolve<Stop>(module, "VornUnloadStop");
    const auto flush = Resolve<Flush>(module, "VornUnloadFlushToAListener");
    if (start == nullptr || post == nullptr || postHere == nullptr || stop == nullptr ||
        flush == nullptr) {
        std::fprintf(stderr, "an entry point is missing\n");
        return false;
    }
    start();
    if (inPost && inPool != nullptr) {
        // Half of what the pool posts is delivered, the rest runs at the stop.
        constexpr int kPostsPerThread = 4000;
        inPool->RunOnEach([postHere] { postHere(kPostsPerThread); });
        const int heard = flush();
        if (heard != 2 * kPostsPerThread) {
            std::fprintf(stderr, "the listener heard %d of %d messages\n", heard,
                         2 * kPostsPerThread);
            return false;
        }
        inPool->RunOnEach([postHere] { postHere(kPostsPerThread); });
    } else if (inPost) {
        post(16);
    }
    if (inStop) {
        stop();
    }
    return Unload(module);
}

std::size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Far below what a cycle stranded when the small-block allocator kept its
// chunks (well over a megabyte), far above what loading a library leaves in
// the loader's own bookkeeping.
constexpr std::size_t kAllowedGrowthPerCycle = 64 * 1024;

bool RunPoolCycles()
{
    constexpr int kCycles = 12;
    ThreadPool pool(2);
    if (!RunOnce(true, true, &pool)) {
        return false;
    }
    const std::size_t afterFirst = HeapInUse();
    for (int cycle = 1; cycle < kCycles; ++cycle) {
        if (!RunOnce(true, true, &pool)) {
            return false;
        }
    }
    const std::size_t afterLast = HeapInUse();
    std::printf("heap in use after the first cycle: %zu bytes, after cycle %d: %zu bytes\n",
                afterFirst, kCycles, afterLast);
    // The sanitizers' allocators do not report through mallinfo2; there the
    // leak check at exit finds what a cycle stranded.
    if (afterLast > afterFirst && afterLast - afterFirst > kAllowedGrowthPerCycle * (kCycles - 1)) {
        std::fprintf(stderr, "the heap grew by %zu bytes over %d load and unload cycles\n",
                     afterLast - afterFirst, kCycles - 1);
        return false;
    }
    return true;
}

}  // namespace

int main(int inArgumentCount, char** inArguments)
{
    const char* mode = inArgumentCount == 2 ? inArguments[1] : "";
    if (std::strcmp(mode, "pool") == 0) {
        return RunPoolCycles() ? 0 : 1;
    }
    const bool idle = std::strcmp(mode, "idle") == 0;
    const bool stop = std::strcmp(mode, "stop") == 0;
    if (!idle && !stop && std::strcmp(mode, "no-stop") != 0) {
        std::fprintf(stderr, "usage: UnloadHost idle|stop|no-stop|pool\n");
        return 64;
    }
    for (int round = 0; round < 2; ++round) {
        if (!RunOnce(!idle, idle || stop, nullptr)) {
            return 1;
        }
    }
    return 0;
}
