// Helpers shared by the broadcasting tests: message classes and the guarded
// call's failure policy for a scope.
#pragma once

#include <string>
#include <vector>

#include "Support/HookRecorder.h"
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
