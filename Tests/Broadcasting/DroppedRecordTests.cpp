// Records of dead listeners and removed registrations among broadcasts in
// progress, nested broadcasts and worker-thread removals, on broadcasters
// small and large enough to keep an index of their records.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "BroadcastingSupport.h"
#include "Support/HostObject.h"
#include "Support/MainThreadScope.h"
#include "VornMessaging.h"

namespace {

using BroadcastingTest::Heard;
using BroadcastingTest::Ping;
using BroadcastingTest::Pong;
using VornTest::DeliveryLog;
using VornTest::HostObject;
using VornTest::RecordingListener;
using Names = std::vector<std::string>;

// Heard by nobody's log: registered oldest, they make a broadcaster large.
class Quiet : public Vorn::Listener {
public:
    void ListenToMessage(const Vorn::Message&) override { ++mHeard; }
    int mHeard = 0;
};

// A broadcaster whose records are given front first: a name is a raw
// listener, "W" a live weak listener named "w", "~" a weak listener that has
// died, "!" a host object that has died. With inPadding, that many quiet raw
// listeners lie behind them all. "spare" is registered by nobody.
class Records {
public:
    Records(const Names& inFrontFirst, std::size_t inPadding)
    {
        for (std::size_t i = 0; i < inPadding; ++i) {
            mQuiet.push_back(std::make_unique<Quiet>());
            mBroadcaster.AddListener(mQuiet.back().get());
        }
        for (auto token = inFrontFirst.rbegin(); token != inFrontFirst.rend(); ++token) {
            if (*token == "~") {
                auto dying = boost::shared_ptr<RecordingListener>(new RecordingListener("~", mLog));
                mBroadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(dying));
            } else if (*token == "!") {
                auto dying = HostObject::Create("!", mLog);
                mBroadcaster.AddListener(dying);
                HostObject::Kill(dying);
            } else if (*token == "W") {
                mWeak = boost::shared_ptr<RecordingListener>(new RecordingListener("w", mLog));
                mBroadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(mWeak));
            } else {
                mRaw[*token] = std::make_unique<RecordingListener>(*token, mLog);
                mBroadcaster.AddListener(mRaw[*token].get());
            }
        }
        mRaw["spare"] = std::make_unique<RecordingListener>("spare", mLog);
    }

    RecordingListener& Raw(const std::string& inName) { return *mRaw.at(inName); }
    void Remove(const std::string& inName) { mBroadcaster.RemoveListener(&Raw(inName), true); }
    void Add(const std::string& inName) { mBroadcaster.AddListener(&Raw(inName)); }

    // Takes out every live registration: then no record may be left.
    void RemoveEveryone()
    {
        for (auto& raw : mRaw) {
            mBroadcaster.RemoveListener(raw.second.get(), true);
        }
        for (auto& quiet : mQuiet) {
            mBroadcaster.RemoveListener(quiet.get(), true);
        }
        if (mWeak) {
            mBroadcaster.RemoveListener(boost::weak_ptr<Vorn::Listener>(mWeak));
        }
    }

    // Every quiet listener heard inCount messages.
    bool QuietHeard(int inCount) const
    {
        for (const auto& quiet : mQuiet) {
            if (quiet->mHeard != inCount) {
                return false;
            }
        }
        return true;
    }

    VornTest::MainThreadScope mMainThread;
    DeliveryLog mLog;
    Vorn::Broadcaster mBroadcaster;
    std::map<std::string, std::unique_ptr<RecordingListener>> mRaw;
    boost::shared_ptr<RecordingListener> mWeak;
    std::vector<std::unique_ptr<Quiet>> mQuiet;
};

// "b" runs the case's action once, inside its delivery of the first Ping.
struct DropCase {
    const char* mName;
    Names mFrontFirst;
    std::function<void(Records&)> mAction;
    Names mFirstPing;   // heard during the first broadcast
    Names mSecondPing;  // heard during the next one
    int mQuietHeard;    // messages that each quiet listener hears in all
};

// Small enough to be searched from the front, and large enough to be indexed.
constexpr std::size_t kPaddings[] = {0, 300};

class DroppedRecords : public ::testing::TestWithParam<std::tuple<DropCase, std::size_t>> {};

TEST_P(DroppedRecords, KeepEveryBroadcastInProgressAtItsListener)
{
    const DropCase& test = std::get<0>(GetParam());
    Records records(test.mFrontFirst, std::get<1>(GetParam()));
    bool acted = false;
    records.Raw("b").SetReaction([&](RecordingListener&, const Vorn::Message&) {
        if (!acted) {
            acted = true;
            test.mAction(records);
        }
    });

    records.mBroadcaster.BroadcastMessage(Ping());
    EXPECT_EQ(Heard(records.mLog), test.mFirstPing);
    records.mLog.Clear();
    records.mBroadcaster.BroadcastMessage(Ping());
    EXPECT_EQ(Heard(records.mLog), test.mSecondPing);
    EXPECT_TRUE(records.QuietHeard(test.mQuietHeard));

    // Each dead record has been dropped and each removal has taken its record
    // out: once the live ones are removed, nothing is left, and each listener
    // that was removed is found by no search.
    for (const auto& raw : records.mRaw) {
        const bool heardLast = records.mLog.CountFor(raw.first) != 0;
        EXPECT_EQ(records.mBroadcaster.HasListener(raw.second.get()), heardLast) << raw.first;
    }
    records.RemoveEveryone();
    EXPECT_FALSE(records.mBroadcaster.HasListeners());
}

const DropCase kDropCases[] = {
    {"NestedBroadcastDropsTheDeadAheadOfTheOuterOne",
     {"x", "~", "a", "!", "b", "~", "c", "!"},
     [](Records& ioR) { ioR.mBroadcaster.BroadcastMessage(Pong()); },
     {"x:Ping", "a:Ping", "b:Ping", "x:Pong", "a:Pong", "b:Pong", "c:Pong", "c:Ping"},
     {"x:Ping", "a:Ping", "b:Ping", "c:Ping"},
     3},
    {"RemovalsBehindAndAheadAcrossDeadRecordsAndAnAddition",
     {"~", "a", "!", "b", "~", "c", "~", "d", "!"},
     [](Records& ioR) {
         ioR.Remove("a");
         ioR.Remove("d");
         ioR.Add("spare");
         ioR.Add("a");
     },
     {"a:Ping", "b:Ping", "c:Ping"},
     {"a:Ping", "spare:Ping", "b:Ping", "c:Ping"},
     2},
    // The nested broadcast removes the listeners that the outer one would
    // reach next, and the outer one's own listener.
    {"NestedBroadcastRemovesWhatTheOuterOneWouldReachNext",
     {"a", "~", "b", "!", "c", "~", "d"},
     [](Records& ioR) {
         ioR.Raw("c").SetReaction([&ioR](RecordingListener&, const Vorn::Message& inM) {
             if (inM.GetMessageID() == Pong::GetClassMessageID()) {
                 ioR.Remove("b");
                 ioR.Remove("c");
                 ioR.Remove("d");
                 ioR.Add("spare");
             }
         });
         ioR.mBroadcaster.BroadcastMessage(Pong());
         ioR.Raw("c").SetReaction(nullptr);
     },
     {"a:Ping", "b:Ping", "a:Pong", "b:Pong", "c:Pong"},
     {"spare:Ping", "a:Ping"},
     3},
    // A weak listener dies inside a nested broadcast, which drops it; the
    // outer one, at b, passes over the dropped record.
    {"WeakListenerDiesInsideANestedBroadcast",
     {"a", "b", "~", "W", "c"},
     [](Records& ioR) {
         ioR.Raw("a").SetReaction(
             [&ioR](RecordingListener&, const Vorn::Message&) { ioR.mWeak.reset(); });
         ioR.mBroadcaster.BroadcastMessage(Pong());
         ioR.Raw("a").SetReaction(nullptr);
     },
     {"a:Ping", "b:Ping", "a:Pong", "b:Pong", "c:Pong", "c:Ping"},
     {"a:Ping", "b:Ping", "c:Ping"},
     3},
    // Removed and added again while dropped records lie behind and ahead: a
    // new record at the front, which neither broadcast in progress reaches.
    {"ListenerAheadRemovedAndAddedAgainInsideANestedBroadcast",
     {"~", "a", "b", "!", "c", "~"},
     [](Records& ioR) {
         ioR.Raw("a").SetReaction([&ioR](RecordingListener&, const Vorn::Message&) {
             ioR.Remove("c");
             ioR.Add("c");
         });
         ioR.mBroadcaster.BroadcastMessage(Pong());
         ioR.Raw("a").SetReaction(nullptr);
     },
     {"a:Ping", "b:Ping", "a:Pong", "b:Pong"},
     {"c:Ping", "a:Ping", "b:Ping"},
     3},
};

INSTANTIATE_TEST_SUITE_P(Cases, DroppedRecords,
                         ::testing::Combine(::testing::ValuesIn(kDropCases),
                                            ::testing::ValuesIn(kPaddings)),
                         [](const ::testing::TestParamInfo<DroppedRecords::ParamType>& inInfo) {
                             return std::string(std::get<0>(inInfo.param).mName) +
                                    (std::get<1>(inInfo.param) == 0 ? "" : "_Indexed");
                         });

// A listener that removes every listener, itself included, finds none left,
// although the broadcast in progress still holds their records.
class EveryListenerRemovedDuringADelivery : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EveryListenerRemovedDuringADelivery, LeavesNoListenersWhileTheBroadcastGoesOn)
{
    Records records({"a", "~", "b", "W", "c"}, GetParam());
    bool hasListenersInside = true;
    records.Raw("b").SetReaction([&](RecordingListener&, const Vorn::Message&) {
        records.RemoveEveryone();
        hasListenersInside = records.mBroadcaster.HasListeners();
    });

    records.mBroadcaster.BroadcastMessage(Ping());

    EXPECT_FALSE(hasListenersInside);
    EXPECT_EQ(Heard(records.mLog), (Names{"a:Ping", "b:Ping"}));
    EXPECT_FALSE(records.mBroadcaster.HasListeners());
}

INSTANTIATE_TEST_SUITE_P(Paddings, EveryListenerRemovedDuringADelivery,
                         ::testing::ValuesIn(kPaddings),
                         [](const ::testing::TestParamInfo<std::size_t>& inInfo) {
                             return std::string(inInfo.param == 0 ? "Searched" : "Indexed");
                         });

}  // namespace

namespace {

// A worker removes the listener that the main thread delivers to while dead
// records lie behind and ahead; the delivery then runs a nested broadcast that
// drops records, and the outer broadcast tidies the records when it ends, by
// running out of listeners or by a failure that passes.
class WorkerRemovalAmongDroppedRecords
    : public ::testing::TestWithParam<std::tuple<bool, std::size_t>> {};

TEST_P(WorkerRemovalAmongDroppedRecords, WaitsForTheDeliveryAndLeavesTheRecordsExact)
{
    const bool throws = std::get<0>(GetParam());
    BroadcastingTest::GuardedFailurePolicyScope policy(hesk::testing::GuardedFailurePolicy::kPass);
    Records records({"~", "a", "!", "t", "~", "b", "!"}, std::get<1>(GetParam()));
    BroadcastingTest::WaitWatch watch;
    std::thread worker;
    bool waitedThroughTheNestedBroadcast = false;
    records.Raw("t").SetReaction([&](RecordingListener&, const Vorn::Message& inMessage) {
        if (inMessage.GetMessageID() != Ping::GetClassMessageID()) {
            return;
        }
        worker = std::thread([&] {
            records.Remove("t");
            watch.WorkerDone();
        });
        watch.WaitForWaitersOrDone(1, 1);
        records.Remove("a");
        records.mBroadcaster.BroadcastMessage(Pong());
        waitedThroughTheNestedBroadcast = watch.Waiters() == 1 && watch.Done() == 0;
        if (throws) {
            throw std::runtime_error("t fails");
        }
    });

    if (throws) {
        EXPECT_THROW(records.mBroadcaster.BroadcastMessage(Ping()), std::runtime_error);
    } else {
        records.mBroadcaster.BroadcastMessage(Ping());
    }
    worker.join();

    EXPECT_TRUE(waitedThroughTheNestedBroadcast);
    EXPECT_EQ(Heard(records.mLog), throws ? (Names{"a:Ping", "t:Ping", "b:Pong"})
                                          : (Names{"a:Ping", "t:Ping", "b:Pong", "b:Ping"}));
    records.mLog.Clear();
    records.mBroadcaster.BroadcastMessage(Ping());
    EXPECT_EQ(Heard(records.mLog), (Names{"b:Ping"}));
    EXPECT_FALSE(records.mBroadcaster.HasListener(&records.Raw("t")));
    records.RemoveEveryone();
    EXPECT_FALSE(records.mBroadcaster.HasListeners());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerRemovalAmongDroppedRecords,
    ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kPaddings)),
    [](const ::testing::TestParamInfo<WorkerRemovalAmongDroppedRecords::ParamType>& inInfo) {
        return std::string(std::get<0>(inInfo.param) ? "FailurePasses" : "RunsOut") +
               (std::get<1>(inInfo.param) == 0 ? "" : "_Indexed");
    });

}  // namespace

namespace {

// Listeners made for one measurement: raw ones, oldest first, and weak ones.
struct Population {
    std::vector<std::unique_ptr<Quiet>> mRaw;
    std::vector<boost::shared_ptr<Quiet>> mWeak;
};

// The work of one kind of operation among records of two sizes, counted in
// records compared, moved and indexed (Broadcaster::RecordStepsForTesting),
// which neither the clock nor a loaded machine changes. The larger size has
// 32 times the records, so work that grows with them shows a ratio near 32.
struct ScalingCase {
    const char* mName;
    // Registers inSize listeners on inB.
    std::function<void(Vorn::Broadcaster& inB, Population& ioP, std::size_t inSize)> mSetUp;
    // The operations measured; returns how many they were.
    std::function<std::size_t(Vorn::Broadcaster& inB, Population& ioP)> mMeasured;
};

class StepsPerOperation : public ::testing::TestWithParam<ScalingCase> {
public:
    double Measure(std::size_t inSize)
    {
        Vorn::Broadcaster broadcaster;
        Population population;
        GetParam().mSetUp(broadcaster, population, inSize);
        const std::uint64_t before = Vorn::Broadcaster::RecordStepsForTesting();
        const std::size_t operations = GetParam().mMeasured(broadcaster, population);
        const std::uint64_t steps = Vorn::Broadcaster::RecordStepsForTesting() - before;
        // The index has kept up: every removal finds its record.
        for (const auto& listener : population.mRaw) {
            broadcaster.RemoveListener(listener.get(), true);
        }
        for (const auto& listener : population.mWeak) {
            broadcaster.RemoveListener(boost::weak_ptr<Vorn::Listener>(listener));
        }
        EXPECT_FALSE(broadcaster.HasListeners()) << inSize;
        return static_cast<double>(steps) / static_cast<double>(operations);
    }

    VornTest::MainThreadScope mMainThread;
};

TEST_P(StepsPerOperation, DoesNotGrowWithTheNumberOfRecords)
{
    const double small = Measure(256);
    const double large = Measure(256 * 32);
    EXPECT_GT(small, 0.0);
    EXPECT_LT(large, 4 * small) << "steps per operation: " << small << " among 256 records, "
                                << large << " among 8192";
}

void AddRaw(Vorn::Broadcaster& inB, Population& ioP, std::size_t inSize)
{
    for (std::size_t i = 0; i < inSize; ++i) {
        ioP.mRaw.push_back(std::make_unique<Quiet>());
        inB.AddListener(ioP.mRaw.back().get());
    }
}

// Removes every eighth raw listener from inFirst on, in the order given.
std::size_t RemoveEveryEighth(Vorn::Broadcaster& inB, Population& ioP, std::size_t inFirst)
{
    std::size_t removed = 0;
    for (std::size_t i = inFirst; i < ioP.mRaw.size(); i += 8, ++removed) {
        inB.RemoveListener(ioP.mRaw[i].get(), true);
    }
    return removed;
}

const ScalingCase kScalingCases[] = {
    // Every other record belongs to a weak listener that has died; one
    // broadcast drops them all.
    {"BroadcastDroppingDeadWeakListeners",
     [](Vorn::Broadcaster& inB, Population& ioP, std::size_t inSize) {
         for (std::size_t i = 0; i < inSize / 2; ++i) {
             ioP.mWeak.push_back(boost::shared_ptr<Quiet>(new Quiet));
             inB.AddListener(boost::weak_ptr<Vorn::Listener>(ioP.mWeak.back()));
             const auto dying = boost::shared_ptr<Quiet>(new Quiet);
             inB.AddListener(boost::weak_ptr<Vorn::Listener>(dying));
         }
     },
     [](Vorn::Broadcaster& inB, Population& ioP) {
         inB.BroadcastMessage(Ping());
         return ioP.mWeak.size();
     }},
    // The duplicate check of an addition, refused and accepted.
    {"AddListener", &AddRaw,
     [](Vorn::Broadcaster& inB, Population& ioP) {
         for (const auto& listener : ioP.mRaw) {
             inB.AddListener(listener.get());
         }
         std::vector<std::unique_ptr<Quiet>> extra(64);
         for (auto& listener : extra) {
             listener = std::make_unique<Quiet>();
             inB.AddListener(listener.get());
         }
         for (auto& listener : extra) {
             inB.RemoveListener(listener.get(), true);
         }
         return ioP.mRaw.size() + 2 * extra.size();
     }},
    {"HasListener", &AddRaw,
     [](Vorn::Broadcaster& inB, Population& ioP) {
         Quiet stranger;
         for (const auto& listener : ioP.mRaw) {
             inB.HasListener(listener.get());
             inB.HasListener(&stranger);
         }
         return 2 * ioP.mRaw.size();
     }},
    {"RemoveOldest", &AddRaw,
     [](Vorn::Broadcaster& inB, Population& ioP) { return RemoveEveryEighth(inB, ioP, 0); }},
    {"RemoveHalfwayAlong", &AddRaw,
     [](Vorn::Broadcaster& inB, Population& ioP) {
         std::size_t removed = 0;
         for (std::size_t i = ioP.mRaw.size() / 2; i < ioP.mRaw.size() / 2 + 32; ++i, ++removed) {
             inB.RemoveListener(ioP.mRaw[i].get(), true);
         }
         return removed;
     }},
    // Removals during a broadcast, which then tidies the records.
    {"RemoveDuringABroadcast", &AddRaw,
     [](Vorn::Broadcaster& inB, Population& ioP) {
         std::size_t removed = 0;
         DeliveryLog log;
         RecordingListener remover("remover", log);
         remover.SetReaction([&](RecordingListener&, const Vorn::Message&) {
             removed = RemoveEveryEighth(inB, ioP, 3);
         });
         inB.AddListener(&remover);
         inB.BroadcastMessage(Ping());
         inB.RemoveListener(&remover, true);
         return removed;
     }},
};

// A search for a listener that is not registered ends at the first free
// entry of the index, so it stays short only while the index keeps plenty of
// them: it must grow long before it fills up.
TEST(RecordIndex, SearchForAnUnregisteredListenerStaysShortAsRecordsAreAdded)
{
    VornTest::MainThreadScope mainThread;
    Vorn::Broadcaster broadcaster;
    Population registered;
    std::vector<Quiet> strangers(64);
    // From the first count that is indexed up to well past an index's half.
    constexpr std::size_t kIndexedFrom = 33;
    constexpr std::size_t kMostRecords = 120;
    double longestAverage = 0.0;
    std::size_t longestAt = 0;
    for (std::size_t records = 1; records <= kMostRecords; ++records) {
        AddRaw(broadcaster, registered, 1);
        if (records < kIndexedFrom) {
            continue;
        }
        const std::uint64_t before = Vorn::Broadcaster::RecordStepsForTesting();
        for (Quiet& stranger : strangers) {
            EXPECT_FALSE(broadcaster.HasListener(&stranger));
        }
        const double average =
            static_cast<double>(Vorn::Broadcaster::RecordStepsForTesting() - before) /
            static_cast<double>(strangers.size());
        if (average > longestAverage) {
            longestAverage = average;
            longestAt = records;
        }
    }
    // At most half full, a search looks at about 2.5 entries on average.
    EXPECT_LT(longestAverage, 8.0) << "among " << longestAt << " records";
    for (const auto& listener : registered.mRaw) {
        broadcaster.RemoveListener(listener.get(), true);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StepsPerOperation, ::testing::ValuesIn(kScalingCases),
                         [](const ::testing::TestParamInfo<ScalingCase>& inInfo) {
                             return inInfo.param.mName;
                         });

}  // namespace
