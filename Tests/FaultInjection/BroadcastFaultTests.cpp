// Failures during delivery: listeners that throw at each delivery in turn and
// allocations that fail while a broadcast runs, nested broadcasts and relaying
// stations included, with the guarded call containing the failure or passing
// it on.
#include <map>
#include <memory>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "AllocationFaults.h"
#include "FaultWorld.h"

namespace FaultTest {
namespace {

namespace Registry = Vorn::StationRegistry;
namespace Utils = Vorn::StationUtils;
using hesk::testing::GuardedFailurePolicy;
using VornTest::RecordingListener;

// A type of its own, and so a message ID of its own, which lets ExpectOuterDeliveries tell nested
// deliveries from outer ones.
class NestedMessage : public Vorn::MessageImpl<NestedMessage> {};

// Station A with three raw listeners (the middle one broadcasts a nested
// message on A), a weak listener, and station B relaying to one listener of
// its own. Every listener call goes through Hear, which can make the n-th
// call throw.
class DeliveryScene {
public:
    // The recorders are given ioWorld.mLog and not the member mLog, which is declared after them
    // and not yet bound when they are built. The scene must be declared after its world, so that
    // it is destroyed while the library still runs.
    explicit DeliveryScene(FaultWorld& ioWorld)
        : mFirst("first", ioWorld.mLog),
          mNesting("nesting", ioWorld.mLog),
          mLast("last", ioWorld.mLog),
          mWeak(boost::make_shared<RecordingListener>("weak", ioWorld.mLog)),
          mRelayed("relayed", ioWorld.mLog),
          mLog(ioWorld.mLog)
    {
        mStation = Registry::FindStation(FaultWorld::StationA());
        mRelay = Registry::FindStation(FaultWorld::StationB());
        mStation->AddListener(&mLast);
        mStation->AddListener(boost::weak_ptr<Vorn::Listener>(mWeak));
        mStation->AddListener(mRelay);
        mStation->AddListener(&mNesting);
        mStation->AddListener(&mFirst);
        mRelay->AddListener(&mRelayed);
        for (RecordingListener* listener : {&mFirst, &mNesting, &mLast, mWeak.get(), &mRelayed}) {
            listener->SetReaction(
                [this](RecordingListener& inSelf, const Vorn::Message& inMessage) {
                    Hear(inSelf, inMessage);
                });
        }
    }
    // The reactions hold a pointer to this scene, and the weak listener is shared and could
    // outlive it, so they are cleared before any member goes.
    ~DeliveryScene()
    {
        for (RecordingListener* listener : {&mFirst, &mNesting, &mLast, mWeak.get(), &mRelayed}) {
            listener->SetReaction(nullptr);
        }
    }

    // Index 0 switches the failure off, since mCalls is raised before the comparison and so starts
    // at 1.
    void FailCall(unsigned inIndex) { mFailingCall = inIndex; }
    // Tests for at least, not equal, because delivery goes on after a contained failure and mCalls
    // passes the index. With index 0 it is true at once, so callers must read it before
    // FailCall(0).
    bool FailureReached() const { return mCalls >= mFailingCall; }

    // Each listener heard the outer message at most once, and exactly once
    // when inAll.
    void ExpectOuterDeliveries(bool inAll) const
    {
        std::map<std::string, int> outer;
        for (const auto& delivery : mLog.Deliveries()) {
            if (delivery.mMessageID == ProbeMessage::GetClassMessageID()) {
                ++outer[delivery.mListener];
            }
        }
        for (const char* name : {"first", "nesting", "last", "weak", "relayed"}) {
            if (inAll) {
                // A name that never came up is added here with 0, so a listener that heard nothing
                // fails the check too.
                EXPECT_EQ(outer[name], 1) << name;
            } else {
                EXPECT_LE(outer[name], 1) << name;
            }
        }
    }

    // Only the listeners added to station A by plain pointer, the ones whose registration
    // ExpectHealthy can check and remove there. The weak one and the one behind the relay are left
    // out.
    std::vector<RecordingListener*> RawListeners() { return {&mFirst, &mNesting, &mLast}; }

    RecordingListener mFirst;
    RecordingListener mNesting;
    RecordingListener mLast;
    boost::shared_ptr<RecordingListener> mWeak;
    RecordingListener mRelayed;
    // Not owned. ExpectHealthy disposes of station A, so mStation must not be used after it.
    Vorn::Station* mStation;
    Vorn::Station* mRelay;

private:
    void Hear(RecordingListener& inSelf, const Vorn::Message& inMessage)
    {
        // Counts every call of every listener, nested ones included, so an index can fall in the
        // middle of the inner broadcast.
        if (++mCalls == mFailingCall) {
            throw ListenerFailure();
        }
        // Without the test of the message ID, the nested message would make this listener
        // broadcast again, without end.
        if (&inSelf == &mNesting && inMessage.GetMessageID() == ProbeMessage::GetClassMessageID()) {
            mStation->BroadcastMessage(NestedMessage());
        }
    }

    VornTest::DeliveryLog& mLog;
    unsigned mCalls = 0;
    unsigned mFailingCall = 0;
};

struct PolicyCase {
    GuardedFailurePolicy mPolicy;
    const char* mName;
};

class DeliveryFailure : public ::testing::TestWithParam<PolicyCase> {
protected:
    bool Passes() const { return GetParam().mPolicy == GuardedFailurePolicy::kPass; }
};

TEST_P(DeliveryFailure, ListenerThrowingAtEachDeliveryInTurnLeavesTheStationSound)
{
    const bool passes = Passes();
    const GuardedFailurePolicy policy = GetParam().mPolicy;
    const unsigned points = ForEachFailingCall([passes, policy](unsigned inIndex) {
        FaultWorld world;
        DeliveryScene scene(world);
        scene.FailCall(inIndex);
        Outcome outcome;
        int contained = 0;
        {
            // Lives only for the broadcast. The health check below then runs under the previous
            // policy and handler, and its own deliveries cannot change the count.
            GuardedFailureCount guarded(policy);
            outcome =
                RunCaught([] { Utils::BroadcastMessage(FaultWorld::StationA(), ProbeMessage(1)); });
            contained = guarded.Contained();
        }
        const bool reached = scene.FailureReached();
        if (passes) {
            // A failure passed on ends the broadcast and reaches the caller, so later listeners
            // may have heard nothing. Contained, it is reported once and all five listeners, the
            // throwing one included, still have their delivery.
            EXPECT_EQ(outcome.mThrewOther, reached) << "index " << inIndex;
            scene.ExpectOuterDeliveries(!reached);
        } else {
            EXPECT_FALSE(outcome.Threw()) << outcome.mWhat;
            EXPECT_EQ(contained, reached ? 1 : 0);
            scene.ExpectOuterDeliveries(true);
        }
        // The health check delivers through Hear as well. If the broadcast makes N calls, index N
        // + 1 is not reached there and would otherwise throw at the first delivery of the check.
        scene.FailCall(0);
        ExpectHealthy(FaultWorld::StationA(), scene.RawListeners(), world.mLog);
        return reached;
    });
    // The five outer deliveries alone would give 5 points, so more than 5 shows that nested
    // deliveries were made to fail as well.
    EXPECT_GT(points, 5u);
    RecordProperty("fault_points", static_cast<int>(points));
}

TEST_P(DeliveryFailure, AllocationFailingAtEachPointOfABroadcastLeavesTheStationSound)
{
    const bool passes = Passes();
    const GuardedFailurePolicy policy = GetParam().mPolicy;
    const unsigned points = ForEachAllocationFailure([passes, policy](unsigned inIndex) {
        FaultWorld world;
        DeliveryScene scene(world);
        Outcome outcome;
        int contained = 0;
        {
            GuardedFailureCount guarded(policy);
            outcome = RunWithAllocationFailure(Allocator::kSmallBlock, inIndex, [] {
                Utils::BroadcastMessage(FaultWorld::StationA(), ProbeMessage(1));
            });
            contained = guarded.Contained();
        }
        EXPECT_FALSE(outcome.mThrewOther || outcome.mThrewContract) << outcome.mWhat;
        // A failure outside every delivery (the outermost broadcast's own
        // bookkeeping) always reaches the caller; one inside a delivery is the
        // guarded call's.
        EXPECT_EQ(outcome.mInjected, outcome.mThrewBadAlloc || contained == 1)
            << "index " << inIndex;
        if (passes) {
            EXPECT_EQ(contained, 0);
        }
        // After an injected failure each listener may have heard the message at most once, even
        // under the containing policy, because the failure may have hit the broadcast itself and
        // not a single listener.
        scene.ExpectOuterDeliveries(!outcome.mInjected);
        ExpectHealthy(FaultWorld::StationA(), scene.RawListeners(), world.mLog);
        // The walk goes on while mInjected is set. The first index beyond the broadcast's last
        // allocation ends it, and that run doubles as the check without any failure.
        return outcome;
    });
    EXPECT_GT(points, 1u);
    RecordProperty("fault_points", static_cast<int>(points));
}

INSTANTIATE_TEST_SUITE_P(EachPolicy, DeliveryFailure,
                         ::testing::Values(PolicyCase{GuardedFailurePolicy::kContainAndReport,
                                                      "Contained"},
                                           PolicyCase{GuardedFailurePolicy::kPass, "Passed"}),
                         [](const ::testing::TestParamInfo<PolicyCase>& inInfo) {
                             // The name becomes part of the test's name, where GoogleTest accepts
                             // only letters, digits and underscores, and it must differ for each
                             // case.
                             return std::string(inInfo.param.mName);
                         });

}  // namespace
}  // namespace FaultTest
