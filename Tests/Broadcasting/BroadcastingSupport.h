// Helpers shared by the broadcasting tests: message classes, a watch on
// threads blocked at gates, and a recorder of the broadcaster's lock labels.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "Support/RecordingListener.h"
#include "VornMessaging.h"
#include "hesk/TestHooks.h"

namespace BroadcastingTest {

class Ping : public Vorn::MessageImpl<Ping> {};
class Pong : public Vorn::MessageImpl<Pong> {};

// "name:Ping" / "name:Pong" for each delivery, in order.
inline std::vector<std::string> Heard(const VornTest::DeliveryLog& inLog)
{
    std::vector<std::string> heard;
    for (const auto& delivery : inLog.Deliveries()) {
        const char* message = delivery.mMessageID == Ping::GetClassMessageID()   ? "Ping"
                              : delivery.mMessageID == Pong::GetClassMessageID() ? "Pong"
                                                                                 : "?";
        heard.push_back(delivery.mListener + ":" + message);
    }
    return heard;
}

// Counts threads that find a gate closed and workers that report they are
// done, so a test can wait for whichever happens first and then tell which.
class WaitWatch {
public:
    WaitWatch()
    {
        sCurrent.store(this);
        mPrevious = hesk::testing::SetGateWaitHook(&OnGateWait);
    }
    ~WaitWatch()
    {
        hesk::testing::SetGateWaitHook(mPrevious);
        sCurrent.store(nullptr);
    }
    WaitWatch(const WaitWatch&) = delete;
    WaitWatch& operator=(const WaitWatch&) = delete;

    void WorkerDone()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mDone;
        mChanged.notify_all();
    }

    // Blocks until inWaiters threads wait at gates or inDone workers are done.
    void WaitForWaitersOrDone(std::size_t inWaiters, std::size_t inDone)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mWaiters >= inWaiters || mDone >= inDone; });
    }

    // Blocks until inDone workers are done; false if inLimit passes first. The
    // limit only bounds a test that fails: a passing one never reaches it.
    bool WaitForDoneWithin(std::size_t inDone, std::chrono::milliseconds inLimit)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, inLimit, [&] { return mDone >= inDone; });
    }

    std::size_t Waiters()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWaiters;
    }
    std::size_t Done()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDone;
    }

private:
    static void OnGateWait(const void*)
    {
        WaitWatch* watch = sCurrent.load();
        if (watch != nullptr) {
            std::lock_guard<std::mutex> lock(watch->mMutex);
            ++watch->mWaiters;
            watch->mChanged.notify_all();
        }
    }

    inline static std::atomic<WaitWatch*> sCurrent{nullptr};
    hesk::testing::GateWaitHook mPrevious = nullptr;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::size_t mWaiters = 0;
    std::size_t mDone = 0;
};

// Records the labels of the broadcasters' locks ("Broadcaster::..."), on any
// thread, while it lives.
class LockLabels {
public:
    LockLabels()
    {
        sCurrent.store(this);
        mPrevious = hesk::testing::SetLockHook(&OnLock);
    }
    ~LockLabels()
    {
        hesk::testing::SetLockHook(mPrevious);
        sCurrent.store(nullptr);
    }
    LockLabels(const LockLabels&) = delete;
    LockLabels& operator=(const LockLabels&) = delete;

    // The labels recorded since the last call.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> labels;
        labels.swap(mLabels);
        return labels;
    }

private:
    static void OnLock(const void*, const char* inLabel)
    {
        LockLabels* labels = sCurrent.load();
        if (labels == nullptr || inLabel == nullptr) {
            return;
        }
        const std::string label(inLabel);
        if (label.rfind("Broadcaster::", 0) != 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(labels->mMutex);
        labels->mLabels.push_back(label);
    }

    inline static std::atomic<LockLabels*> sCurrent{nullptr};
    hesk::testing::LockHook mPrevious = nullptr;
    std::mutex mMutex;
    std::vector<std::string> mLabels;
};

// Sets the guarded call's failure policy for the length of a scope.
class GuardedFailurePolicyScope {
public:
    explicit GuardedFailurePolicyScope(hesk::testing::GuardedFailurePolicy inPolicy)
        : mPrevious(hesk::testing::SetGuardedFailurePolicy(inPolicy))
    {
    }
    ~GuardedFailurePolicyScope() { hesk::testing::SetGuardedFailurePolicy(mPrevious); }
    GuardedFailurePolicyScope(const GuardedFailurePolicyScope&) = delete;
    GuardedFailurePolicyScope& operator=(const GuardedFailurePolicyScope&) = delete;

private:
    hesk::testing::GuardedFailurePolicy mPrevious;
};

}  // namespace BroadcastingTest
