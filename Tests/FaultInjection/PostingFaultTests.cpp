// Failures on the posting paths: the callback's allocation and the message's
// copies when a message is posted or cloned, the deliveries of a flush, the
// copies of a function handed to the main thread, and a queued call that
// throws while the library stops.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationFaults.h"
#include "FaultWorld.h"
#include "VornFoundation/TestHooks.h"

namespace FaultTest {
namespace {

namespace Registry = Vorn::StationRegistry;
namespace Utils = Vorn::StationUtils;
using VornTest::RecordingListener;

// Makes one chosen allocation, copy or delivery fail while messages and calls are posted, cloned,
// flushed or run at shutdown, then checks that what was queued arrives once and that the library
// still works. A walk runs its body with one index after another; the body builds a new
// FaultWorld, arms the failure around a single call and reports whether it was reached.
// FragileMessage and FragileCall share these two counters, which CopyFault resets and arms, so one
// CopyFault may live at a time. They are atomic because copies are made on worker threads too.
std::atomic<unsigned> sCopies{0};
std::atomic<unsigned> sFailingCopy{0};

// Throws from its copy constructor at the armed copy; it also holds a member
// whose copy allocates small blocks, as posted copies of real messages do.
class FragileMessage : public Vorn::MessageImpl<FragileMessage> {
public:
    explicit FragileMessage(int inValue) : mValues(3, inValue) {}
    // The base and mValues are copied before the body runs, so the member's allocation can fail
    // before the copy is counted. A throw from the body destroys the members already copied.
    FragileMessage(const FragileMessage& inOther) : MessageImpl(inOther), mValues(inOther.mValues)
    {
        // Equality makes a single copy fail: armed with 2, copy 1 passes, copy 2 throws and copy 3
        // passes again. An index of 0 is disarmed, since the first copy already counts as 1.
        if (++sCopies == sFailingCopy) {
            throw ListenerFailure();
        }
    }
    std::vector<int, hesk::utility::SmallBlockAllocator::STLAllocator<int>> mValues;
};

// Arms the inIndex-th copy of FragileMessage to throw while it lives.
class CopyFault {
public:
    explicit CopyFault(unsigned inIndex)
    {
        sCopies.store(0);
        sFailingCopy.store(inIndex);
    }
    ~CopyFault() { sFailingCopy.store(0); }
    // Ask while the object lives: its destructor sets sFailingCopy to 0, and the comparison would
    // then hold for any count. Armed at 2 with one copy made, 1 >= 2 is false, which tells a walk
    // that it has passed the last copy.
    bool Reached() const { return sCopies.load() >= sFailingCopy.load(); }
};

// Records the values of the FragileMessages it hears.
struct ValueRecorder {
    explicit ValueRecorder(VornTest::DeliveryLog& inLog) : mListener("values", inLog)
    {
        // The reaction keeps the address of this recorder, so a recorder has to stay where it was
        // built and must not be copied.
        mListener.SetReaction([this](RecordingListener&, const Vorn::Message& inMessage) {
            if (inMessage.GetMessageID() == FragileMessage::GetClassMessageID()) {
                mValues.push_back(static_cast<const FragileMessage&>(inMessage).mValues.at(0));
            }
        });
    }
    RecordingListener mListener;
    std::vector<int> mValues;
};

// A post from a worker is queued even with false as its last argument. On the main thread false
// would deliver at once, so kMainAlwaysPosting passes true.
enum class PostFrom { kWorker, kMainAlwaysPosting };

void Post(PostFrom inFrom, const FragileMessage& inMessage)
{
    if (inFrom == PostFrom::kWorker) {
        Outcome outcome;
        // An exception that left the thread's function would end the process through
        // std::terminate, so RunCaught turns it into flags. They are read after the join, which
        // makes the worker's writes visible.
        std::thread worker([&] {
            // Rethrown on the main thread below, so the walk sees it.
            outcome = RunCaught(
                [&] { Utils::PostMessageToUIThread(FaultWorld::StationA(), inMessage, false); });
        });
        worker.join();
        if (outcome.mThrewBadAlloc) {
            throw std::bad_alloc();
        }
        if (outcome.mThrewOther) {
            throw ListenerFailure();
        }
    } else {
        Utils::PostMessageToUIThread(FaultWorld::StationA(), inMessage, true);
    }
}

class PostUnderFailure : public ::testing::TestWithParam<PostFrom> {};

TEST_P(PostUnderFailure, AFailedPostQueuesNothingAndASuccessfulOneDeliversOnceAtTheFlush)
{
    const PostFrom from = GetParam();
    const auto check = [from](FaultWorld& ioWorld, ValueRecorder& ioRecorder,
                              const Outcome& inOutcome) {
        EXPECT_TRUE(ioRecorder.mValues.empty()) << "delivered before the flush";
        Utils::FlushPostedMessagesOnUIThread();
        EXPECT_EQ(ioRecorder.mValues, inOutcome.Threw() ? std::vector<int>{} : std::vector<int>{7});
        ioRecorder.mListener.SetReaction(nullptr);
        ExpectHealthy(FaultWorld::StationA(), {&ioRecorder.mListener}, ioWorld.mLog);
        static_cast<void>(from);
    };
    const unsigned allocationPoints = ForEachAllocationFailure([&](unsigned inIndex) {
        FaultWorld world;
        ValueRecorder recorder(world.mLog);
        Utils::AddListener(FaultWorld::StationA(), &recorder.mListener);
        // Built outside the counted call, so the allocation for its own mValues is not one of the
        // walk's points.
        const FragileMessage message(7);
        const Outcome outcome =
            RunWithAllocationFailure(Allocator::kSmallBlock, inIndex, [&] { Post(from, message); });
        EXPECT_EQ(outcome.mThrewBadAlloc, outcome.mInjected);
        check(world, recorder, outcome);
        return outcome;
    });
    const unsigned copyPoints = ForEachFailingCall([&](unsigned inIndex) {
        FaultWorld world;
        ValueRecorder recorder(world.mLog);
        Utils::AddListener(FaultWorld::StationA(), &recorder.mListener);
        const FragileMessage message(7);
        Outcome outcome;
        bool reached = false;
        {
            CopyFault fault(inIndex);
            outcome = RunCaught([&] { Post(from, message); });
            reached = fault.Reached();
        }
        EXPECT_EQ(outcome.mThrewOther, reached);
        check(world, recorder, outcome);
        return reached;
    });
    // The state block and the member's copy; one copy of the message.
    EXPECT_GE(allocationPoints, 2u);
    // Index 1 throws at the one copy; index 2 ends its run with sCopies at 1 and is not reached. A
    // second copy on the posting path would raise the count to 2 and fail here.
    EXPECT_EQ(copyPoints, 1u);
    RecordProperty("fault_points", static_cast<int>(allocationPoints + copyPoints));
}

INSTANTIATE_TEST_SUITE_P(EachWay, PostUnderFailure,
                         ::testing::Values(PostFrom::kWorker, PostFrom::kMainAlwaysPosting),
                         [](const ::testing::TestParamInfo<PostFrom>& inInfo) {
                             return std::string(inInfo.param == PostFrom::kWorker
                                                    ? "FromWorker"
                                                    : "AlwaysPostingOnMain");
                         });

TEST(PostUnderFailure, TheImmediatePathOnTheMainThreadMakesNoCopy)
{
    FaultWorld world;
    ValueRecorder recorder(world.mLog);
    Utils::AddListener(FaultWorld::StationA(), &recorder.mListener);
    const FragileMessage message(5);
    {
        CopyFault fault(1);
        Utils::PostMessageToUIThread(FaultWorld::StationA(), message, false);
        EXPECT_FALSE(fault.Reached());
    }
    EXPECT_EQ(recorder.mValues, std::vector<int>{5});
    recorder.mListener.SetReaction(nullptr);
}

// Clone answers a lack of memory with null, unlike a post, which lets std::bad_alloc out. An
// exception from the copy constructor does leave Clone, and the block taken for the clone then has
// to go back to the allocator.
TEST(CloneUnderFailure, ReturnsNullWithoutMemoryAndReturnsTheBlockWhenTheCopyThrows)
{
    const FragileMessage message(3);
    {
        const Outcome outcome = RunWithAllocationFailure(
            Allocator::kFoundation, 1, [&] { EXPECT_EQ(message.Clone(), nullptr); });
        EXPECT_TRUE(outcome.mInjected);
        EXPECT_FALSE(outcome.Threw());
    }
    std::vector<unsigned> disposed;
    // Set after the first case, so the list holds what the throwing clone disposes of. The
    // observer refers to disposed and is cleared before the last clone is made and deleted.
    Vorn::Testing::SetDisposeObserver(
        [&disposed](void*, unsigned inSize) { disposed.push_back(inSize); });
    {
        CopyFault fault(1);
        EXPECT_THROW(message.Clone(), ListenerFailure);
    }
    Vorn::Testing::SetDisposeObserver(nullptr);
    // The braces build a vector of one element, so this asks for exactly one disposal, with the
    // size of the cloned type and not of FragileMessage.
    EXPECT_EQ(disposed,
              std::vector<unsigned>{sizeof(Vorn::DynamicallyAllocatedMessage<FragileMessage>)});
    std::unique_ptr<Vorn::Message> copy(message.Clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(static_cast<const FragileMessage&>(*copy).mValues.at(0), 3);
    RecordProperty("fault_points", 2);
}

TEST(FlushUnderFailure, AFailedDeliveryLeavesTheMessagesQueuedAfterItForTheNextFlush)
{
    // Allocation failures while the queued callbacks run, and a listener that
    // throws at each delivery in turn.
    const auto postThree = [] {
        std::thread worker([] {
            for (int value : {1, 2, 3}) {
                Utils::PostMessageToUIThread(FaultWorld::StationA(), FragileMessage(value), false);
            }
        });
        worker.join();
    };
    const auto check = [](ValueRecorder& ioRecorder, const Outcome& inOutcome,
                          FaultWorld& ioWorld) {
        // Delivers what a failed flush left behind. If the listener threw at 2, the first flush
        // recorded 1 and this one records 3, which gives {1, 3}: two values, none twice. After a
        // flush without failure nothing is left to add to {1, 2, 3}.
        Utils::FlushPostedMessagesOnUIThread();
        // The failed call is the adaptor's to drop; each other message arrives
        // once, in order.
        std::vector<int> expected{1, 2, 3};
        if (inOutcome.Threw()) {
            EXPECT_EQ(ioRecorder.mValues.size(), 2u);
        } else {
            EXPECT_EQ(ioRecorder.mValues, expected);
        }
        for (int value : ioRecorder.mValues) {
            EXPECT_EQ(std::count(ioRecorder.mValues.begin(), ioRecorder.mValues.end(), value), 1);
        }
        // Has to come before ExpectHealthy, whose probes are not FragileMessages: the reaction set
        // by the listener walk casts without asking for the message ID.
        ioRecorder.mListener.SetReaction(nullptr);
        ExpectHealthy(FaultWorld::StationA(), {&ioRecorder.mListener}, ioWorld.mLog);
    };
    const unsigned allocationPoints = ForEachAllocationFailure([&](unsigned inIndex) {
        FaultWorld world;
        ValueRecorder recorder(world.mLog);
        Utils::AddListener(FaultWorld::StationA(), &recorder.mListener);
        postThree();
        const Outcome outcome = RunWithAllocationFailure(
            Allocator::kSmallBlock, inIndex, [] { Utils::FlushPostedMessagesOnUIThread(); });
        EXPECT_EQ(outcome.mThrewBadAlloc, outcome.mInjected);
        check(recorder, outcome, world);
        return outcome;
    });
    const unsigned listenerPoints = ForEachFailingCall([&](unsigned inIndex) {
        FaultWorld world;
        ValueRecorder recorder(world.mLog);
        Utils::AddListener(FaultWorld::StationA(), &recorder.mListener);
        postThree();
        unsigned calls = 0;
        recorder.mListener.SetReaction([&](RecordingListener&, const Vorn::Message& inMessage) {
            // The call is counted before it throws and its value is not recorded, so calls equals
            // inIndex after a failure. With three messages index 4 is not reached, which ends the
            // walk at three points.
            if (++calls == inIndex) {
                throw ListenerFailure();
            }
            recorder.mValues.push_back(static_cast<const FragileMessage&>(inMessage).mValues.at(0));
        });
        Outcome outcome;
        {
            // kPass lets the listener's exception leave the guarded call and reach the flush. The
            // default policy would contain it, and outcome would show no failure.
            GuardedFailureCount guarded(hesk::testing::GuardedFailurePolicy::kPass);
            outcome = RunCaught([] { Utils::FlushPostedMessagesOnUIThread(); });
        }
        const bool reached = calls >= inIndex;
        EXPECT_EQ(outcome.mThrewOther, reached);
        recorder.mListener.SetReaction([&](RecordingListener&, const Vorn::Message& inMessage) {
            recorder.mValues.push_back(static_cast<const FragileMessage&>(inMessage).mValues.at(0));
        });
        check(recorder, outcome, world);
        return reached;
    });
    EXPECT_GT(allocationPoints, 0u);
    EXPECT_EQ(listenerPoints, 3u);
    RecordProperty("fault_points", static_cast<int>(allocationPoints + listenerPoints));
}

// A function object whose copy constructor throws at the armed copy.
struct FragileCall {
    // Keeps the address of the caller's counter, so the copies made on the way to the queue add to
    // the same int, which has to outlive them.
    explicit FragileCall(int& ioRuns) : mRuns(&ioRuns) {}
    FragileCall(const FragileCall& inOther) : mRuns(inOther.mRuns)
    {
        if (++sCopies == sFailingCopy) {
            throw ListenerFailure();
        }
    }
    void operator()() const { ++*mRuns; }
    int* mRuns;
};

TEST(MainThreadCallUnderFailure, AFailedCopyQueuesNothingAndASuccessfulCallRunsOnce)
{
    const unsigned points = ForEachFailingCall([](unsigned inIndex) {
        FaultWorld world;
        int runs = 0;
        const boost::function<void()> call = FragileCall(runs);
        Outcome onWorker;
        Outcome onMain;
        bool reached = false;
        {
            CopyFault fault(inIndex);
            // One count runs through both calls. If a call made two copies, indexes 1 and 2 would
            // fail the worker's call, 3 and 4 the one on the main thread, and 5 neither. The join
            // keeps the calls in this order.
            std::thread worker(
                [&] { onWorker = RunCaught([&] { Vorn::AsyncCallFromMainThread(call); }); });
            worker.join();
            onMain = RunCaught([&] { Vorn::AsyncCallFromMainThread(call); });
            reached = fault.Reached();
        }
        EXPECT_EQ(onWorker.mThrewOther || onMain.mThrewOther, reached);
        EXPECT_FALSE(onWorker.mThrewOther && onMain.mThrewOther);
        // The fault is disarmed by now, so copies made while the queue runs cannot throw. A failed
        // call adds nothing to runs and the other adds 1.
        Utils::FlushPostedMessagesOnUIThread();
        EXPECT_EQ(runs, reached ? 1 : 2);
        ExpectKeepsWorking(FaultWorld::StationA());
        return reached;
    });
    EXPECT_GT(points, 0u);
    RecordProperty("fault_points", static_cast<int>(points));
}

TEST(TerminateUnderFailure, AQueuedCallThatThrowsLeavesALibraryThatStartsAgain)
{
    int runs = 0;
    // A FaultWorld would terminate the library in its destructor; here the test itself has to
    // catch what Terminate throws.
    Vorn::Messaging::Initialize();
    Utils::PostMessageToUIThread(Vorn::kStation_AppSuspend, FragileMessage(1), true);
    // Terminate runs what is queued. The throwing call stands before the counting one, so the
    // counting one is still waiting when the exception leaves.
    Vorn::AsyncCallFromMainThread([] { throw ListenerFailure(); });
    Vorn::AsyncCallFromMainThread([&runs] { ++runs; });
    EXPECT_THROW(Vorn::Messaging::Terminate(), ListenerFailure);
    EXPECT_EQ(Registry::FindStation(Vorn::kStation_AppSuspend), nullptr);

    Vorn::Messaging::Initialize();
    ExpectKeepsWorking(Vorn::kStation_AppSuspend);
    Vorn::Messaging::Terminate();
    // Read after the second Terminate, so a call carried over into the new run would have been
    // counted by now.
    EXPECT_EQ(runs, 0) << "what the failed stop left queued belongs to the old adaptor";
    RecordProperty("fault_points", 1);
}

}  // namespace
}  // namespace FaultTest
