// Heap copies (Clone) and deferred-delivery callbacks (CreateBroadcastCallback).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Support/MainThreadScope.h"
#include "Support/RecordingListener.h"
#include "VornFoundation/TestHooks.h"
#include "VornMessaging.h"
#include "hesk/TestHooks.h"

namespace MessageCopiesTest {

using hesk::utility::ImmutableString;

// Has no members of its own, so a copy or a callback made from it can be told apart only by its
// identifier and its dynamic type.
class EmptyMessage : public Vorn::MessageImpl<EmptyMessage> {};

// Mixes plain values with two string types that manage their own storage, so both a lost member
// and a shared buffer would show in ExpectSameMembers.
class MixedMessage : public Vorn::MessageImpl<MixedMessage> {
public:
    int mCount = 0;
    double mLevel = 0.0;
    std::uint64_t mFrame = 0;
    bool mMuted = false;
    ImmutableString mTrack;
    std::string mTitle;
};

MixedMessage MakeMixedMessage()
{
    MixedMessage message;
    // Each value set here differs from the member's default, so a copy that was
    // default-constructed instead of copied fails the comparison.
    message.mCount = -42;
    message.mLevel = 0.75;
    // Needs more than 32 bits: cut down to 32 it would become 0x34567890, and the comparison of
    // mFrame would fail.
    message.mFrame = 0x1234567890ULL;
    message.mMuted = true;
    message.mTrack = ImmutableString::CreateDynamic("track.seven");
    // Longer than any short-string buffer, so a shallow copy would share it.
    message.mTitle = "A title long enough to live on the heap of std::string";
    return message;
}

// Changes every member, so that a copy that shares anything with its source
// shows it.
void ChangeEveryMember(MixedMessage& ioMessage)
{
    ioMessage.mCount = 1;
    ioMessage.mLevel = -3.5;
    ioMessage.mFrame = 9;
    ioMessage.mMuted = false;
    ioMessage.mTrack = ImmutableString::CreateDynamic("track.other");
    // Writes into the existing buffer, which a copy sharing that buffer would see. The append
    // below may move the text to a new buffer, so by itself it might not reveal sharing. The title
    // must not be empty here.
    ioMessage.mTitle[0] = 'X';
    ioMessage.mTitle += " and more";
}

void ExpectSameMembers(const MixedMessage& inExpected, const Vorn::Message& inActual)
{
    // The identifier has to match before the static_cast below, which checks nothing at run time.
    // A failed ASSERT leaves only this helper, so the calling test still goes on.
    ASSERT_EQ(inActual.GetMessageID(), Vorn::MessageImpl<MixedMessage>::GetClassMessageID());
    const auto& actual = static_cast<const MixedMessage&>(inActual);
    EXPECT_EQ(actual.mCount, inExpected.mCount);
    EXPECT_EQ(actual.mLevel, inExpected.mLevel);
    EXPECT_EQ(actual.mFrame, inExpected.mFrame);
    EXPECT_EQ(actual.mMuted, inExpected.mMuted);
    EXPECT_EQ(actual.mTrack, inExpected.mTrack);
    // Compares the characters too, whatever the operator== of ImmutableString looks at.
    EXPECT_STREQ(actual.mTrack.c_str(), inExpected.mTrack.c_str());
    EXPECT_EQ(actual.mTitle, inExpected.mTitle);
}

// Counts live objects and copies, to show when a copy is made and released.
class CountedMessage : public Vorn::MessageImpl<CountedMessage> {
public:
    CountedMessage() { ++sLive; }
    // A hand-written copy constructor that left out the base would default-construct it instead of
    // copying it.
    CountedMessage(const CountedMessage& inOther) : Vorn::MessageImpl<CountedMessage>(inOther)
    {
        ++sLive;
        // Counted apart from sLive, because a copy that is made and destroyed at once leaves sLive
        // as it was but still raises sCopies.
        ++sCopies;
    }
    // Assignment neither creates nor destroys an object, so it leaves both counters alone.
    CountedMessage& operator=(const CountedMessage&) = default;
    ~CountedMessage() override { --sLive; }

    // Atomic because one test destroys the last copy on a worker thread. The counters are not
    // reset between tests, so each test compares with values it read at its start.
    static std::atomic<int> sLive;
    static std::atomic<int> sCopies;
};

std::atomic<int> CountedMessage::sLive{0};
std::atomic<int> CountedMessage::sCopies{0};

// Restores the foundation allocator and its observer whatever the test did.
class AllocatorHooksScope {
public:
    AllocatorHooksScope() = default;
    AllocatorHooksScope(const AllocatorHooksScope&) = delete;
    AllocatorHooksScope& operator=(const AllocatorHooksScope&) = delete;
    ~AllocatorHooksScope()
    {
        // Zero cancels a failure that is still pending, so a test that returned early from an
        // ASSERT does not make an allocation of a later test fail.
        Vorn::Testing::FailNextAllocations(0);
        Vorn::Testing::SetDisposeObserver({});
        hesk::testing::FailNextSmallBlockAllocations(0);
    }
};

// ---------------------------------------------------------------------------
// Heap copies

static_assert(std::is_empty<Vorn::ClassWatcherTrackable<MixedMessage>>::value,
              "ClassWatcherTrackable adds no data");
static_assert(sizeof(Vorn::DynamicallyAllocatedMessage<MixedMessage>) == sizeof(MixedMessage),
              "a heap copy adds no data to its message");
static_assert(!std::is_copy_constructible<Vorn::DynamicallyAllocatedMessage<MixedMessage>>::value &&
                  !std::is_copy_assignable<Vorn::DynamicallyAllocatedMessage<MixedMessage>>::value,
              "a heap copy can be neither copied nor assigned");

// The source is altered after cloning and the clone is compared with a third object, so state
// shared between source and clone shows up as a difference.
TEST(MessageCopies, HeapCopyCarriesTheIdentifierAndEveryMemberIndependentlyOfItsSource)
{
    MixedMessage source = MakeMixedMessage();
    const MixedMessage original = source;

    Vorn::Message* copy = source.Clone();
    ASSERT_NE(copy, nullptr);
    // A non-null result proves the dynamic type is the heap-copy class and not a plain
    // MixedMessage.
    EXPECT_NE(dynamic_cast<Vorn::DynamicallyAllocatedMessage<MixedMessage>*>(copy), nullptr);
    ChangeEveryMember(source);
    ExpectSameMembers(original, *copy);
    // The caller owns what Clone returns and deletes it through the base pointer, which relies on
    // the virtual destructor.
    delete copy;

    const EmptyMessage empty;
    Vorn::Message* emptyCopy = empty.Clone();
    ASSERT_NE(emptyCopy, nullptr);
    EXPECT_EQ(emptyCopy->GetMessageID(), Vorn::MessageImpl<EmptyMessage>::GetClassMessageID());
    EXPECT_NE(dynamic_cast<Vorn::DynamicallyAllocatedMessage<EmptyMessage>*>(emptyCopy), nullptr);
    delete emptyCopy;
}

// Cloning a heap copy has to give DynamicallyAllocatedMessage<MixedMessage> once more, not a heap
// copy wrapped around a heap copy.
TEST(MessageCopies, HeapCopyOfAHeapCopyIsAgainACopyOfTheMessage)
{
    const MixedMessage source = MakeMixedMessage();
    Vorn::Message* first = source.Clone();
    ASSERT_NE(first, nullptr);
    Vorn::Message* second = first->Clone();
    // Deleted before the second copy is examined, so the second cannot lean on storage that the
    // first one owned.
    delete first;

    ASSERT_NE(second, nullptr);
    EXPECT_NE(dynamic_cast<Vorn::DynamicallyAllocatedMessage<MixedMessage>*>(second), nullptr);
    ExpectSameMembers(source, *second);
    delete second;
}

TEST(MessageCopies, DeletingAHeapCopyDisposesOfTheSizeOfTheHeapCopyClass)
{
    AllocatorHooksScope hooks;
    std::vector<std::pair<void*, unsigned>> disposed;
    Vorn::Testing::SetDisposeObserver(
        [&disposed](void* inBlock, unsigned inSize) { disposed.emplace_back(inBlock, inSize); });

    const MixedMessage mixed = MakeMixedMessage();
    const EmptyMessage empty;
    // The size expected is that of the dynamic type. Both deletes go through a Vorn::Message
    // pointer, and a size taken from that static type would be too small for MixedMessage.
    const std::vector<std::pair<const Vorn::Message*, unsigned>> cases = {
        {&mixed, static_cast<unsigned>(sizeof(Vorn::DynamicallyAllocatedMessage<MixedMessage>))},
        {&empty, static_cast<unsigned>(sizeof(Vorn::DynamicallyAllocatedMessage<EmptyMessage>))},
    };
    for (const auto& [source, expectedSize] : cases) {
        disposed.clear();
        Vorn::Message* copy = source->Clone();
        ASSERT_NE(copy, nullptr);
        // dynamic_cast to void* gives the start of the most derived object, whichever base the
        // pointer refers to. It reads the object, so it must come before the delete.
        void* block = dynamic_cast<void*>(copy);
        delete copy;

        // Exactly one disposal is expected even for MixedMessage, so storage released by its
        // string members must not appear in this list.
        ASSERT_EQ(disposed.size(), 1u);
        EXPECT_EQ(disposed[0].first, block);
        EXPECT_EQ(disposed[0].second, expectedSize);
    }
}

TEST(MessageCopies, CloneReturnsNullAndConstructsNothingWhenTheAllocatorHasNoMemory)
{
    AllocatorHooksScope hooks;
    const CountedMessage source;
    // Read after the source is built, so the source is part of the baseline and only objects made
    // by Clone change the counts.
    const int live = CountedMessage::sLive;
    const int copies = CountedMessage::sCopies;

    // Fails a single request: the first Clone gets null and the second, further down, gets memory
    // without the hook being reset.
    Vorn::Testing::FailNextAllocations(1);
    EXPECT_EQ(source.Clone(), nullptr);
    EXPECT_EQ(CountedMessage::sLive, live);
    // An unchanged sLive alone would also fit a copy that was made and then destroyed; this count
    // rules that out.
    EXPECT_EQ(CountedMessage::sCopies, copies);

    // The next allocation succeeds again.
    Vorn::Message* copy = source.Clone();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(CountedMessage::sLive, live + 1);
    delete copy;
    EXPECT_EQ(CountedMessage::sLive, live);
}

// ---------------------------------------------------------------------------
// Deferred-delivery callbacks

class MessageCallbacks : public ::testing::Test {
protected:
    MessageCallbacks()
    {
        Vorn::StationRegistry::RegisterStation(mStationID, nullptr);
        Vorn::StationUtils::AddListener(mStationID, &mListener);
        // Runs on delivery. MixedMessages are stored by value, because the delivered object may be
        // gone when the test looks; messages of other classes appear only in mLog.
        mListener.SetReaction([this](VornTest::RecordingListener&, const Vorn::Message& inMessage) {
            if (inMessage.GetMessageID() == Vorn::MessageImpl<MixedMessage>::GetClassMessageID()) {
                mReceived.push_back(static_cast<const MixedMessage&>(inMessage));
            }
        });
    }

    // Distinct objects delivered so far.
    std::vector<const Vorn::Message*> DeliveredObjects() const
    {
        // Holds one address for each logged delivery, in log order and with repeats. Tests only
        // compare these addresses, since the objects may already be destroyed.
        std::vector<const Vorn::Message*> objects;
        for (const auto& delivery : mLog.Deliveries()) {
            objects.push_back(delivery.mMessage);
        }
        return objects;
    }

    // Members are destroyed in reverse order, so the library scope, declared first, outlasts the
    // listener and the log. The log has to precede the listener, which is constructed with it.
    VornTest::LibraryScope mLibrary;
    AllocatorHooksScope mHooks;
    const ImmutableString mStationID = ImmutableString::CreateStatic("test.copies.station");
    VornTest::DeliveryLog mLog;
    VornTest::RecordingListener mListener{"listener", mLog};
    std::vector<MixedMessage> mReceived;
};

TEST_F(MessageCallbacks, CallbackDeliversOneCopyTakenWhenItWasCreated)
{
    MixedMessage source = MakeMixedMessage();
    const MixedMessage original = source;
    boost::function<void()> callback = source.CreateBroadcastCallback(mStationID);
    ASSERT_FALSE(callback.empty());
    // Changed between creation and run, so the delivery shows which moment the copy was taken at:
    // the old values mean creation, the new ones the run.
    ChangeEveryMember(source);

    callback();

    ASSERT_EQ(mReceived.size(), 1u);
    ExpectSameMembers(original, mReceived[0]);
    ASSERT_EQ(DeliveredObjects().size(), 1u);
    EXPECT_NE(DeliveredObjects()[0], &source);
}

TEST_F(MessageCallbacks, CallbackOfAMessageWithoutMembersDeliversItsIdentifier)
{
    // The message is a temporary that is gone at the end of this statement, so the callback can
    // deliver only a copy that it keeps itself.
    boost::function<void()> callback = EmptyMessage().CreateBroadcastCallback(mStationID);
    callback();

    // Checked in the log because the fixture's reaction stores MixedMessages only.
    ASSERT_EQ(mLog.Deliveries().size(), 1u);
    EXPECT_EQ(mLog.Deliveries()[0].mMessageID,
              Vorn::MessageImpl<EmptyMessage>::GetClassMessageID());
}

TEST_F(MessageCallbacks, CallbackRunTwiceAndItsCopyAllDeliverTheSameMessageCopy)
{
    const MixedMessage source = MakeMixedMessage();
    boost::function<void()> callback = source.CreateBroadcastCallback(mStationID);
    // Copies the boost::function, not the message; the address checks below would fail if each
    // function object had a message of its own.
    const boost::function<void()> copy = callback;

    callback();
    callback();
    copy();

    ASSERT_EQ(mReceived.size(), 3u);
    for (const auto& received : mReceived) {
        ExpectSameMembers(source, received);
    }
    const auto objects = DeliveredObjects();
    ASSERT_EQ(objects.size(), 3u);
    // One address for all three deliveries means that the message is not copied again for a
    // further run or a copied callback.
    EXPECT_EQ(objects[1], objects[0]);
    EXPECT_EQ(objects[2], objects[0]);
}

TEST_F(MessageCallbacks, CallbackDestroyedUnrunDeliversNothingAndReleasesItsCopy)
{
    const CountedMessage source;
    // Counts the source too. If that is the only live object, the counts checked in this test run
    // 2, 2, 2 and finally 1.
    const int live = CountedMessage::sLive;
    {
        boost::function<void()> callback = source.CreateBroadcastCallback(mStationID);
        EXPECT_EQ(CountedMessage::sLive, live + 1);
        boost::function<void()> copy = callback;
        EXPECT_EQ(CountedMessage::sLive, live + 1);  // the copies share one state

        callback.clear();
        // Clearing the first callback must not release the message, since the second one still
        // refers to it.
        EXPECT_EQ(CountedMessage::sLive, live + 1);

        // The last reference goes on another thread.
        std::thread worker([moved = std::move(copy)]() mutable { moved.clear(); });
        worker.join();
        EXPECT_EQ(CountedMessage::sLive, live);
    }
    // Delivers whatever might have been posted instead of sent at once, so that the empty log
    // below covers both ways.
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    EXPECT_TRUE(mLog.Deliveries().empty());
}

TEST_F(MessageCallbacks, CallbackRunOnAWorkerThreadDeliversNothing)
{
    const MixedMessage source = MakeMixedMessage();
    const boost::function<void()> callback = source.CreateBroadcastCallback(mStationID);

    // The thread owns its copy of the callback, so the original stays available for the run
    // further down.
    std::thread worker([copy = callback] { copy(); });
    worker.join();
    EXPECT_TRUE(mLog.Deliveries().empty());

    // The same callback still delivers on this thread, so the run on the worker neither used it up
    // nor damaged it.
    callback();
    EXPECT_EQ(mReceived.size(), 1u);
}

TEST_F(MessageCallbacks, CallbackLooksItsStationUpEachTimeItRuns)
{
    const ImmutableString laterID = ImmutableString::CreateStatic("test.copies.later");
    const boost::function<void()> callback = MakeMixedMessage().CreateBroadcastCallback(laterID);

    callback();  // no such station yet: nothing, and none is made
    // A run only looks the station up; it must not register one under the missing identifier.
    EXPECT_EQ(Vorn::StationRegistry::FindStation(laterID), nullptr);

    Vorn::StationRegistry::RegisterStation(laterID, nullptr);
    VornTest::RecordingListener lateListener("late", mLog);
    Vorn::StationUtils::AddListener(laterID, &lateListener);
    callback();
    EXPECT_EQ(mLog.CountFor("late"), 1u);

    // The callback still exists after its station has gone. Its third run has to find nothing, so
    // the count for the late listener stays at 1.
    Vorn::StationRegistry::DisposeStation(laterID);
    ASSERT_EQ(Vorn::StationRegistry::FindStation(laterID), nullptr);
    callback();
    EXPECT_EQ(mLog.CountFor("late"), 1u);
    // The fixture's listener sits on another station, so hearing nothing shows that no run fell
    // back to that one.
    EXPECT_EQ(mLog.CountFor("listener"), 0u);
}

TEST_F(MessageCallbacks, HeapCopyMakesCallbacksThatOutliveIt)
{
    const MixedMessage source = MakeMixedMessage();
    Vorn::Message* heapCopy = source.Clone();
    ASSERT_NE(heapCopy, nullptr);
    const boost::function<void()> callback = heapCopy->CreateBroadcastCallback(mStationID);
    // Deleted before the callback runs, so the callback must hold its own copy and not a pointer
    // to the heap copy it was created from.
    delete heapCopy;

    callback();
    ASSERT_EQ(mReceived.size(), 1u);
    ExpectSameMembers(source, mReceived[0]);
}

TEST_F(MessageCallbacks, CallbackCreationThrowsBadAllocAndCopiesNothingWithoutASmallBlock)
{
    const CountedMessage source;
    const int live = CountedMessage::sLive;
    const int copies = CountedMessage::sCopies;

    // Creating a callback needs a small block for its state. Its failure is thrown, unlike that of
    // Clone, which returns null.
    hesk::testing::FailNextSmallBlockAllocations(1);
    EXPECT_THROW(source.CreateBroadcastCallback(mStationID), std::bad_alloc);
    EXPECT_EQ(CountedMessage::sLive, live);
    // No copy was even begun, so the block has to be obtained before the message is copied into
    // it.
    EXPECT_EQ(CountedMessage::sCopies, copies);
}

}  // namespace MessageCopiesTest
