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
//   WakeUpInsideTheInterval
//                  the idle moment that the interval holds back: a call
//                  wakes the loop soon after an idle broadcast, and the loop,
//                  idle again, must wake by itself for the next one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "VornFoundation/TestHooks.h"
#include "VornFoundation/TimeStamp.h"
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

    // From now on the clock moves on by inMilliSeconds at each reading (Advance
    // then no longer knows where it stands).
    void StepOnEachReading(double inMilliSeconds) { Vorn::Testing::SetClockStep(inMilliSeconds); }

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

// The clock moves on by a tenth of the interval at each reading, so that time
// passes only as the loop looks at it. The first idle broadcast posts a call,
// which wakes the loop within the interval; the loop then finds itself idle
// again before the interval allows another broadcast, and nothing from outside
// wakes it after that: the second broadcast comes only if the loop wakes by
// itself once the interval is over. inStop ends the loop at that broadcast.
class WakeUpInsideTheInterval {
public:
    WakeUpInsideTheInterval(TestClock& inClock, std::chrono::milliseconds inInterval,
                            std::function<void()> inStop)
        : mIdle([this, inStop](int inHeard) {
              if (inHeard == 1) {
                  mFirstBroadcastAt = Vorn::TimeStamp().GetMilliSeconds();
                  Vorn::AsyncCallFromMainThread(
                      [this] { mWokenAt = Vorn::TimeStamp().GetMilliSeconds(); });
              } else {
                  inStop();
              }
          })
    {
        inClock.StepOnEachReading(static_cast<double>(inInterval.count()) / 10);
    }

    // After the loop has run: both broadcasts came, and the call woke the loop
    // well inside the interval, so that the idle moment after it was held back.
    void ExpectTheHeldBackMomentHeard(std::chrono::milliseconds inInterval) const
    {
        EXPECT_EQ(mIdle.Count(), 2);
        ASSERT_TRUE(mWokenAt.has_value()) << "the call never ran";
        EXPECT_LT(*mWokenAt - mFirstBroadcastAt, static_cast<double>(inInterval.count()) / 2);
    }

private:
    double mFirstBroadcastAt = 0;
    std::optional<double> mWokenAt;
    IdleCounter mIdle;
};

}  // namespace VornTest
