// What the idle-notification tests of the event-loop integrations share.
//
//   TestClock      the library's millisecond clock, set by the test for its
//                  length (the idle interval and IdleCountdownTimer read it).
//   IdleCounter    a listener of kStation_Idle that counts the
//                  ApplicationIdleMessages it hears and runs an action in
//                  each, on the main thread.
//   TimerWatcher   a listener of an IdleCountdownTimer's station that counts
//                  its firings and runs an action in each.
//   kTimerCases    the timer durations each integration's loop is run with,
//                  and the idle notifications it takes to fire.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "VornFoundation/TestHooks.h"
#include "VornMessaging.h"

namespace VornTest {

class TestClock {
public:
    static constexpr double kStart = 1.0e6;

    TestClock() { Vorn::Testing::SetClock(mNow); }
    ~TestClock() { Vorn::Testing::UseRealClock(); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    void Advance(double inMilliSeconds)
    {
        mNow += inMilliSeconds;
        Vorn::Testing::SetClock(mNow);
    }

private:
    double mNow = kStart;
};

class IdleCounter : private Vorn::Listener {
public:
    // inOnIdle runs inside each delivery, with the number heard so far.
    explicit IdleCounter(std::function<void(int)> inOnIdle = {})
        : mOnIdle(std::move(inOnIdle)), mMainThread(std::this_thread::get_id())
    {
        Vorn::StationUtils::AddListener(Vorn::kStation_Idle, static_cast<Vorn::Listener*>(this));
    }
    ~IdleCounter() override
    {
        Vorn::StationUtils::RemoveListener(Vorn::kStation_Idle, static_cast<Vorn::Listener*>(this));
    }
    IdleCounter(const IdleCounter&) = delete;
    IdleCounter& operator=(const IdleCounter&) = delete;

    int Count() const { return mCount; }
    int OffTheMainThread() const { return mOffTheMainThread; }

private:
    void ListenToMessage(const Vorn::Message& inMessage) override
    {
        if (inMessage.GetMessageID() != Vorn::ApplicationIdleMessage::GetClassMessageID()) {
            return;
        }
        mOffTheMainThread += std::this_thread::get_id() != mMainThread ? 1 : 0;
        ++mCount;
        if (mOnIdle) {
            mOnIdle(mCount);
        }
    }

    const std::function<void(int)> mOnIdle;
    const std::thread::id mMainThread;
    int mCount = 0;
    int mOffTheMainThread = 0;
};

class TimerWatcher : private Vorn::Listener {
public:
    TimerWatcher(const Vorn::IdleCountdownTimer& inTimer, std::function<void()> inOnFired)
        : mStationID(inTimer.GetStationID()), mOnFired(std::move(inOnFired))
    {
        Vorn::StationUtils::AddListener(mStationID, static_cast<Vorn::Listener*>(this));
    }
    ~TimerWatcher() override
    {
        Vorn::StationUtils::RemoveListener(mStationID, static_cast<Vorn::Listener*>(this));
    }
    TimerWatcher(const TimerWatcher&) = delete;
    TimerWatcher& operator=(const TimerWatcher&) = delete;

    int Firings() const { return mFirings; }
    unsigned LastCookie() const { return mLastCookie; }

private:
    void ListenToMessage(const Vorn::Message& inMessage) override
    {
        if (inMessage.GetMessageID() != Vorn::IdleCountdownTimerMessage::GetClassMessageID()) {
            return;
        }
        ++mFirings;
        mLastCookie = static_cast<const Vorn::IdleCountdownTimerMessage&>(inMessage).GetCookie();
        if (mOnFired) {
            mOnFired();
        }
    }

    const hesk::utility::ImmutableString mStationID;
    const std::function<void()> mOnFired;
    int mFirings = 0;
    unsigned mLastCookie = 0;
};

struct TimerCase {
    const char* mName;
    unsigned mDuration;
    int mIdleBroadcasts;
};

// With the test clock moved on by 600 ms at each idle notification.
inline constexpr TimerCase kTimerCases[] = {
    {"Zero", 0, 1},
    // Idle at +0 and +600 ms is too early, +1200 ms fires.
    {"OneSecond", 1000, 3},
};

}  // namespace VornTest
