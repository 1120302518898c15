#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "BroadcastingSupport.h"
#include "Support/HostObject.h"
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

}  // namespace
