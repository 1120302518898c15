// Helpers shared by the diagnostics tests: message classes, the counters by
// name, and a capture of the log.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "VornMessaging.h"

namespace DiagnosticsTest {

// In a named namespace, so that the log names them plainly.
class Ping : public Vorn::MessageImpl<Ping> {};

inline const hesk::utility::ImmutableString kStation =
    hesk::utility::ImmutableString::CreateStatic("vorn.test.diagnostics.station");
inline const hesk::utility::ImmutableString kRelay =
    hesk::utility::ImmutableString::CreateStatic("vorn.test.diagnostics.relay");
// Never registered.
inline const hesk::utility::ImmutableString kNowhere =
    hesk::utility::ImmutableString::CreateStatic("vorn.test.diagnostics.nowhere");

// The counters that count events (not the queue lengths), by name.
struct CounterField {
    const char* mName;
    std::uint64_t Vorn::Diagnostics::Counters::*mField;
};
inline const std::vector<CounterField>& CounterFields()
{
    using C = Vorn::Diagnostics::Counters;
    static const std::vector<CounterField> kFields = {
        {"Broadcasts", &C::mBroadcasts},
        {"Deliveries", &C::mDeliveries},
        {"MessagesPosted", &C::mMessagesPosted},
        {"CallsQueued", &C::mCallsQueued},
        {"BroadcastsOffMainThread", &C::mBroadcastsOffMainThread},
        {"BroadcastsNotBroadcasting", &C::mBroadcastsNotBroadcasting},
        {"StationNotRegistered", &C::mStationNotRegistered},
        {"PostedWhileStopped", &C::mPostedWhileStopped},
        {"QueuedCallsDropped", &C::mQueuedCallsDropped},
        {"ListenerFailures", &C::mListenerFailures},
    };
    return kFields;
}

using CounterChanges = std::map<std::string, std::uint64_t>;

// The counters that changed from inBefore to inAfter, by how much.
inline CounterChanges Changes(const Vorn::Diagnostics::Counters& inBefore,
                              const Vorn::Diagnostics::Counters& inAfter)
{
    CounterChanges changes;
    for (const CounterField& field : CounterFields()) {
        if (inAfter.*field.mField != inBefore.*field.mField) {
            changes[field.mName] = inAfter.*field.mField - inBefore.*field.mField;
        }
    }
    return changes;
}

// Switches the log on (or leaves it off) into a sink of its own for its
// lifetime; restores the default sink and switches the log off at the end.
class LogCapture {
public:
    explicit LogCapture(bool inLogging = true)
    {
        Vorn::Diagnostics::SetLogSink([this](const std::string& inLine) {
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.push_back(inLine);
        });
        Vorn::Diagnostics::SetLogging(inLogging);
    }
    ~LogCapture()
    {
        Vorn::Diagnostics::SetLogging(false);
        Vorn::Diagnostics::SetLogSink(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

}  // namespace DiagnosticsTest
