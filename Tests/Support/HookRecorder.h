// HookRecorder: hesk's lock and gate-wait hooks, taken for the length of a
// scope.
//
//   HookScope      passes each call of one hook, on whichever thread makes
//                  it, to a handler. A scope opened inside another takes the
//                  hook over until it closes, then gives it back.
//   LockRecorder   records the mutex and label of each lock (of every label,
//                  or of those that start with a prefix), waits for a label
//                  to be seen, and can hold one chosen thread at the lock of
//                  a given label until the test lets it go.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Support/Latch.h"
#include "hesk/TestHooks.h"

namespace VornTest {

struct LockHookPoint {
    using Hook = hesk::testing::LockHook;
    static Hook Set(Hook inHook) { return hesk::testing::SetLockHook(inHook); }
};

struct GateWaitHookPoint {
    using Hook = hesk::testing::GateWaitHook;
    static Hook Set(Hook inHook) { return hesk::testing::SetGateWaitHook(inHook); }
};

template <typename Point, typename Hook = typename Point::Hook>
class HookScope;

// The handler runs inside the platform's call (a lock before it blocks, a
// gate under its own lock): it must not take what that call is about to take.
template <typename Point, typename... Args>
class HookScope<Point, void (*)(Args...)> {
public:
    explicit HookScope(std::function<void(Args...)> inOnCall) : mOnCall(std::move(inOnCall))
    {
        mOuter = sCurrent.exchange(this);
        mPrevious = Point::Set(&OnCall);
    }
    ~HookScope()
    {
        Point::Set(mPrevious);
        sCurrent.store(mOuter);
    }
    HookScope(const HookScope&) = delete;
    HookScope& operator=(const HookScope&) = delete;

private:
    static void OnCall(Args... inArgs)
    {
        if (HookScope* scope = sCurrent.load()) {
            scope->mOnCall(inArgs...);
        }
    }

    inline static std::atomic<HookScope*> sCurrent{nullptr};
    const std::function<void(Args...)> mOnCall;
    HookScope* mOuter = nullptr;
    typename Point::Hook mPrevious = nullptr;
};

using LockHookScope = HookScope<LockHookPoint>;
using GateWaitHookScope = HookScope<GateWaitHookPoint>;

class LockRecorder {
public:
    struct Lock {
        const void* mMutex;
        std::string mLabel;  // "(null)" for a lock without one
        bool operator==(const Lock& inOther) const
        {
            return mMutex == inOther.mMutex && mLabel == inOther.mLabel;
        }
    };

    // A chosen thread held at its first lock with a label, before it locks.
    class Hold {
    public:
        explicit Hold(std::string inLabel) : mLabel(std::move(inLabel)) {}
        void WaitUntilHeld() { mHeld.Wait(); }
        void Release() { mRelease.CountDown(); }

    private:
        friend class LockRecorder;
        const std::string mLabel;
        bool mTaken = false;
        Latch mHeld;
        Latch mRelease;
    };

    // Records the locks whose label starts with inPrefix; an empty prefix
    // records every lock, those without a label too.
    explicit LockRecorder(std::string inPrefix = "")
        : mPrefix(std::move(inPrefix)),
          mScope([this](const void* inMutex, const char* inLabel) { OnLock(inMutex, inLabel); })
    {
    }
    LockRecorder(const LockRecorder&) = delete;
    LockRecorder& operator=(const LockRecorder&) = delete;

    std::vector<Lock> Locks()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLocks;
    }

    // The labels recorded since the last call, in order.
    std::vector<std::string> TakeLabels()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> labels;
        for (std::size_t i = mTaken; i < mLocks.size(); ++i) {
            labels.push_back(mLocks[i].mLabel);
        }
        mTaken = mLocks.size();
        return labels;
    }

    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLocks.size();
    }

    // Whether a lock from the inFrom-th on was of a mutex in
    // [inBegin, inBegin + inSize).
    bool LockedInside(std::size_t inFrom, const void* inBegin, std::size_t inSize)
    {
        const auto begin = reinterpret_cast<std::uintptr_t>(inBegin);
        std::lock_guard<std::mutex> lock(mMutex);
        for (std::size_t i = inFrom; i < mLocks.size(); ++i) {
            const auto mutex = reinterpret_cast<std::uintptr_t>(mLocks[i].mMutex);
            if (mutex >= begin && mutex - begin < inSize) {
                return true;
            }
        }
        return false;
    }

    // Blocks until a lock labelled inLabel has been recorded.
    void WaitFor(const std::string& inLabel)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] {
            return std::any_of(mLocks.begin(), mLocks.end(),
                               [&](const Lock& inLock) { return inLock.mLabel == inLabel; });
        });
    }

    // The held thread is the one that calls HoldThisThread; each Hold applies
    // once, to its first lock with the label.
    Hold& HoldAt(const std::string& inLabel)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHolds.emplace_back(inLabel);
    }
    void HoldThisThread() { mHeldThread.store(std::this_thread::get_id()); }

private:
    void OnLock(const void* inMutex, const char* inLabel)
    {
        const std::string label = inLabel != nullptr ? inLabel : "(null)";
        Hold* hold = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mPrefix.empty() || (inLabel != nullptr && label.rfind(mPrefix, 0) == 0)) {
                mLocks.push_back(Lock{inMutex, label});
                mChanged.notify_all();
            }
            if (mHeldThread.load() == std::this_thread::get_id()) {
                for (Hold& candidate : mHolds) {
                    if (!candidate.mTaken && candidate.mLabel == label) {
                        candidate.mTaken = true;
                        hold = &candidate;
                        break;
                    }
                }
            }
        }
        if (hold != nullptr) {
            hold->mHeld.CountDown();
            hold->mRelease.Wait();
        }
    }

    const std::string mPrefix;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Lock> mLocks;
    std::size_t mTaken = 0;
    std::deque<Hold> mHolds;
    std::atomic<std::thread::id> mHeldThread{};
    LockHookScope mScope;  // last: the hook goes before what it records into
};

}  // namespace VornTest
