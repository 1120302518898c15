// Futex.h: the two futex operations that hesk's locks sleep and wake with.
#pragma once

#include <atomic>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hesk {
namespace internal {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex is the word itself");

// Sleeps while inWord holds inExpected; returns at once when it does not, and
// may return early (a signal, a spurious wake-up), so callers test again.
inline void FutexWait(std::atomic<int>& inWord, int inExpected) noexcept
{
    ::syscall(SYS_futex, reinterpret_cast<int*>(&inWord), FUTEX_WAIT_PRIVATE, inExpected, nullptr,
              nullptr, 0);
}

// Wakes one thread sleeping on inWord, if any.
inline void FutexWakeOne(std::atomic<int>& inWord) noexcept
{
    ::syscall(SYS_futex, reinterpret_cast<int*>(&inWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
              0);
}

}  // namespace internal
}  // namespace hesk
