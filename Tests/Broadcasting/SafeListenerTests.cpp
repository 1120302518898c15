#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "BroadcastingSupport.h"
#include "Support/ContractCapture.h"
#include "Support/HostObject.h"
#include "Support/MainThreadScope.h"
#include "VornFoundation/TestHooks.h"
#include "VornMessaging.h"

namespace {

using Vorn::InterfaceRef;
using Vorn::ISafeListener;
using Vorn::WeakReference;
using Vorn::WeakReferenceBlock;
using VornTest::DeliveryLog;
using VornTest::HostObject;

// A host object reduced to what a lock touches: its count lives in a block that
// the test controls, and it counts the calls made on it. It offers
// ISafeListener only when told to.
class CountedObject final : public ISafeListener {
public:
    CountedObject(WeakReferenceBlock* inBlock, bool inOffersSafeListener)
        : mBlock(inBlock), mOffersSafeListener(inOffersSafeListener)
    {
    }

    std::int32_t AddRef() override
    {
        ++mCalls;
        return mBlock->mRefCount.fetch_add(1) + 1;
    }
    std::int32_t Release() override
    {
        ++mCalls;
        return mBlock->mRefCount.fetch_sub(1) - 1;
    }
    std::int32_t QueryInterface(const hesk::utility::Guid& inIID, void** outInterface) override
    {
        ++mCalls;
        if (mOffersSafeListener && inIID == ISafeListener::kInterfaceID) {
            *outInterface = static_cast<ISafeListener*>(this);
            return 0;
        }
        return -1;
    }
    void ReceiveMessage(const Vorn::Message&) override { ++mCalls; }

    int Calls() const { return mCalls; }

private:
    WeakReferenceBlock* mBlock;
    bool mOffersSafeListener;
    int mCalls = 0;
};

// Records what Vorn::Allocator::Dispose receives while it lives.
class DisposeRecorder {
public:
    DisposeRecorder()
    {
        Vorn::Testing::SetDisposeObserver(
            [this](void* inBlock, unsigned inSize) { mDisposed.emplace_back(inBlock, inSize); });
    }
    ~DisposeRecorder() { Vorn::Testing::SetDisposeObserver(nullptr); }
    const std::vector<std::pair<void*, unsigned>>& Disposed() const { return mDisposed; }

private:
    std::vector<std::pair<void*, unsigned>> mDisposed;
};

TEST(WeakReference, HandlesFromOneObjectAreTheSameReferenceAndFromTwoObjectsAreNot)
{
    DeliveryLog log;
    auto first = HostObject::Create("first", log);
    auto second = HostObject::Create("second", log);
    Vorn::IWeakReferenceCapableRef firstCapable(first);
    Vorn::IWeakReferenceCapableRef secondCapable(second);

    const WeakReference a = firstCapable->GetWeakReference();
    const WeakReference b = firstCapable->GetWeakReference();
    const WeakReference c = secondCapable->GetWeakReference();

    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(a != c);
}

TEST(WeakReference, LastHandleDisposesOfTheBlockFirstThenTheCount)
{
    DisposeRecorder recorder;
    WeakReferenceBlock* block = nullptr;
    {
        WeakReference first = WeakReference::Create(nullptr, 1);
        ASSERT_FALSE(first.empty());
        block = first.GetBlock();
        {
            WeakReference copy(first);
            WeakReference assigned;
            assigned = copy;
            // Assigning a handle its own block must not dispose of it in between.
            assigned = *&assigned;
            EXPECT_EQ(assigned.GetBlock(), block);
        }
        EXPECT_TRUE(recorder.Disposed().empty());
    }
    const auto& disposed = recorder.Disposed();
    ASSERT_EQ(disposed.size(), 2u);
    EXPECT_EQ(disposed[0].first, block);
    EXPECT_EQ(disposed[0].second, sizeof(WeakReferenceBlock));
    EXPECT_NE(disposed[1].first, block);
    EXPECT_EQ(disposed[1].second, sizeof(std::atomic<std::int32_t>));
}

TEST(WeakReference, AssigningOverTheLastHandleDisposesOfTheOldBlockOnly)
{
    DisposeRecorder recorder;
    WeakReference kept = WeakReference::Create(nullptr, 1);
    WeakReference replaced = WeakReference::Create(nullptr, 1);
    WeakReferenceBlock* keptBlock = kept.GetBlock();
    WeakReferenceBlock* replacedBlock = replaced.GetBlock();

    replaced = kept;

    ASSERT_EQ(recorder.Disposed().size(), 2u);
    EXPECT_EQ(recorder.Disposed()[0].first, replacedBlock);
    EXPECT_EQ(replaced.GetBlock(), keptBlock);
    EXPECT_TRUE(replaced == kept);
}

TEST(WeakReference, CreateYieldsAnEmptyHandleWithoutMemory)
{
    DisposeRecorder recorder;
    Vorn::Testing::FailNextAllocations(1);
    const WeakReference handle = WeakReference::Create(nullptr, 1);
    Vorn::Testing::FailNextAllocations(0);
    EXPECT_TRUE(handle.empty());
    EXPECT_TRUE(recorder.Disposed().empty());
}

struct LockCase {
    const char* mName;
    bool mTargetSet;
    std::int32_t mRefCount;
    bool mOffersSafeListener;
    bool mLocks;
    int mCallsDuringLock;
    std::int32_t mRefCountAfterTwoLocks;
};

class WeakReferenceLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(WeakReferenceLock, YieldsTheListenerOnlyWhileTheObjectLives)
{
    const LockCase& lockCase = GetParam();
    WeakReference handle = WeakReference::Create(nullptr, lockCase.mRefCount);
    ASSERT_FALSE(handle.empty());
    WeakReferenceBlock* block = handle.GetBlock();
    CountedObject object(block, lockCase.mOffersSafeListener);
    if (lockCase.mTargetSet) {
        block->mTarget.store(&object);
    }
    Vorn::ListenerRecord record(handle);

    {
        InterfaceRef<ISafeListener> locked = record.LockSafeListener();
        EXPECT_EQ(locked != nullptr, lockCase.mLocks);
        EXPECT_EQ(record.IsAlive(), lockCase.mLocks);
        if (lockCase.mLocks) {
            EXPECT_EQ(locked.get(), static_cast<ISafeListener*>(&object));
            EXPECT_EQ(block->mRefCount.load(), lockCase.mRefCount + 1);
        }
    }
    // The call counts cover the two locks (LockSafeListener and IsAlive).
    EXPECT_EQ(object.Calls(), 2 * lockCase.mCallsDuringLock);
    EXPECT_EQ(block->mRefCount.load(), lockCase.mRefCountAfterTwoLocks);
}

INSTANTIATE_TEST_SUITE_P(Cases, WeakReferenceLock,
                         ::testing::Values(
                             // A lock that fails before it reaches the object calls nothing and
                             // does not undo its increment.
                             LockCase{"DeadCount", true, -5, true, false, 0, -3},
                             LockCase{"NullTarget", false, 1, true, false, 0, 3},
                             // QueryInterface fails, so the reference taken is given back.
                             LockCase{"NoSafeListener", true, 1, false, false, 2, 1},
                             // QueryInterface, then Release when the result goes.
                             LockCase{"Alive", true, 1, true, true, 2, 1}),
                         [](const ::testing::TestParamInfo<LockCase>& inInfo) {
                             return inInfo.param.mName;
                         });

TEST(InterfaceRef, ConvertingToWeakReferenceCapableFollowsTheObjectsInterfaces)
{
    DeliveryLog log;
    auto capable = HostObject::Create("capable", log, true);
    auto incapable = HostObject::Create("incapable", log, false);
    const std::int32_t capableCount = static_cast<HostObject*>(capable.get())->RefCount();
    const std::int32_t incapableCount = static_cast<HostObject*>(incapable.get())->RefCount();

    EXPECT_EQ(Vorn::IWeakReferenceCapableRef(InterfaceRef<ISafeListener>()), nullptr);
    {
        Vorn::IWeakReferenceCapableRef converted(capable);
        EXPECT_NE(converted, nullptr);
        EXPECT_EQ(static_cast<HostObject*>(capable.get())->RefCount(), capableCount + 1);
    }
    EXPECT_EQ(static_cast<HostObject*>(capable.get())->RefCount(), capableCount);

    EXPECT_EQ(Vorn::IWeakReferenceCapableRef(incapable), nullptr);
    EXPECT_EQ(static_cast<HostObject*>(incapable.get())->RefCount(), incapableCount);
}

TEST(InterfaceRef, DereferencingANullReferenceThrowsNullInterfaceException)
{
    const InterfaceRef<ISafeListener> empty;
    try {
        empty->ReceiveMessage(BroadcastingTest::Ping());
        FAIL() << "no exception";
    } catch (const Vorn::NullInterfaceException& inError) {
        EXPECT_STREQ(inError.what(), "A NULL interface pointer has been dereferenced.");
        const Vorn::Exception& base = inError;
        EXPECT_STREQ(base.what(), "A NULL interface pointer has been dereferenced.");
        const Vorn::NullInterfaceException copy(inError);
        EXPECT_STREQ(copy.what(), "A NULL interface pointer has been dereferenced.");
    }
    EXPECT_THROW(*empty, Vorn::NullInterfaceException);
}

TEST(ListenerRecord, EqualityComparesWeakPointersByOwnershipAndHandlesByBlock)
{
    DeliveryLog log;
    auto listener = boost::make_shared<VornTest::RecordingListener>("weak", log);
    boost::weak_ptr<Vorn::Listener> weak = listener;
    const Vorn::ListenerRecord registered(weak);
    const Vorn::ListenerRecord other(boost::weak_ptr<Vorn::Listener>(
        boost::make_shared<VornTest::RecordingListener>("other", log)));
    listener.reset();

    EXPECT_TRUE(Vorn::ListenerRecord(weak) == registered);
    EXPECT_FALSE(Vorn::ListenerRecord(weak) == other);
    EXPECT_FALSE(registered.IsAlive());
    EXPECT_FALSE(registered == Vorn::ListenerRecord());
    EXPECT_TRUE(registered < other || other < registered);
    EXPECT_FALSE(registered < Vorn::ListenerRecord(weak));

    auto host = HostObject::Create("host", log);
    const WeakReference handle = Vorn::IWeakReferenceCapableRef(host)->GetWeakReference();
    EXPECT_TRUE(Vorn::ListenerRecord(handle) == Vorn::ListenerRecord(WeakReference(handle)));
    EXPECT_FALSE(Vorn::ListenerRecord(handle) == Vorn::ListenerRecord());
}

TEST(ListenerRecord, OrdersByRawAddressThenHostBlockThenControlBlock)
{
    DeliveryLog log;
    VornTest::RecordingListener raws[2] = {{"raw0", log}, {"raw1", log}};
    auto hostA = HostObject::Create("hostA", log);
    auto hostB = HostObject::Create("hostB", log);
    auto weakA = boost::make_shared<VornTest::RecordingListener>("weakA", log);
    auto weakB = boost::make_shared<VornTest::RecordingListener>("weakB", log);
    const Vorn::ListenerRecord empty;
    const Vorn::ListenerRecord raw0(&raws[0]);
    const Vorn::ListenerRecord raw1(&raws[1]);
    const Vorn::ListenerRecord safeA(Vorn::IWeakReferenceCapableRef(hostA)->GetWeakReference());
    const Vorn::ListenerRecord safeB(Vorn::IWeakReferenceCapableRef(hostB)->GetWeakReference());
    const Vorn::ListenerRecord weak0{boost::weak_ptr<Vorn::Listener>(weakA)};
    const Vorn::ListenerRecord weak1{boost::weak_ptr<Vorn::Listener>(weakB)};
    const bool blockAFirst =
        std::less<const void*>()(safeA.GetSafeListenerBlock(), safeB.GetSafeListenerBlock());
    const bool weakAFirst = weakA.owner_before(weakB);

    struct Pair {
        const char* mName;
        const Vorn::ListenerRecord& mLeft;
        const Vorn::ListenerRecord& mRight;
        bool mLeftFirst;
    };
    const Pair pairs[] = {
        // A record without a raw listener has address 0 there, so every raw
        // record comes after the others; among those, a record without a
        // host block comes before one with a block.
        {"empty-weak", empty, weak0, true},       {"empty-safe", empty, safeA, true},
        {"weak-safe", weak0, safeA, true},        {"safe-raw", safeA, raw0, true},
        {"weak-raw", weak0, raw0, true},          {"raw-raw", raw0, raw1, true},
        {"safe-safe", safeA, safeB, blockAFirst}, {"weak-weak", weak0, weak1, weakAFirst},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.mName);
        EXPECT_EQ(pair.mLeft < pair.mRight, pair.mLeftFirst);
        EXPECT_EQ(pair.mRight < pair.mLeft, !pair.mLeftFirst);
        EXPECT_FALSE(pair.mLeft < pair.mLeft);
    }
}

// A host object whose weak-reference block the test drives. Its owner may let
// go while a broadcast tests whether it lives (inside that test's
// QueryInterface), so that the test's own reference is the last; its
// destructor then runs whatever the test gives it.
class ScriptedHost final : public ISafeListener, public Vorn::IWeakReferenceCapable {
public:
    // A new object with one reference, which the returned InterfaceRef owns.
    static InterfaceRef<ISafeListener> Create(ScriptedHost*& outHost)
    {
        outHost = new ScriptedHost();
        return InterfaceRef<ISafeListener>::Adopt(outHost);
    }

    std::int32_t AddRef() override { return Block().mRefCount.fetch_add(1) + 1; }
    std::int32_t Release() override
    {
        const std::int32_t left = VornTest::ReleaseBlockReference(Block());
        if (left == 0) {
            delete this;
        }
        return left;
    }
    std::int32_t QueryInterface(const hesk::utility::Guid& inIID, void** outInterface) override
    {
        if (inIID == Vorn::IWeakReferenceCapable::kInterfaceID) {
            *outInterface = static_cast<Vorn::IWeakReferenceCapable*>(this);
            return 0;
        }
        if (inIID != ISafeListener::kInterfaceID) {
            return -1;
        }
        ++mSafeListenerQueries;
        if (mOnSafeListenerQuery) {
            const std::function<void()> action = std::move(mOnSafeListenerQuery);
            mOnSafeListenerQuery = nullptr;
            action();
        }
        if (!mOffersSafeListener) {
            return -1;
        }
        *outInterface = static_cast<ISafeListener*>(this);
        return 0;
    }
    void ReceiveMessage(const Vorn::Message&) override { ++mReceived; }
    WeakReference GetWeakReference() override { return mWeakReference; }

    WeakReferenceBlock& Block() { return *mWeakReference.GetBlock(); }

    bool mOffersSafeListener = true;
    std::function<void()> mOnSafeListenerQuery;
    std::function<void()> mOnDestroy;
    int mSafeListenerQueries = 0;
    int mReceived = 0;

private:
    ScriptedHost() : mWeakReference(WeakReference::Create(static_cast<ISafeListener*>(this), 1)) {}
    ~ScriptedHost()
    {
        if (mOnDestroy) {
            mOnDestroy();
        }
    }

    WeakReference mWeakReference;
};

// The last reference to a host object goes in a broadcast's liveness test
// (whether the object then offers ISafeListener or not): the object's
// destructor, which may call the library, runs with no lock of the
// broadcaster held. It asks another thread to take that lock.
class LastReferenceInTheLivenessTest : public ::testing::TestWithParam<bool> {};

TEST_P(LastReferenceInTheLivenessTest, IsReleasedWithTheBroadcastersLockFree)
{
    VornTest::MainThreadScope mainThread;
    Vorn::Broadcaster broadcaster;
    ScriptedHost* host = nullptr;
    InterfaceRef<ISafeListener> owner = ScriptedHost::Create(host);
    broadcaster.AddListener(owner);
    host->mOffersSafeListener = GetParam();
    host->mOnSafeListenerQuery = [&owner] { owner = nullptr; };
    std::thread probe;
    int destroyed = 0;
    bool lockFreeInDestructor = false;
    host->mOnDestroy = [&] {
        ++destroyed;
        auto taken = std::make_shared<std::promise<void>>();
        std::future<void> tookLock = taken->get_future();
        probe = std::thread([&broadcaster, taken] {
            broadcaster.HasListeners();
            taken->set_value();
        });
        // The limit only bounds a failing test: a free lock is taken at once.
        lockFreeInDestructor =
            tookLock.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };

    broadcaster.BroadcastMessage(BroadcastingTest::Ping());
    if (probe.joinable()) {
        probe.join();
    }

    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(lockFreeInDestructor);
    broadcaster.BroadcastMessage(BroadcastingTest::Ping());
    EXPECT_FALSE(broadcaster.HasListeners());
}

INSTANTIATE_TEST_SUITE_P(Cases, LastReferenceInTheLivenessTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& inInfo) {
                             return inInfo.param ? "OffersSafeListener"
                                                 : "DoesNotOfferSafeListener";
                         });

// The last reference to a dead host object goes in the liveness test that
// leads the broadcast on to the raw listener after it, and the object's
// destructor destroys that listener: it must not be delivered to.
TEST(LastReferenceInTheLivenessTest, WhoseDestructorDestroysTheNextListenerLeavesItUndelivered)
{
    VornTest::MainThreadScope mainThread;
    Vorn::Broadcaster broadcaster;
    DeliveryLog log;
    auto* next = new VornTest::RecordingListener("next", log);
    broadcaster.AddListener(next);
    ScriptedHost* host = nullptr;
    InterfaceRef<ISafeListener> owner = ScriptedHost::Create(host);
    broadcaster.AddListener(owner);
    host->mOffersSafeListener = false;  // found dead, so the broadcast goes on
    host->mOnSafeListenerQuery = [&owner] { owner = nullptr; };
    int destroyed = 0;
    host->mOnDestroy = [&] {
        ++destroyed;
        delete next;
    };

    broadcaster.BroadcastMessage(BroadcastingTest::Ping());

    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(log.Names().empty());
    EXPECT_FALSE(broadcaster.HasListeners());
}

// The host object's QueryInterface, called by the broadcast's liveness test
// with the broadcaster's lock held, changes the registrations. The listeners
// are held as first (newest, raw), host, last (weak); each case says who hears the first
// broadcast, and the next broadcast reaches exactly who is registered then.
class RegistrationsChangedInTheLivenessTest;
struct LivenessTestCase {
    const char* mName;
    std::function<void(RegistrationsChangedInTheLivenessTest&)> mAction;
    std::vector<std::string> mFirstHeard;
    int mHostHeardFirst;
    std::vector<std::string> mNextHeard;
    int mHostHeardNext;
    friend void PrintTo(const LivenessTestCase& inCase, std::ostream* outStream)
    {
        *outStream << inCase.mName;
    }
};

class RegistrationsChangedInTheLivenessTest : public ::testing::TestWithParam<LivenessTestCase> {
public:
    RegistrationsChangedInTheLivenessTest()
    {
        mOwner = ScriptedHost::Create(mHost);
        mBroadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(mLast));
        mBroadcaster.AddListener(mOwner);
        mBroadcaster.AddListener(&mFirst);
    }

    // What the host's QueryInterface may do under the broadcaster's lock:
    // registrations that take no lock before the broadcaster's, that is not
    // by raw pointer.
    void AddInFront(int inCount)
    {
        for (int i = 0; i < inCount; ++i) {
            mAdded.push_back(boost::make_shared<VornTest::RecordingListener>("added", mLog));
            mBroadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(mAdded.back()));
        }
    }

    VornTest::MainThreadScope mMainThread;
    DeliveryLog mLog;
    Vorn::Broadcaster mBroadcaster;
    VornTest::RecordingListener mFirst{"first", mLog};
    boost::shared_ptr<VornTest::RecordingListener> mLast =
        boost::make_shared<VornTest::RecordingListener>("last", mLog);
    ScriptedHost* mHost = nullptr;
    InterfaceRef<ISafeListener> mOwner;
    std::vector<boost::shared_ptr<VornTest::RecordingListener>> mAdded;
};

TEST_P(RegistrationsChangedInTheLivenessTest, ReachesEachRegistrationAtMostOnce)
{
    const LivenessTestCase& test = GetParam();
    mHost->mOnSafeListenerQuery = [this, &test] { test.mAction(*this); };

    mBroadcaster.BroadcastMessage(BroadcastingTest::Ping());
    EXPECT_EQ(mLog.Names(), test.mFirstHeard);
    EXPECT_EQ(mHost->mReceived, test.mHostHeardFirst);

    mLog.Clear();
    mHost->mReceived = 0;
    mBroadcaster.BroadcastMessage(BroadcastingTest::Ping());
    EXPECT_EQ(mLog.Names(), test.mNextHeard);
    EXPECT_EQ(mHost->mReceived, test.mHostHeardNext);
}

using Heard = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationsChangedInTheLivenessTest,
    ::testing::Values(LivenessTestCase{"RemovesItself",
                                       [](RegistrationsChangedInTheLivenessTest& inTest) {
                                           inTest.mBroadcaster.RemoveListener(inTest.mOwner);
                                       },
                                       Heard{"first", "last"}, 0, Heard{"first", "last"}, 0},
                      LivenessTestCase{"RemovesAndAddsItselfAgain",
                                       [](RegistrationsChangedInTheLivenessTest& inTest) {
                                           inTest.mBroadcaster.RemoveListener(inTest.mOwner);
                                           inTest.mBroadcaster.AddListener(inTest.mOwner);
                                       },
                                       Heard{"first", "last"}, 0, Heard{"first", "last"}, 1},
                      LivenessTestCase{"RemovesTheListenerAfterIt",
                                       [](RegistrationsChangedInTheLivenessTest& inTest) {
                                           inTest.mBroadcaster.RemoveListener(
                                               boost::weak_ptr<Vorn::Listener>(inTest.mLast));
                                       },
                                       Heard{"first"}, 1, Heard{"first"}, 1},
                      // Enough additions in front to move the records to a larger buffer
                      // and to build the index beside them.
                      LivenessTestCase{"AddsManyListenersInFront",
                                       [](RegistrationsChangedInTheLivenessTest& inTest) {
                                           inTest.AddInFront(40);
                                       },
                                       Heard{"first", "last"}, 1,
                                       [] {
                                           Heard heard(40, "added");
                                           heard.push_back("first");
                                           heard.push_back("last");
                                           return heard;
                                       }(),
                                       1}),
    [](const ::testing::TestParamInfo<LivenessTestCase>& inInfo) { return inInfo.param.mName; });

// Several host objects that no longer offer ISafeListener, in a row: one lock
// section tests them all, and every reference those tests took is given back
// after it, each once.
TEST(SafeListenerBroadcast, ReferencesTakenByOneLockSectionAreAllGivenBack)
{
    VornTest::MainThreadScope mainThread;
    Vorn::Broadcaster broadcaster;
    DeliveryLog log;
    VornTest::RecordingListener last("last", log);
    broadcaster.AddListener(&last);
    constexpr int kHosts = 5;
    std::vector<ScriptedHost*> hosts(kHosts, nullptr);
    std::vector<InterfaceRef<ISafeListener>> owners;
    for (ScriptedHost*& host : hosts) {
        owners.push_back(ScriptedHost::Create(host));
        broadcaster.AddListener(owners.back());
        host->mOffersSafeListener = false;
        host->mSafeListenerQueries = 0;
    }

    broadcaster.BroadcastMessage(BroadcastingTest::Ping());

    EXPECT_EQ(log.Names(), std::vector<std::string>{"last"});
    for (ScriptedHost* host : hosts) {
        EXPECT_EQ(host->mSafeListenerQueries, 1);
        EXPECT_EQ(host->Block().mRefCount.load(), 1);  // the owner's alone
        EXPECT_EQ(host->mReceived, 0);
    }
    broadcaster.RemoveListener(&last, true);
    EXPECT_FALSE(broadcaster.HasListeners());
}

// A host object that died by leaving its count at -1 with its target still
// set: the lock's increment brings the count to 0, which is not alive, so the
// broadcast drops the record without calling the object.
TEST(SafeListenerBroadcast, HostWhoseCountAnIncrementBringsToZeroIsDeadAndDropped)
{
    VornTest::MainThreadScope mainThread;
    Vorn::Broadcaster broadcaster;
    ScriptedHost* host = nullptr;
    InterfaceRef<ISafeListener> owner = ScriptedHost::Create(host);
    broadcaster.AddListener(owner);
    host->mSafeListenerQueries = 0;
    host->Block().mRefCount.store(-1);

    broadcaster.BroadcastMessage(BroadcastingTest::Ping());

    EXPECT_EQ(host->mSafeListenerQueries, 0);
    EXPECT_EQ(host->mReceived, 0);
    EXPECT_FALSE(broadcaster.HasListeners());
    // Back to the owner's one reference, so that its release destroys it.
    host->Block().mRefCount.store(1);
}

}  // namespace
