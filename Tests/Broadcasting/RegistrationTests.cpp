/*
 * These tests drive a broadcaster through registration, delivery and removal for three kinds of
 * registration: a raw pointer, a boost weak pointer and an ISafeListener reference. The fixtures
 * own a shared log that the listeners write to, so a test broadcasts a Ping and reads the logged
 * names to learn who is held and in what order. Contract failures are captured in one of two
 * modes, one where a report returns and one where it throws, and the broadcaster's state is
 * checked after each. A lock recorder shows which labelled sections an operation enters and whose
 * mutex they take. The last tests remove records at chosen positions and compare the liveness of
 * weak pointers with what their lock yields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastingSupport.h"
#include "Support/ContractCapture.h"
#include "Support/HostObject.h"
#include "Support/MainThreadScope.h"
#include "VornMessaging.h"

namespace {

using BroadcastingTest::Ping;
using VornTest::ContractCapture;
using VornTest::DeliveryLog;
using VornTest::HostObject;
using VornTest::RecordingListener;
using Names = std::vector<std::string>;
using SafeRef = Vorn::InterfaceRef<Vorn::ISafeListener, Vorn::ISafeListener>;

// One listener of each kind, named after its kind, and a broadcaster.
class Registrations : public ::testing::Test {
protected:
    // Picks the AddListener overload by name. Whatever is neither "raw" nor "weak" takes the last
    // branch, so a misspelt kind would quietly register the ISafeListener reference.
    void Add(const std::string& inKind)
    {
        if (inKind == "raw") {
            mBroadcaster.AddListener(&mRaw);
        } else if (inKind == "weak") {
            // The weak pointer is a temporary that shares ownership data with mWeak, so a later
            // call that builds another one from mWeak still refers to the same registration.
            mBroadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(mWeak));
        } else {
            mBroadcaster.AddListener(mSafe);
        }
    }
    // Mirrors Add, so the same kind name undoes what Add did.
    void Remove(const std::string& inKind)
    {
        if (inKind == "raw") {
            // The true argument also takes the broadcaster out of the listener's own back-list,
            // which the HasBroadcaster check in the add-twice test relies on.
            mBroadcaster.RemoveListener(&mRaw, true);
        } else if (inKind == "weak") {
            mBroadcaster.RemoveListener(boost::weak_ptr<Vorn::Listener>(mWeak));
        } else {
            mBroadcaster.RemoveListener(mSafe);
        }
    }
    // Clears the log first, so the result holds the deliveries of this one broadcast, in delivery
    // order. Names logged earlier are lost, which is why a test that needs them must read the log
    // before calling this.
    Names Broadcast()
    {
        mLog.Clear();
        mBroadcaster.BroadcastMessage(Ping());
        return mLog.Names();
    }
    // The cast is unchecked. It holds because mSafe is filled from HostObject::Create.
    HostObject& Host() { return *static_cast<HostObject*>(mSafe.get()); }

    // The order of these members matters, since they are destroyed from last to first. The
    // listeners go before the broadcaster, so mRaw can still leave it while it exists, and the log
    // outlives all the listeners that write to it.
    VornTest::MainThreadScope mMainThread;
    DeliveryLog mLog;
    Vorn::Broadcaster mBroadcaster;
    RecordingListener mRaw{"raw", mLog};
    // The fixture's only owner of this listener. Resetting it destroys the object and expires each
    // weak pointer made from it.
    boost::shared_ptr<RecordingListener> mWeak =
        boost::make_shared<RecordingListener>("weak", mLog);
    SafeRef mSafe = HostObject::Create("safe", mLog);
};

// Registrations already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would bring in a second Test base.
class EachKind : public Registrations, public ::testing::WithParamInterface<std::string> {};

// A second add of the same kind must neither deliver twice nor need a second removal. The
// back-list check at the end says something only for "raw", as the other kinds never register
// mRaw.
TEST_P(EachKind, AddingTwiceKeepsOneRecordAndOneRemovalTakesItOut)
{
    Add(GetParam());
    Add(GetParam());
    EXPECT_EQ(Broadcast(), Names{GetParam()});

    Remove(GetParam());
    EXPECT_FALSE(mBroadcaster.HasListeners());
    EXPECT_TRUE(Broadcast().empty());
    EXPECT_FALSE(mRaw.HasBroadcaster(&mBroadcaster));
}

// Registers the two other kinds and then removes the one that is missing. For "weak", the raw
// pointer and the ISafeListener reference are added and both must still be heard.
TEST_P(EachKind, RemovingAListenerNeverAddedChangesNothing)
{
    for (const std::string kind : {"raw", "weak", "safe"}) {
        if (kind != GetParam()) {
            Add(kind);
        }
    }
    Remove(GetParam());
    // Two names are left of the three kinds, because the parameter's own kind was skipped in the
    // loop.
    EXPECT_EQ(Broadcast().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachKind, ::testing::Values("raw", "weak", "safe"));

// Delivery order shows the order of the records: added raw, weak, safe, they are heard safe, weak,
// raw.
TEST_F(Registrations, ListenersOfAllKindsAreHeldNewestFirst)
{
    Add("raw");
    Add("weak");
    Add("safe");
    EXPECT_EQ(Broadcast(), (Names{"safe", "weak", "raw"}));
    EXPECT_TRUE(mBroadcaster.HasListener(&mRaw));
}

// Both listeners are told to stop, yet the weak one is still delivered to, so the flag counts only
// for raw registrations. The raw record stays in its place and is heard again after
// StartListening, without a new add.
TEST_F(Registrations, ListenFlagFalsePassesOverOnlyTheRawListener)
{
    Add("raw");
    Add("weak");
    mRaw.StopListening();
    mWeak->StopListening();
    EXPECT_EQ(Broadcast(), Names{"weak"});
    EXPECT_TRUE(mBroadcaster.HasListener(&mRaw));
    mRaw.StartListening();
    EXPECT_EQ(Broadcast(), (Names{"weak", "raw"}));
}

// The kind is part of a record's identity: one object registered both ways is heard twice. Each
// removal takes out only the record of its own kind, checked once with the raw one removed and
// once with the weak one removed.
TEST_F(Registrations, RawAndWeakRegistrationOfOneListenerAreTwoRecords)
{
    auto listener = boost::make_shared<RecordingListener>("both", mLog);
    mBroadcaster.AddListener(listener.get());
    mBroadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(listener));
    EXPECT_EQ(Broadcast(), (Names{"both", "both"}));

    mBroadcaster.RemoveListener(listener.get(), true);
    EXPECT_FALSE(mBroadcaster.HasListener(listener.get()));
    EXPECT_EQ(Broadcast(), Names{"both"});

    mBroadcaster.AddListener(listener.get());
    mBroadcaster.RemoveListener(boost::weak_ptr<Vorn::Listener>(listener));
    // HasListener answers for the raw record only. It was false above while the weak record still
    // delivered, and is true here with only the raw record left.
    EXPECT_TRUE(mBroadcaster.HasListener(listener.get()));
    EXPECT_EQ(Broadcast(), Names{"both"});
}

// The record must not own the listener. The count is taken before the add and compared after the
// add, after a broadcast and after the removal, so a reference taken for a delivery must also have
// been given back by the time the broadcast returns.
TEST_F(Registrations, SafeListenerKeepsItsReferenceCount)
{
    const std::int32_t count = Host().RefCount();
    Add("safe");
    EXPECT_EQ(Host().RefCount(), count);
    EXPECT_EQ(Broadcast(), Names{"safe"});
    EXPECT_EQ(Host().RefCount(), count);
    Remove("safe");
    EXPECT_EQ(Host().RefCount(), count);
}

// The name serves twice, as the kind handed to Add and as the suffix of the test's name, so it
// must be a kind that Add knows.
struct DeadCase {
    const char* mName;
    // Takes the base fixture because DeadListener is declared only further down. The entries of
    // the table cast back to it.
    std::function<void(Registrations&)> mKill;
};

// Kills the listener after registration, before the next broadcast.
class DeadListener : public Registrations, public ::testing::WithParamInterface<DeadCase> {
public:
    // These two are public because the lambdas in the parameter table call them from outside the
    // class.
    void KillWeak() { mWeak.reset(); }
    void KillSafe() { HostObject::Kill(mSafe); }
};

// A dead listener is noticed only by a broadcast. HasListeners still says true after the kill, the
// broadcast delivers nothing, and only then is the broadcaster empty.
TEST_P(DeadListener, IsCountedUntilTheNextBroadcastDropsIt)
{
    // Taken before registration, with the fixture's own host already counted. The check at the end
    // is an upper bound because one case kills that host while the other leaves it alone.
    const int liveHosts = HostObject::LiveObjects();
    Add(GetParam().mName);
    GetParam().mKill(*this);
    EXPECT_TRUE(mBroadcaster.HasListeners());
    EXPECT_TRUE(Broadcast().empty());
    EXPECT_FALSE(mBroadcaster.HasListeners());
    EXPECT_LE(HostObject::LiveObjects(), liveHosts);
}

// The downcasts are valid because the test body passes its own object, which is a DeadListener.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DeadListener,
    ::testing::Values(
        DeadCase{"weak",
                 [](Registrations& inSelf) { static_cast<DeadListener&>(inSelf).KillWeak(); }},
        DeadCase{"safe",
                 [](Registrations& inSelf) { static_cast<DeadListener&>(inSelf).KillSafe(); }}),
    [](const ::testing::TestParamInfo<DeadCase>& inInfo) { return inInfo.param.mName; });

// Once the listener is gone, lock yields null, so the record can be found only through the
// ownership data that expired weak pointers still share. The failed condition is reported, and the
// removal goes on after the report returns.
TEST_F(Registrations, ExpiredWeakPointerStillRemovesItsRecord)
{
    ContractCapture capture;
    // Made while mWeak still owns the listener. After the reset there would be nothing left to
    // make a matching weak pointer from.
    const boost::weak_ptr<Vorn::Listener> weak(mWeak);
    Add("weak");
    mWeak.reset();
    mBroadcaster.RemoveListener(weak);
    EXPECT_EQ(capture.Conditions(), Names{"inListener.lock() != NULL"});
    // Asked without a broadcast in between, since a broadcast drops dead records itself and would
    // hide a removal that did nothing.
    EXPECT_FALSE(mBroadcaster.HasListeners());
}

// The two copies are made on either side of StartBroadcasting, so they differ only in the flag
// they took over. The same listener is added to both, and its single logged name shows that just
// one of them delivers.
TEST_F(Registrations, CopyTakesOnlyTheBroadcastingFlag)
{
    Add("raw");
    mBroadcaster.StopBroadcasting();
    Vorn::Broadcaster stoppedCopy(mBroadcaster);
    mBroadcaster.StartBroadcasting();
    Vorn::Broadcaster copy(mBroadcaster);

    EXPECT_FALSE(copy.HasListeners());
    EXPECT_FALSE(mRaw.HasBroadcaster(&copy));
    EXPECT_TRUE(mBroadcaster.HasListener(&mRaw));

    RecordingListener other("other", mLog);
    copy.AddListener(&other);
    stoppedCopy.AddListener(&other);
    copy.BroadcastMessage(Ping());
    stoppedCopy.BroadcastMessage(Ping());
    EXPECT_EQ(mLog.Names(), Names{"other"});
}

// Stopping is not removal: a broadcast made meanwhile leaves the records alone, and after the
// restart both listeners are heard in their old order.
TEST_F(Registrations, StoppedBroadcastingDeliversNothingAndKeepsEveryone)
{
    Add("raw");
    Add("weak");
    mBroadcaster.StopBroadcasting();
    EXPECT_TRUE(Broadcast().empty());
    EXPECT_TRUE(mBroadcaster.HasListeners());
    EXPECT_TRUE(mBroadcaster.HasListener(&mRaw));
    mBroadcaster.StartBroadcasting();
    EXPECT_EQ(Broadcast(), (Names{"weak", "raw"}));
}

// Contract checks: what is reported, and what the broadcaster holds after a
// report that returns.
struct ContractCase {
    // Used as the suffix of the test's name, so it has to be unique in the table and made of
    // characters valid in an identifier.
    const char* mName;
    std::function<void(Vorn::Broadcaster&, DeliveryLog&)> mCall;
    // Conditions in the order they are reported when reports return. When reports throw, only the
    // first is reached, so the list must not be empty.
    std::vector<std::string> mConditions;
    const char* mFunction;
    // True where the call goes on after its report and leaves a record behind, even one that holds
    // nothing.
    bool mHasListenersAfter;
};

// Expired from the start: the shared pointer is a temporary that dies at the end of the return
// statement, before the local log that its listener refers to.
const boost::weak_ptr<Vorn::Listener> kExpired = [] {
    DeliveryLog log;
    return boost::weak_ptr<Vorn::Listener>(boost::make_shared<RecordingListener>("expired", log));
}();

class ContractCheck : public ::testing::TestWithParam<ContractCase> {
protected:
    VornTest::MainThreadScope mMainThread;
    DeliveryLog mLog;
    Vorn::Broadcaster mBroadcaster;
};

// Runs the call with reports that return, then checks each report and the records it left.
TEST_P(ContractCheck, ReportsAndThenGoesOnOrEndsAsItsStepSays)
{
    const ContractCase& check = GetParam();
    ContractCapture capture;
    check.mCall(mBroadcaster, mLog);

    const auto reports = capture.Reports();
    // An assertion that ends the test, because the loop indexes the expected conditions by the
    // number of reports.
    ASSERT_EQ(reports.size(), check.mConditions.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].mCondition, check.mConditions[i]);
        EXPECT_EQ(reports[i].mFunction, check.mFunction);
        EXPECT_EQ(reports[i].mSourcePath, "..\\..\\Src\\Broadcaster");
    }
    EXPECT_EQ(mBroadcaster.HasListeners(), check.mHasListenersAfter);
    // Whatever was added holds nothing alive, so the next broadcast drops it.
    mBroadcaster.BroadcastMessage(Ping());
    EXPECT_FALSE(mBroadcaster.HasListeners());
    EXPECT_TRUE(mLog.Names().empty());
}

// Runs the same calls with reports that throw. The listener registered beforehand must come
// through as the only one held.
TEST_P(ContractCheck, ReportThatThrowsLeavesTheBroadcasterUnchanged)
{
    const ContractCase& check = GetParam();
    RecordingListener present("present", mLog);
    mBroadcaster.AddListener(&present);
    {
        // The scope ends the throwing mode before the later calls on the broadcaster.
        ContractCapture capture(ContractCapture::Mode::kThrow);
        try {
            check.mCall(mBroadcaster, mLog);
            FAIL() << "the report did not throw";
        } catch (const std::exception& inError) {
            EXPECT_TRUE(VornTest::IsContractError(inError));
        }
        // The throw leaves the call at its first failed check, so AddNullSafe, which lists two
        // conditions, reports just one here.
        EXPECT_EQ(capture.Conditions(), Names{check.mConditions.front()});
    }
    // The lock was released: another thread gets it.
    bool seenFromWorker = false;
    // Had the throw left the lock held, the worker would block and the join would not return, so
    // that failure shows as a hang. The join also makes the plain bool readable afterwards.
    std::thread worker([&] { seenFromWorker = mBroadcaster.HasListener(&present); });
    worker.join();
    EXPECT_TRUE(seenFromWorker);
    mBroadcaster.BroadcastMessage(Ping());
    EXPECT_EQ(mLog.Names(), Names{"present"});
}

// The flags at the end of the entries tell the kinds apart. Adding a null raw pointer records
// nothing, while adding an expired weak pointer or a null reference reports and still leaves a
// record for the next broadcast to drop.
INSTANTIATE_TEST_SUITE_P(
    Checks, ContractCheck,
    ::testing::Values(
        ContractCase{"AddNullRaw",
                     [](Vorn::Broadcaster& inB, DeliveryLog&) {
                         inB.AddListener(static_cast<Vorn::Listener*>(nullptr));
                     },
                     {"inListener != NULL"},
                     "Vorn::Broadcaster::AddListener",
                     false},
        ContractCase{"AddExpiredWeak",
                     [](Vorn::Broadcaster& inB, DeliveryLog&) { inB.AddListener(kExpired); },
                     {"inListener.lock() != NULL"},
                     "Vorn::Broadcaster::AddListener",
                     true},
        // A null reference fails both checks.
        ContractCase{"AddNullSafe",
                     [](Vorn::Broadcaster& inB, DeliveryLog&) { inB.AddListener(SafeRef()); },
                     {"inListener != NULL", "IWeakReferenceCapableRef(inListener) != NULL"},
                     "Vorn::Broadcaster::AddListener",
                     true},
        ContractCase{"AddSafeWithoutWeakReference",
                     [](Vorn::Broadcaster& inB, DeliveryLog& inLog) {
                         // The reference itself is not null, so only the second of the two checks
                         // fails.
                         inB.AddListener(HostObject::Create("incapable", inLog, false));
                     },
                     {"IWeakReferenceCapableRef(inListener) != NULL"},
                     "Vorn::Broadcaster::AddListener",
                     true},
        ContractCase{"RemoveNullRaw",
                     [](Vorn::Broadcaster& inB, DeliveryLog&) {
                         inB.RemoveListener(static_cast<Vorn::Listener*>(nullptr), true);
                     },
                     {"inListener != NULL"},
                     "Vorn::Broadcaster::RemoveListener",
                     false},
        ContractCase{"RemoveExpiredWeak",
                     [](Vorn::Broadcaster& inB, DeliveryLog&) { inB.RemoveListener(kExpired); },
                     {"inListener.lock() != NULL"},
                     "Vorn::Broadcaster::RemoveListener",
                     false},
        ContractCase{"RemoveNullSafe",
                     [](Vorn::Broadcaster& inB, DeliveryLog&) { inB.RemoveListener(SafeRef()); },
                     {"inListener != NULL"},
                     "Vorn::Broadcaster::RemoveListener",
                     false},
        ContractCase{
            "HasNullRaw",
            [](Vorn::Broadcaster& inB, DeliveryLog&) { EXPECT_FALSE(inB.HasListener(nullptr)); },
            {"inListener"},
            "Vorn::Broadcaster::HasListener",
            false}),
    [](const ::testing::TestParamInfo<ContractCase>& inInfo) { return inInfo.param.mName; });

// A null reference matches the record that an earlier null reference left. No broadcast may come
// between the two calls, as it would drop that record first.
TEST(ContractCheckOnRemoval, NullSafeListenerGoesOnAndRemovesTheRecordThatHoldsNothing)
{
    VornTest::MainThreadScope mainThread;
    ContractCapture capture;
    Vorn::Broadcaster broadcaster;
    broadcaster.AddListener(SafeRef());
    // Without a record here, the last check would pass even if the removal did nothing.
    ASSERT_TRUE(broadcaster.HasListeners());
    broadcaster.RemoveListener(SafeRef());
    EXPECT_FALSE(broadcaster.HasListeners());
}

struct LabelCase {
    const char* mName;
    // The second argument is the listener that the test registered before recording began.
    std::function<void(Vorn::Broadcaster&, Vorn::Listener&)> mCall;
    // Each of these labels at least once, and no other.
    std::vector<std::string> mLabels;
};

class LockLabel : public ::testing::TestWithParam<LabelCase> {};

// The labels an operation's lock sections carry are fixed, and each of those
// sections guards the broadcaster's own records; how many sections there are,
// and in which order, is the implementation's to change.
TEST_P(LockLabel, EachOperationLocksWithItsLabels)
{
    VornTest::MainThreadScope mainThread;
    DeliveryLog log;
    Vorn::Broadcaster broadcaster;
    RecordingListener listener("listener", log);
    broadcaster.AddListener(&listener);
    // Created after the first registration, so the labels of that setup are not among those
    // compared.
    VornTest::LockRecorder locks("Broadcaster::");

    GetParam().mCall(broadcaster, listener);

    // A mutex counts as the broadcaster's own when its address lies within the object's bytes,
    // from begin up to but not including begin plus its size. The addresses are compared as
    // integers because ordering pointers into unrelated objects gives no specified result.
    const auto begin = reinterpret_cast<std::uintptr_t>(&broadcaster);
    // The sections of raw-pointer registrations guard both sides' records,
    // under the one lock of every such registration.
    const std::set<std::string> edgeLabels = {"Broadcaster::AddListener4",
                                              "Broadcaster::RemoveListener3"};
    // Sets, so a label taken several times counts once and the order of the sections has no
    // effect.
    std::set<std::string> labels;
    std::set<const void*> edgeMutexes;
    for (const VornTest::LockRecorder::Lock& lock : locks.Locks()) {
        labels.insert(lock.mLabel);
        const auto mutex = reinterpret_cast<std::uintptr_t>(lock.mMutex);
        const bool own = mutex >= begin && mutex < begin + sizeof broadcaster;
        if (edgeLabels.count(lock.mLabel) != 0) {
            EXPECT_FALSE(own) << lock.mLabel << " locks the broadcaster's own mutex";
            edgeMutexes.insert(lock.mMutex);
        } else {
            EXPECT_TRUE(own) << lock.mLabel << " locks a mutex other than the broadcaster's";
        }
    }
    // At most one rather than exactly one, since operations that register no raw pointer collect
    // no such mutex.
    EXPECT_LE(edgeMutexes.size(), 1u) << "raw-pointer registrations lock more than one mutex";
    // Equality works both ways: it fails on an expected label that never appeared and on one the
    // case does not list.
    EXPECT_EQ(labels, std::set<std::string>(GetParam().mLabels.begin(), GetParam().mLabels.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, LockLabel,
    ::testing::Values(
        LabelCase{
            "AddListener",
            [](Vorn::Broadcaster& inB, Vorn::Listener&) {
                DeliveryLog log;
                RecordingListener other("other", log);
                inB.AddListener(&other);
                // Removed before the local listener goes out of scope, so the case covers both an
                // add and a removal with the back-list update.
                inB.RemoveListener(&other, true);
            },
            // AddListener4 and RemoveListener3 take the lock of raw-pointer
            // registrations, the others the broadcaster's.
            {"Broadcaster::AddListener4", "Broadcaster::AddListener", "Broadcaster::HasListener",
             "Broadcaster::RemoveListener3", "Broadcaster::RemoveListener1"}},
        LabelCase{"HasListener",
                  [](Vorn::Broadcaster& inB, Vorn::Listener& inL) {
                      // Both queries are made because they share one label. The results are not
                      // needed here.
                      inB.HasListener(&inL);
                      inB.HasListeners();
                  },
                  {"Broadcaster::HasListener"}},
        LabelCase{"BroadcastMessage",
                  [](Vorn::Broadcaster& inB, Vorn::Listener&) { inB.BroadcastMessage(Ping()); },
                  {"Broadcaster::BroadcastMessage1", "Broadcaster::BroadcastMessage2"}},
        // The dead record is removed within the broadcast's own lock section.
        LabelCase{"BroadcastMessageDroppingADeadRecord",
                  [](Vorn::Broadcaster& inB, Vorn::Listener&) {
                      // Takes in the contract reports that adding a null reference causes.
                      ContractCapture capture;
                      inB.AddListener(SafeRef());
                      inB.BroadcastMessage(Ping());
                  },
                  {"Broadcaster::AddListener", "Broadcaster::HasListener",
                   "Broadcaster::BroadcastMessage1", "Broadcaster::RemoveListener1",
                   "Broadcaster::BroadcastMessage2"}}),
    [](const ::testing::TestParamInfo<LabelCase>& inInfo) { return inInfo.param.mName; });

}  // namespace

namespace {

// Removing one registration of several finds that one only, whatever the
// order of the records' control blocks: the listeners are registered so that
// the blocks neither rise nor fall from the front of the list to its back.
TEST(WeakRegistrations, RemovingOneOfSeveralRemovesThatOneOnly)
{
    VornTest::MainThreadScope mainThread;
    DeliveryLog log;
    std::vector<boost::shared_ptr<RecordingListener>> listeners;
    for (const char* name : {"a", "b", "c"}) {
        listeners.push_back(boost::make_shared<RecordingListener>(name, log));
    }
    // Sorts by control block, so index 0 is the lowest and 2 the highest. Which name lands at
    // which index depends on where the blocks were allocated, so the expected names are read from
    // the listeners.
    std::sort(
        listeners.begin(), listeners.end(),
        [](const boost::shared_ptr<RecordingListener>& inA,
           const boost::shared_ptr<RecordingListener>& inB) { return inA.owner_before(inB); });
    // Registered middle, lowest, highest: held (newest first) highest, lowest,
    // middle.
    const std::size_t registrationOrder[] = {1, 0, 2};
    // The registration order read backwards. With index 0 removed, the listeners at 2 and then 1
    // must be heard.
    const std::size_t heldOrder[] = {2, 0, 1};

    for (std::size_t removed = 0; removed < listeners.size(); ++removed) {
        SCOPED_TRACE(listeners[removed]->Name());
        // A new broadcaster for each round, so that all three registrations are present again
        // before the next one is removed.
        Vorn::Broadcaster broadcaster;
        for (std::size_t index : registrationOrder) {
            broadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(listeners[index]));
        }
        broadcaster.RemoveListener(boost::weak_ptr<Vorn::Listener>(listeners[removed]));

        log.Clear();
        broadcaster.BroadcastMessage(Ping());
        Names expected;
        for (std::size_t index : heldOrder) {
            if (index != removed) {
                expected.push_back(listeners[index]->Name());
            }
        }
        EXPECT_EQ(log.Names(), expected);
    }
}

// Removing the record at any position of lists long enough to have a front
// half, also lists that wrap around the end of their storage.
TEST(RawRegistrations, RemovingAnyOneOfManyKeepsTheOthersInOrder)
{
    VornTest::MainThreadScope mainThread;
    DeliveryLog log;
    for (std::size_t size : {4u, 5u, 8u}) {
        // Tries each position of each size, 17 removals in all (4 + 5 + 8).
        for (std::size_t removed = 0; removed < size; ++removed) {
            SCOPED_TRACE("size " + std::to_string(size) + ", position " + std::to_string(removed));
            // Declared before the broadcaster and so destroyed after it: the raw pointers stay
            // valid for as long as the broadcaster holds them.
            std::vector<std::unique_ptr<RecordingListener>> listeners;
            Vorn::Broadcaster broadcaster;
            // Added last to first, so position i holds listener i.
            for (std::size_t i = 0; i < size; ++i) {
                listeners.push_back(std::make_unique<RecordingListener>(std::to_string(i), log));
            }
            // Tests i before lowering it, so the unsigned index stops at 0 without wrapping: size
            // 4 gives 3, 2, 1, 0.
            for (std::size_t i = size; i-- > 0;) {
                broadcaster.AddListener(listeners[i].get());
            }
            broadcaster.RemoveListener(listeners[removed].get(), true);

            log.Clear();
            broadcaster.BroadcastMessage(Ping());
            // The remaining numbers in rising order. For size 4 with position 1 removed, that is
            // 0, 2, 3.
            Names expected;
            for (std::size_t i = 0; i < size; ++i) {
                if (i != removed) {
                    expected.push_back(std::to_string(i));
                }
            }
            EXPECT_EQ(log.Names(), expected);
        }
    }
}

// A weak pointer counts as alive exactly when its lock yields a listener; one
// that shares a live owner but points to nothing (the aliasing constructor
// with a null pointer) does not.
struct WeakLivenessCase {
    const char* mName;
    // Gets both shared pointers by reference, so that a case can reset the owner and hand back a
    // weak pointer that has already expired.
    std::function<boost::weak_ptr<Vorn::Listener>(boost::shared_ptr<RecordingListener>&,
                                                  boost::shared_ptr<RecordingListener>&)>
        mMake;
};

class WeakLiveness : public ::testing::TestWithParam<WeakLivenessCase> {};

// Three answers must agree for each weak pointer: whether its lock yields a listener, what the
// record's IsAlive says, and whether a broadcast delivers to it and keeps it.
TEST_P(WeakLiveness, IsAliveAnswersAsALockDoesAndABroadcastDropsWhatIsNot)
{
    VornTest::MainThreadScope mainThread;
    // Adding a weak pointer whose lock yields nothing makes AddListener report, and the capture
    // lets the test go on past that.
    ContractCapture capture;
    DeliveryLog log;
    auto owner = boost::make_shared<RecordingListener>("owner", log);
    auto other = boost::make_shared<RecordingListener>("other", log);
    const boost::weak_ptr<Vorn::Listener> weak = GetParam().mMake(owner, other);
    // The shared pointer from lock is gone at the end of this statement, so it does not keep the
    // listener alive for the steps below.
    const bool locks = weak.lock() != nullptr;

    EXPECT_EQ(Vorn::ListenerRecord(weak).IsAlive(), locks);

    Vorn::Broadcaster broadcaster;
    broadcaster.AddListener(weak);
    broadcaster.BroadcastMessage(Ping());
    EXPECT_EQ(broadcaster.HasListeners(), locks);
    EXPECT_EQ(log.Names().size(), locks ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WeakLiveness,
    ::testing::Values(WeakLivenessCase{"Live",
                                       [](boost::shared_ptr<RecordingListener>& inOwner,
                                          boost::shared_ptr<RecordingListener>&) {
                                           return boost::weak_ptr<Vorn::Listener>(inOwner);
                                       }},
                      WeakLivenessCase{"Expired",
                                       [](boost::shared_ptr<RecordingListener>& inOwner,
                                          boost::shared_ptr<RecordingListener>&) {
                                           boost::weak_ptr<Vorn::Listener> weak(inOwner);
                                           // Drops the only owner after the weak pointer was
                                           // taken, so the lock fails because the object is gone.
                                           inOwner.reset();
                                           return weak;
                                       }},
                      WeakLivenessCase{"LiveOwnerPointingToNothing",
                                       [](boost::shared_ptr<RecordingListener>& inOwner,
                                          boost::shared_ptr<RecordingListener>&) {
                                           // The aliasing constructor shares the owner's count but
                                           // stores null. The weak pointer is therefore not
                                           // expired, yet its lock gives a null pointer, so a
                                           // liveness test on the count alone would answer
                                           // wrongly.
                                           return boost::weak_ptr<Vorn::Listener>(
                                               boost::shared_ptr<Vorn::Listener>(inOwner, nullptr));
                                       }},
                      WeakLivenessCase{"ExpiredOwnerPointingToNothing",
                                       [](boost::shared_ptr<RecordingListener>& inOwner,
                                          boost::shared_ptr<RecordingListener>&) {
                                           boost::weak_ptr<Vorn::Listener> weak(
                                               boost::shared_ptr<Vorn::Listener>(inOwner, nullptr));
                                           // The aliasing shared pointer was a temporary, so this
                                           // reset releases the last owner: here the count is zero
                                           // and the stored pointer is null as well.
                                           inOwner.reset();
                                           return weak;
                                       }},
                      WeakLivenessCase{"LiveOwnerPointingToAnotherListener",
                                       [](boost::shared_ptr<RecordingListener>& inOwner,
                                          boost::shared_ptr<RecordingListener>& inOther) {
                                           // Lifetime comes from one listener and the pointer from
                                           // the other. The lock succeeds and the delivery goes to
                                           // the second, which the test's own variable keeps
                                           // alive.
                                           return boost::weak_ptr<Vorn::Listener>(
                                               boost::shared_ptr<Vorn::Listener>(inOwner,
                                                                                 inOther.get()));
                                       }}),
    [](const ::testing::TestParamInfo<WeakLivenessCase>& inInfo) { return inInfo.param.mName; });

}  // namespace
