// VornMessaging/RingDeque.h: the double-ended queue that holds a broadcaster's
// listener records.
//
//   detail::RingDeque<T, A>   a ring buffer of power-of-two capacity: adding
//                             at the front is amortised constant time,
//                             removing at either end constant time, and
//                             indexing is one mask, which a broadcast does for
//                             every listener.
//
// An internal type of Broadcaster; not meant for other use. T's copy
// constructor, move assignment and destructor must not throw.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace Vorn {
namespace detail {

template <class T, class A>
class RingDeque {
public:
    RingDeque() noexcept = default;
    RingDeque(const RingDeque&) = delete;
    RingDeque& operator=(const RingDeque&) = delete;
    ~RingDeque()
    {
        for (std::size_t i = 0; i < mSize; ++i) {
            (*this)[i].~T();
        }
        if (mSlots != nullptr) {
            std::allocator_traits<A>::deallocate(mAllocator, mSlots, mMask + 1);
        }
    }

    std::size_t size() const noexcept { return mSize; }
    bool empty() const noexcept { return mSize == 0; }

    T& operator[](std::size_t inIndex) noexcept { return mSlots[(mHead + inIndex) & mMask]; }
    const T& operator[](std::size_t inIndex) const noexcept
    {
        return mSlots[(mHead + inIndex) & mMask];
    }

    // May throw (the allocation); then nothing has changed.
    void push_front(const T& inValue)
    {
        if (Full()) {
            Grow();
        }
        mHead = (mHead - 1) & mMask;
        new (&mSlots[mHead]) T(inValue);
        ++mSize;
    }

    void pop_front() noexcept
    {
        (*this)[0].~T();
        mHead = (mHead + 1) & mMask;
        --mSize;
    }
    void pop_back() noexcept
    {
        (*this)[mSize - 1].~T();
        --mSize;
    }

    // Removes every element for which inRemove is true, in one pass; the
    // others keep their order, and those in front of the first one removed
    // keep their slots.
    template <class Remove>
    void RemoveIf(const Remove& inRemove) noexcept
    {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < mSize; ++i) {
            if (inRemove((*this)[i])) {
                continue;
            }
            if (kept != i) {
                (*this)[kept] = std::move((*this)[i]);
            }
            ++kept;
        }
        for (std::size_t i = kept; i < mSize; ++i) {
            (*this)[i].~T();
        }
        mSize = kept;
    }

    // Slots: where an element lies in the buffer. A slot stays the same while
    // elements are added or removed at either end; growing the buffer (a
    // push_front while Full) and RemoveIf move elements to other slots.
    bool Full() const noexcept { return mSlots == nullptr || mSize == mMask + 1; }
    std::size_t capacity() const noexcept { return mSlots == nullptr ? 0 : mMask + 1; }
    std::size_t SlotOf(std::size_t inIndex) const noexcept { return (mHead + inIndex) & mMask; }
    std::size_t IndexOfSlot(std::size_t inSlot) const noexcept { return (inSlot - mHead) & mMask; }
    const T& AtSlot(std::size_t inSlot) const noexcept { return mSlots[inSlot]; }

    // The index of the first element, from the front, for which inMatch is
    // true; size() when there is none.
    template <class Match>
    std::size_t FindFirst(const Match& inMatch) const
    {
        // The elements lie in at most two runs of the buffer: from the head to
        // the end of the buffer, then from its start.
        const std::size_t firstRun = mSize < mMask + 1 - mHead ? mSize : mMask + 1 - mHead;
        const T* run = mSlots + mHead;
        for (std::size_t i = 0; i < firstRun; ++i) {
            if (inMatch(run[i])) {
                return i;
            }
        }
        for (std::size_t i = firstRun; i < mSize; ++i) {
            if (inMatch(mSlots[i - firstRun])) {
                return i;
            }
        }
        return mSize;
    }

private:
    void Grow()
    {
        const std::size_t capacity = mSlots == nullptr ? kFirstCapacity : 2 * (mMask + 1);
        T* storage = std::allocator_traits<A>::allocate(mAllocator, capacity);
        for (std::size_t i = 0; i < mSize; ++i) {
            new (&storage[i]) T((*this)[i]);
            (*this)[i].~T();
        }
        if (mSlots != nullptr) {
            std::allocator_traits<A>::deallocate(mAllocator, mSlots, mMask + 1);
        }
        mSlots = storage;
        mMask = capacity - 1;
        mHead = 0;
    }

    static constexpr std::size_t kFirstCapacity = 4;

    A mAllocator;
    T* mSlots = nullptr;
    std::size_t mMask = 0;
    std::size_t mHead = 0;
    std::size_t mSize = 0;
};

}  // namespace detail
}  // namespace Vorn
