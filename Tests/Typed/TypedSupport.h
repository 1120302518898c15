// Helpers of the typed-interface tests: message classes, an event log, a
// probe that a handler carries to show when it is destroyed, and a fixture
// that subscribes to each kind of target.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Support/MainThreadScope.h"
#include "Support/WaitWatch.h"
#include "VornMessaging.h"

namespace TypedTest {

class Note : public Vorn::MessageImpl<Note> {
public:
    explicit Note(int inValue = 0, std::string inText = std::string())
        : mValue(inValue), mText(std::move(inText))
    {
    }
    int mValue;
    std::string mText;
};

class Chime : public Vorn::MessageImpl<Chime> {
public:
    explicit Chime(int inTone = 0) : mTone(inTone) {}
    int mTone;
};

class Unheard : public Vorn::MessageImpl<Unheard> {};

// A message class with a class derived from it: both carry the identifier of
// the base.
class Shape : public Vorn::MessageImpl<Shape> {
public:
    explicit Shape(std::string inName = "shape") : mName(std::move(inName)) {}
    std::string mName;
};
class Circle : public Vorn::MessageImpl<Circle, Shape> {
public:
    explicit Circle(int inRadius = 1) : MessageImpl("circle"), mRadius(inRadius) {}
    int mRadius;
};

// Lines that the tests and the handlers write, in order, from any thread.
class EventLog {
public:
    void Add(std::string inEvent)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(std::move(inEvent));
    }
    std::vector<std::string> Events() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mEvents;
};

// Carried by a handler (captured by value): logs "<name> destroyed" when the
// handler that holds it goes. Move-only, so that exactly one probe is live.
// Touch reads the probe's heap text, which AddressSanitizer reports if the
// handler has been destroyed under the call.
class LifeProbe {
public:
    LifeProbe(EventLog& inLog, std::string inName)
        : mLog(&inLog), mName(std::move(inName) + " (a name long enough to live on the heap)")
    {
    }
    LifeProbe(LifeProbe&& inOther) noexcept
        : mLog(std::exchange(inOther.mLog, nullptr)), mName(std::move(inOther.mName))
    {
    }
    LifeProbe& operator=(LifeProbe&&) = delete;
    ~LifeProbe()
    {
        if (mLog != nullptr) {
            mLog->Add(Name() + " destroyed");
        }
    }

    std::string Name() const { return mName.substr(0, mName.find(' ')); }
    void Touch(const std::string& inEvent) const { mLog->Add(Name() + " " + inEvent); }

private:
    EventLog* mLog;
    std::string mName;
};

// The kinds of target a subscription takes.
enum class TargetKind { kBroadcaster, kStationID, kStationObject };

inline const char* TargetName(TargetKind inKind)
{
    switch (inKind) {
    case TargetKind::kBroadcaster:
        return "Broadcaster";
    case TargetKind::kStationID:
        return "StationIdentifier";
    case TargetKind::kStationObject:
        return "StationObject";
    }
    return "?";
}

inline void PrintTo(TargetKind inKind, std::ostream* outStream)
{
    *outStream << TargetName(inKind);
}

// The library running, a broadcaster and a registered station; Target() and
// Broadcast() use the kind of target the test is given.
class TargetFixture {
public:
    explicit TargetFixture(TargetKind inKind) : mKind(inKind)
    {
        Vorn::StationRegistry::RegisterStation(mStationID, nullptr);
    }

    Vorn::Subscription::Target Target()
    {
        switch (mKind) {
        case TargetKind::kBroadcaster:
            return mBroadcaster;
        case TargetKind::kStationID:
            return mStationID;
        case TargetKind::kStationObject:
            break;
        }
        return *Vorn::StationRegistry::FindStation(mStationID);
    }

    void Broadcast(const Vorn::Message& inMessage)
    {
        if (mKind == TargetKind::kBroadcaster) {
            mBroadcaster.BroadcastMessage(inMessage);
        } else {
            Vorn::StationUtils::BroadcastMessage(mStationID, inMessage);
        }
    }

    // True while a listener is registered where the target is.
    bool TargetHasListeners()
    {
        return mKind == TargetKind::kBroadcaster ? mBroadcaster.HasListeners()
                                                 : Vorn::StationUtils::HasListeners(mStationID);
    }

    const hesk::utility::ImmutableString& StationID() const { return mStationID; }

private:
    VornTest::LibraryScope mLibrary;
    const TargetKind mKind;
    Vorn::Broadcaster mBroadcaster;
    const hesk::utility::ImmutableString mStationID = Vorn::StationId("typed.test.station");
};

}  // namespace TypedTest
