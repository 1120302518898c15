// hesk/threads/Gate.h: a gate that threads wait at until it is opened.
//
// Threads: every operation may be called on any thread. Open releases every
// thread waiting in PassThrough and lets later callers through at once, until
// Close.
//
// Gates are allocated from the small-block allocator (operator new throws
// std::bad_alloc when it is exhausted).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "hesk/Export.h"

namespace hesk {
namespace threads {

class HESK_API Gate {
public:
    explicit Gate(bool inOpen);
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void Open();
    void Close();

    // Waits while the gate is closed: at most inTimeoutMilliseconds, or without
    // limit for -1. True if the gate was open when the call returned.
    bool PassThrough(int inTimeoutMilliseconds);

    static void* operator new(std::size_t inSize);
    static void operator delete(void* inBlock, std::size_t inSize) noexcept;

private:
    std::mutex mMutex;
    std::condition_variable mOpened;
    bool mOpen;
};

}  // namespace threads
}  // namespace hesk
