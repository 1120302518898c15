// Helpers shared by the broadcasting tests: message classes and a recorder
// of the broadcaster's lock labels.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Support/RecordingListener.h"
#include "Support/WaitWatch.h"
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

using VornTest::WaitWatch;

// Records the labels of the locks that Broadcaster's functions take
// ("Broadcaster::..."), on any thread, while it lives.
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
