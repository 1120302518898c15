// GUIDs and the small-block allocator.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "hesk/TestHooks.h"
#include "hesk/utility/Guid.h"
#include "hesk/utility/SmallBlockAllocator.h"

namespace {

using hesk::utility::Guid;
using hesk::utility::SmallBlockAllocator;

std::string Text(const Guid& inGuid)
{
    const hesk::utility::UTF8String text = inGuid.AsUTF8String();
    return std::string(text.begin(), text.end());
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hexadecimal digits.
bool HasGuidForm(const std::string& inText)
{
    static const char kPattern[] = "{########-####-####-####-############}";
    if (inText.size() != sizeof kPattern - 1) {
        return false;
    }
    for (std::size_t i = 0; i < inText.size(); ++i) {
        const char c = inText[i];
        const bool hexDigit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (kPattern[i] == '#' ? !hexDigit : c != kPattern[i]) {
            return false;
        }
    }
    return true;
}

TEST(Guid, TextIsTheBracedUpperCaseFormOfARandomVersion4Guid)
{
    const Guid guid = Guid::CreateUnique();
    const std::string text = Text(guid);
    EXPECT_TRUE(HasGuidForm(text)) << text;
    EXPECT_EQ(text[15], '4') << text;                                          // version 4
    EXPECT_NE(std::string("89AB").find(text[20]), std::string::npos) << text;  // variant

    // The text spells the fields in order.
    char expected[16];
    std::snprintf(expected, sizeof expected, "{%08X-", static_cast<unsigned>(guid.mData1));
    EXPECT_EQ(text.substr(0, 10), expected);
    std::snprintf(expected, sizeof expected, "%02X%02X}", guid.mData4[6], guid.mData4[7]);
    EXPECT_EQ(text.substr(text.size() - 5), expected);
}

TEST(Guid, KnownValueHasTheUsualText)
{
    const Guid guid{0xC51D0DEC, 0xEFE2, 0x48EE, {0x85, 0x14, 0xFA, 0xEB, 0x6D, 0x01, 0xC8, 0xF8}};
    EXPECT_EQ(Text(guid), "{C51D0DEC-EFE2-48EE-8514-FAEB6D01C8F8}");
    Guid other = guid;
    EXPECT_EQ(other, guid);
    other.mData4[7] ^= 1;
    EXPECT_NE(other, guid);
}

TEST(Guid, ManyCallsOnSeveralThreadsNeverRepeatAValue)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kPerThread; ++i) {
                made[t].push_back(Text(Guid::CreateUnique()));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::string> distinct;
    for (const auto& texts : made) {
        distinct.insert(texts.begin(), texts.end());
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// Fills a block with a pattern of its own and checks it later, so blocks that
// overlap, or that the allocator scribbles on, show up.
struct Block {
    unsigned char* mMemory;
    unsigned mSize;
    unsigned char mPattern;

    void Fill() const { std::memset(mMemory, mPattern, mSize); }
    bool Intact() const
    {
        for (unsigned i = 0; i < mSize; ++i) {
            if (mMemory[i] != mPattern) {
                return false;
            }
        }
        return true;
    }
};

std::vector<Block> AllocateBlocks(const std::vector<unsigned>& inSizes, unsigned char inSeed)
{
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < inSizes.size(); ++i) {
        auto* memory = static_cast<unsigned char*>(SmallBlockAllocator::Allocate(inSizes[i]));
        blocks.push_back(Block{memory, inSizes[i], static_cast<unsigned char>(inSeed + i)});
        blocks.back().Fill();
    }
    return blocks;
}

void DisposeBlocks(const std::vector<Block>& inBlocks)
{
    for (const Block& block : inBlocks) {
        SmallBlockAllocator::Dispose(block.mMemory, block.mSize);
    }
}

class SmallBlocks : public ::testing::Test {
protected:
    void TearDown() override { hesk::testing::FailNextSmallBlockAllocations(0); }
};

TEST_F(SmallBlocks, BlocksOfEverySizeAreAlignedDistinctAndUsable)
{
    // Both sides of every class boundary, the largest small sizes and blocks
    // that are too large for the classes.
    std::vector<unsigned> sizes;
    for (unsigned size : {0u, 1u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 255u, 256u, 257u, 511u,
                          512u, 513u, 4096u, 100000u}) {
        for (int copies = 0; copies < 40; ++copies) {
            sizes.push_back(size);
        }
    }
    const std::vector<Block> blocks = AllocateBlocks(sizes, 1);

    std::set<const unsigned char*> addresses;
    for (const Block& block : blocks) {
        ASSERT_NE(block.mMemory, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.mMemory) % alignof(std::max_align_t), 0u)
            << "size " << block.mSize;
        addresses.insert(block.mMemory);
    }
    EXPECT_EQ(addresses.size(), blocks.size());
    for (const Block& block : blocks) {
        EXPECT_TRUE(block.Intact()) << "size " << block.mSize;
    }
    DisposeBlocks(blocks);

    // Disposed blocks are reused without disturbing the blocks still held.
    const std::vector<Block> held = AllocateBlocks(std::vector<unsigned>(200, 48), 7);
    DisposeBlocks(std::vector<Block>(held.begin(), held.begin() + 100));
    const std::vector<Block> reused = AllocateBlocks(std::vector<unsigned>(200, 40), 90);
    for (std::size_t i = 100; i < held.size(); ++i) {
        EXPECT_TRUE(held[i].Intact());
    }
    DisposeBlocks(std::vector<Block>(held.begin() + 100, held.end()));
    DisposeBlocks(reused);
    SmallBlockAllocator::Dispose(nullptr, 16);  // ignored
}

TEST_F(SmallBlocks, BlocksFreedOnAnotherThreadAreReusedThereWithoutOverlap)
{
    const std::vector<unsigned> sizes(3000, 24);
    const std::vector<Block> mine = AllocateBlocks(sizes, 3);
    std::vector<Block> kept;
    std::vector<Block> handedOver;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        (i % 2 == 0 ? kept : handedOver).push_back(mine[i]);
    }

    // The worker frees half of this thread's blocks, allocates from what it
    // freed and ends, handing its cache back.
    bool workerBlocksIntact = false;
    std::thread worker([&] {
        DisposeBlocks(handedOver);
        const std::vector<Block> theirs = AllocateBlocks(std::vector<unsigned>(2000, 20), 11);
        workerBlocksIntact = true;
        for (const Block& block : theirs) {
            workerBlocksIntact = workerBlocksIntact && block.Intact();
        }
        DisposeBlocks(std::vector<Block>(theirs.begin(), theirs.begin() + 1000));
        // The other half outlives the thread and is freed by the test's thread.
        handedOver.assign(theirs.begin() + 1000, theirs.end());
    });
    worker.join();
    EXPECT_TRUE(workerBlocksIntact);

    // What the worker's cache held is usable here, beside the blocks kept.
    const std::vector<Block> after = AllocateBlocks(std::vector<unsigned>(3000, 32), 200);
    for (const Block& block : kept) {
        EXPECT_TRUE(block.Intact());
    }
    for (const Block& block : handedOver) {
        EXPECT_TRUE(block.Intact());
    }
    DisposeBlocks(kept);
    DisposeBlocks(handedOver);
    DisposeBlocks(after);
}

// Chunks the allocator may keep once every block of a burst is free again:
// the freeing thread's list (at most one list's worth of blocks, which came
// from few chunks since they were carved in order) and four spare chunks per
// class; far below what the bursts below take (3 to 51 MB).
constexpr std::size_t kChunkBytesKeptAfterABurst = 8 * 64 * 1024;

struct BurstCase {
    const char* mName;
    unsigned mSize;
    bool mFreedOnAnotherThread;
};

void PrintTo(const BurstCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

class SmallBlockBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(SmallBlockBurst, ChunksGoBackToTheSystemOnceTheBurstIsFreed)
{
    const unsigned size = GetParam().mSize;
    void* first = SmallBlockAllocator::Allocate(size);
    const std::size_t before = hesk::testing::SmallBlockChunkBytes();
    SmallBlockAllocator::Dispose(first, size);
    if (before == 0) {
        GTEST_SKIP() << "this build hands small blocks to malloc";
    }
    std::vector<void*> blocks(200000);
    std::thread allocating([&] {
        for (void*& block : blocks) {
            block = SmallBlockAllocator::Allocate(size);
        }
    });
    allocating.join();
    const std::size_t during = hesk::testing::SmallBlockChunkBytes();
    EXPECT_GE(during, blocks.size() * size);  // the burst alone needs that much

    auto freeAll = [&] {
        for (void* block : blocks) {
            SmallBlockAllocator::Dispose(block, size);
        }
    };
    if (GetParam().mFreedOnAnotherThread) {
        std::thread(freeAll).join();  // the freeing thread ends, handing its list back
    } else {
        freeAll();
    }
    EXPECT_LE(hesk::testing::SmallBlockChunkBytes(), before + kChunkBytesKeptAfterABurst);

    // The allocator still serves blocks of the size afterwards.
    void* again = SmallBlockAllocator::Allocate(size);
    std::memset(again, 0x5A, size);
    SmallBlockAllocator::Dispose(again, size);
}

INSTANTIATE_TEST_SUITE_P(
    FreedHereOrThere, SmallBlockBurst,
    ::testing::Values(BurstCase{"SmallBlocksFreedOnTheTestsThread", 48, false},
                      BurstCase{"LargestBlocksFreedOnTheTestsThread", 256, false},
                      BurstCase{"SmallBlocksFreedOnAThreadThatEnds", 16, true}),
    [](const ::testing::TestParamInfo<BurstCase>& inInfo) {
        return std::string(inInfo.param.mName);
    });

// A chunk whose every block is out leaves the list of chunks that have blocks
// to give; the first block given back must put it on that list again, or the
// block is never handed out again.
TEST_F(SmallBlocks, BlockGivenBackToAFullChunkIsTheNextOneHandedOut)
{
    constexpr unsigned kSize = 240;  // a class that nothing else of this program uses
    void* probe = SmallBlockAllocator::Allocate(kSize);
    const bool chunked = hesk::testing::SmallBlockChunkBytes() != 0;
    SmallBlockAllocator::Dispose(probe, kSize);
    if (!chunked) {
        GTEST_SKIP() << "this build hands small blocks to malloc";
    }
    // Each step runs on a thread of its own, which hands its list of free
    // blocks back to their chunks as it ends, so no thread's list stands in
    // for a chunk. The first thread takes blocks until a second chunk has to
    // be made: then the first one, whose first block is noted, is all out.
    std::vector<void*> held;
    void* firstOfAChunk = nullptr;
    std::thread([&] {
        std::size_t chunkBytes = hesk::testing::SmallBlockChunkBytes();
        for (int chunksMade = 0; chunksMade < 2;) {
            held.push_back(SmallBlockAllocator::Allocate(kSize));
            const std::size_t now = hesk::testing::SmallBlockChunkBytes();
            if (now > chunkBytes && ++chunksMade == 1) {
                firstOfAChunk = held.back();
            }
            chunkBytes = now;
        }
    }).join();
    ASSERT_NE(firstOfAChunk, nullptr);
    const std::size_t chunkBytes = hesk::testing::SmallBlockChunkBytes();

    std::thread([&] { SmallBlockAllocator::Dispose(firstOfAChunk, kSize); }).join();
    void* again = nullptr;
    std::thread([&] { again = SmallBlockAllocator::Allocate(kSize); }).join();

    EXPECT_EQ(again, firstOfAChunk);
    EXPECT_EQ(hesk::testing::SmallBlockChunkBytes(), chunkBytes);
    for (void* block : held) {
        if (block != firstOfAChunk) {
            SmallBlockAllocator::Dispose(block, kSize);
        }
    }
    SmallBlockAllocator::Dispose(again, kSize);
}

TEST_F(SmallBlocks, RequestedFailuresThrowBadAllocForExactlyThatManyAllocations)
{
    hesk::testing::FailNextSmallBlockAllocations(2);
    EXPECT_THROW(SmallBlockAllocator::Allocate(16), std::bad_alloc);
    EXPECT_THROW(SmallBlockAllocator::Allocate(100000), std::bad_alloc);
    void* block = nullptr;
    EXPECT_NO_THROW(block = SmallBlockAllocator::Allocate(16));
    EXPECT_NE(block, nullptr);
    SmallBlockAllocator::Dispose(block, 16);

    // 0 cancels what is left.
    hesk::testing::FailNextSmallBlockAllocations(5);
    hesk::testing::FailNextSmallBlockAllocations(0);
    block = SmallBlockAllocator::Allocate(64);
    SmallBlockAllocator::Dispose(block, 64);

    // Containers on the allocator see the failure as std::bad_alloc.
    std::vector<int, SmallBlockAllocator::STLAllocator<int>> numbers;
    hesk::testing::FailNextSmallBlockAllocations(1);
    EXPECT_THROW(numbers.push_back(1), std::bad_alloc);
    EXPECT_TRUE(numbers.empty());
}

TEST_F(SmallBlocks, StlAllocatorServesContainers)
{
    std::vector<int, SmallBlockAllocator::STLAllocator<int>> numbers;
    std::map<int, std::string, std::less<int>,
             SmallBlockAllocator::STLAllocator<std::pair<const int, std::string>>>
        names;
    for (int i = 0; i < 5000; ++i) {
        numbers.push_back(i);
        names.emplace(i, std::to_string(i));
    }
    long long sum = 0;
    for (int number : numbers) {
        sum += number;
    }
    EXPECT_EQ(sum, 5000LL * 4999 / 2);
    EXPECT_EQ(names.size(), 5000u);
    EXPECT_EQ(names.at(4321), "4321");
    for (int i = 0; i < 5000; i += 2) {
        names.erase(i);
    }
    EXPECT_EQ(names.size(), 2500u);

    SmallBlockAllocator::STLAllocator<int> ints;
    SmallBlockAllocator::STLAllocator<double> doubles(ints);
    EXPECT_TRUE(ints == doubles);
    EXPECT_FALSE(ints != doubles);
    EXPECT_THROW(ints.allocate(std::size_t(1) << 40), std::bad_alloc);
}

TEST_F(SmallBlocks, AllocateSharedObjectLivesUntilItsLastOwnerGoesAndFailureConstructsNothing)
{
    struct Tracked {
        Tracked(int inValue, int& ioDestroyed) : mValue(inValue), mDestroyed(ioDestroyed) {}
        ~Tracked() { ++mDestroyed; }
        int mValue;
        int& mDestroyed;
    };
    int destroyed = 0;
    boost::weak_ptr<Tracked> weak;
    {
        boost::shared_ptr<Tracked> shared = boost::allocate_shared<Tracked>(
            SmallBlockAllocator::STLAllocator<Tracked>(), 42, destroyed);
        weak = shared;
        const boost::shared_ptr<Tracked> other = shared;
        EXPECT_EQ(other->mValue, 42);
        EXPECT_EQ(shared.use_count(), 2);
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(weak.expired());
    weak.reset();

    hesk::testing::FailNextSmallBlockAllocations(1);
    EXPECT_THROW(
        boost::allocate_shared<Tracked>(SmallBlockAllocator::STLAllocator<Tracked>(), 1, destroyed),
        std::bad_alloc);
    EXPECT_EQ(destroyed, 1);  // nothing was constructed
}

}  // namespace
