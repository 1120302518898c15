// VornFoundation: the allocator and its hooks, time stamps, the exception base.
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VornFoundation/Allocator.h"
#include "VornFoundation/Exception.h"
#include "VornFoundation/TestHooks.h"
#include "VornFoundation/TimeStamp.h"

namespace {

// Tests that install a hook use this fixture because gtest runs TearDown even after a failed
// ASSERT. A leftover failure count, a set clock, or an observer that refers to a finished test's
// locals therefore cannot reach the next test.
class FoundationHooks : public ::testing::Test {
protected:
    void TearDown() override
    {
        Vorn::Testing::FailNextAllocations(0);
        Vorn::Testing::SetDisposeObserver(nullptr);
        Vorn::Testing::UseRealClock();
    }
};

struct Pooled : Vorn::Allocated<Pooled> {
    // The count lives outside the object, so a test can tell whether the constructor ran even when
    // new gave null.
    explicit Pooled(int& ioConstructed) { ++ioConstructed; }
    double mPayload[4] = {};
};

TEST_F(FoundationHooks, RequestedFailuresMakeExactlyThatManyAllocationsNull)
{
    Vorn::Testing::FailNextAllocations(2);
    EXPECT_EQ(Vorn::Allocator::Allocate(16), nullptr);
    int constructed = 0;
    // This uses up the second requested failure, so Pooled's operator new draws on the same count
    // as Allocate. A null from it skips the constructor.
    EXPECT_EQ(new Pooled(constructed), nullptr);  // constructs nothing
    EXPECT_EQ(constructed, 0);

    void* block = Vorn::Allocator::Allocate(16);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xAB, 16);
    Vorn::Allocator::Dispose(block, 16);

    Pooled* object = new Pooled(constructed);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(constructed, 1);
    delete object;

    // A later request replaces the earlier one instead of adding to it: 3 and then 0 leaves no
    // failure pending, so even a block of size 0 must come back non-null.
    Vorn::Testing::FailNextAllocations(3);
    Vorn::Testing::FailNextAllocations(0);
    block = Vorn::Allocator::Allocate(0);
    EXPECT_NE(block, nullptr);
    Vorn::Allocator::Dispose(block, 0);
}

TEST_F(FoundationHooks, DisposeObserverSeesEveryBlockAndItsSizeBeforeItIsFreed)
{
    std::vector<std::pair<void*, unsigned>> seen;
    std::vector<unsigned char> firstBytes;
    // The size is checked before the read because a block of size 0 has no byte to look at.
    Vorn::Testing::SetDisposeObserver([&](void* inBlock, unsigned inSize) {
        seen.emplace_back(inBlock, inSize);
        // Still readable: the free comes after.
        firstBytes.push_back(inSize != 0 ? *static_cast<unsigned char*>(inBlock) : 0);
    });

    void* block = Vorn::Allocator::Allocate(24);
    std::memset(block, 0x5A, 24);
    Vorn::Allocator::Dispose(block, 24);
    int constructed = 0;
    Pooled* object = new Pooled(constructed);
    delete object;  // Allocated<T> tells the allocator the class's size

    const std::vector<std::pair<void*, unsigned>> expected = {
        {block, 24u}, {object, static_cast<unsigned>(sizeof(Pooled))}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(firstBytes.front(), 0x5A);

    // With the observer gone, a third disposal must leave the two recorded entries as they are.
    Vorn::Testing::SetDisposeObserver(nullptr);
    Vorn::Allocator::Dispose(Vorn::Allocator::Allocate(8), 8);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(FoundationHooks, TimeStampReadsTheSetClockUntilTheRealClockIsBack)
{
    Vorn::Testing::SetClock(1234.5);
    EXPECT_EQ(Vorn::TimeStamp().GetMilliSeconds(), 1234.5);
    Vorn::Testing::SetClock(-2.0);
    EXPECT_EQ(Vorn::TimeStamp().GetMilliSeconds(), -2.0);

    // A stepping clock moves on after each reading, and stays set.
    Vorn::Testing::SetClockStep(10.0);
    // A reading returns the current value and then adds the step: -2.0 first, then -2.0 + 10.0 =
    // 8.0.
    EXPECT_EQ(Vorn::TimeStamp().GetMilliSeconds(), -2.0);
    EXPECT_EQ(Vorn::TimeStamp().GetMilliSeconds(), 8.0);
    // Setting the clock moves its value but keeps the step, hence 100.0 and then 110.0.
    Vorn::Testing::SetClock(100.0);
    EXPECT_EQ(Vorn::TimeStamp().GetMilliSeconds(), 100.0);
    EXPECT_EQ(Vorn::TimeStamp().GetMilliSeconds(), 110.0);

    Vorn::Testing::UseRealClock();
    const double first = Vorn::TimeStamp().GetMilliSeconds();
    const double second = Vorn::TimeStamp().GetMilliSeconds();
    EXPECT_GE(second, first);  // monotonic
    EXPECT_NE(first, -2.0);
    // The real clock took the step away with it.
    Vorn::Testing::SetClock(5.0);
    EXPECT_EQ(Vorn::TimeStamp().GetMilliSeconds(), 5.0);
    EXPECT_EQ(Vorn::TimeStamp().GetMilliSeconds(), 5.0);
}

TEST(FoundationException, IsAStandardExceptionWithItsOwnText)
{
    try {
        // Catching by reference to std::exception calls what() through the base, so the text must
        // come from an override.
        throw Vorn::Exception();
    } catch (const std::exception& inError) {
        EXPECT_STREQ(inError.what(), "Vorn::Exception");
    }
    const Vorn::Exception original;
    const Vorn::Exception copy(original);
    EXPECT_STREQ(copy.what(), "Vorn::Exception");
}

}  // namespace
