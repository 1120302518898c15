// StressDriver: runs random sequences of operations against the library and
// checks every delivery against a reference model of the broadcasters' sets.
//
// The main thread adds, removes and destroys listeners of the three kinds,
// flips listen and broadcasting flags, chains stations, broadcasts (also from
// inside listeners, nested) and runs the posted queue. Worker threads add,
// remove and destroy listeners of their own, post messages and queue calls.
//
// Listeners that only the main thread touches are checked exactly: each
// broadcast must reach them newest first, each record at most once, never a
// record removed before the broadcast came to it, never one added during it.
// Listeners of worker threads cannot be predicted; they are checked for what
// still holds: at most once per message, nothing after their removal
// returned, nothing once dead, nothing off the main thread. Every posted
// message and queued call must run exactly once.
//
// The driver takes its decisions from a Choices source: a seeded generator for
// the stress tests, the input bytes for the fuzzer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

namespace VornStress {

class Choices {
public:
    virtual ~Choices() = default;
    // A number in [0, inBound); inBound is at least 1.
    virtual unsigned Below(unsigned inBound) = 0;
    // False once the source has nothing more to give.
    virtual bool More() const = 0;
};

class RandomChoices final : public Choices {
public:
    explicit RandomChoices(std::uint64_t inSeed) : mEngine(inSeed) {}
    unsigned Below(unsigned inBound) override { return static_cast<unsigned>(mEngine() % inBound); }
    bool More() const override { return true; }

private:
    std::mt19937_64 mEngine;
};

// Reads decisions from a byte string; ends when the bytes do.
class ByteChoices final : public Choices {
public:
    ByteChoices(const std::uint8_t* inData, std::size_t inSize) : mData(inData), mSize(inSize) {}
    unsigned Below(unsigned inBound) override
    {
        if (inBound <= 1 || mNext >= mSize) {
            ++mNext;
            return 0;
        }
        unsigned value = mData[mNext++];
        if (inBound > 256 && mNext < mSize) {
            value = (value << 8) | mData[mNext++];
        }
        return value % inBound;
    }
    bool More() const override { return mNext < mSize; }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mNext = 0;
};

struct DriverOptions {
    // Worker threads that add, remove and destroy listeners of their own.
    unsigned mListenerWorkers = 0;
    // Worker threads that post messages and queue calls for the main thread.
    unsigned mPostWorkers = 0;
    // Seed of the workers' own generators.
    std::uint64_t mWorkerSeed = 1;
    // Deepest nesting of broadcasts made from inside listeners.
    unsigned mMaxNesting = 3;
    // Lets the main thread run short jobs on a helper thread (posting, and
    // broadcasting there, which must deliver nothing) while it waits.
    bool mHelperThreadOperations = false;
};

struct DriverFigures {
    std::uint64_t mMainOperations = 0;
    std::uint64_t mWorkerOperations = 0;
    std::uint64_t mBroadcasts = 0;
    std::uint64_t mCheckedDeliveries = 0;
    std::uint64_t mPostedMessages = 0;
    std::uint64_t mQueuedCalls = 0;
};

class Driver {
public:
    // Starts the library (Vorn::Messaging::Initialize on the calling thread,
    // which becomes the main thread) and sets up stations and a broadcaster.
    Driver(Choices& inChoices, const DriverOptions& inOptions);
    // Stops the workers, destroys every listener and terminates the library.
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Runs main-thread steps while inKeepGoing answers true, the choices last
    // and no fault has been found; then stops the workers, runs what is still
    // queued and checks that every posted message and call ran exactly once.
    void Run(const std::function<bool()>& inKeepGoing);

    bool Failed() const;
    // The first fault found, with the last operations that led to it.
    std::string Failure() const;
    DriverFigures Figures() const;

    class Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace VornStress
