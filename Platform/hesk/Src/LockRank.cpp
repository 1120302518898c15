#include "hesk/threads/LockRank.h"

#include <cstdio>
#include <cstdlib>

#include "LockOrder.h"

namespace hesk {
namespace threads {
namespace detail {

namespace {

struct HeldLock {
    const void* mMutex;
    unsigned mRank;
    const char* mLabel;
};

// Deeper than any nesting of distinct locks in the library (the table has
// fewer ranks); relocks take no entry.
constexpr int kMaxHeld = 32;

// Plain data, so that it needs no destructor at thread or process exit.
struct HeldLocks {
    HeldLock mLocks[kMaxHeld];
    int mCount;
};
thread_local HeldLocks tHeld;

const char* LabelText(const char* inLabel)
{
    return inLabel != nullptr ? inLabel : "no label";
}

[[noreturn]] void ReportOutOfOrder(const HeldLock& inHeld, unsigned inRank, const char* inLabel)
{
    std::fprintf(stderr,
                 "hesk: lock order violated: taking the %s (rank %u, \"%s\") while holding the "
                 "%s (rank %u, \"%s\"); see LockOrder.h\n",
                 LockOrder::NameOf(inRank), inRank, LabelText(inLabel),
                 LockOrder::NameOf(inHeld.mRank), inHeld.mRank, LabelText(inHeld.mLabel));
    std::abort();
}

}  // namespace

void EnterRankedLock(const void* inMutex, unsigned inRank, const char* inLabel,
                     bool inCheck) noexcept
{
    HeldLocks& held = tHeld;
    if (inCheck) {
        for (int i = 0; i < held.mCount; ++i) {
            if (held.mLocks[i].mRank >= inRank) {
                ReportOutOfOrder(held.mLocks[i], inRank, inLabel);
            }
        }
    }
    if (held.mCount == kMaxHeld) {
        std::fprintf(stderr, "hesk: more than %d locks held by one thread\n", kMaxHeld);
        std::abort();
    }
    held.mLocks[held.mCount++] = HeldLock{inMutex, inRank, inLabel};
}

void LeaveRankedLock(const void* inMutex) noexcept
{
    // Usually the last one taken, but sections may end out of order.
    HeldLocks& held = tHeld;
    for (int i = held.mCount - 1; i >= 0; --i) {
        if (held.mLocks[i].mMutex == inMutex) {
            for (int j = i + 1; j < held.mCount; ++j) {
                held.mLocks[j - 1] = held.mLocks[j];
            }
            --held.mCount;
            return;
        }
    }
}

}  // namespace detail
}  // namespace threads
}  // namespace hesk
