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
// Operations on the lifetime of objects (each behind a switch, see
// Operations) add stations that the driver makes and disposes of, relays
// between them, retains and disposals on other threads, host objects whose
// last reference goes on another thread, listeners deleted on other threads
// while they may be delivered to, and stops and restarts of the library. Their
// deliveries are checked as those of worker threads' listeners are; on top of
// that no station may be destroyed while a broadcast on it or a relay through
// it runs, nor off the main thread while the library runs, and no listener's
// memory may go while a delivery to it runs.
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

// The switches of the lifetime operations; kAllOperations is the default.
enum Operation : unsigned {
    // Stations made and disposed of by the driver, relaying in chains under
    // the driver's fixed stations and under each other.
    kOperationRelay = 1u << 0,
    // Attempts to close a relay cycle, which must be refused with a report.
    kOperationCycles = 1u << 1,
    // Disposals of those stations on the main thread (also inside deliveries)
    // and on other threads.
    kOperationDispose = 1u << 2,
    // Retains, releases and other utilities on those stations from other
    // threads while the main thread broadcasts through them.
    kOperationRetain = 1u << 3,
    // A worker registers its listener on a station of its own, disposes of
    // that station and goes on registering the listener elsewhere.
    kOperationWorkerStations = 1u << 4,
    // Host objects whose last reference goes on another thread during a
    // broadcast, with destructors that call the library.
    kOperationHosts = 1u << 5,
    // SwitchStation and self re-registration inside a delivery, then a
    // removal and delete (or a plain delete) of that listener on another
    // thread while the delivery runs.
    kOperationSwitch = 1u << 6,
    // The final Terminate from inside a delivery (also nested) and from
    // another thread during a delivery, then a restart.
    kOperationTerminate = 1u << 7,
    // Stops and restarts at rest (on the main thread or another one) and inner
    // Initialize/Terminate pairs, while workers post.
    kOperationRestart = 1u << 8,
    // A station factory that returns a station of another identifier, which
    // must be reported and not stored.
    kOperationFactory = 1u << 9,
    // The typed layer raced against the registry: subscriptions by identifier
    // and on Station objects, ended (disconnect, destruction, moves) on a
    // worker while the main thread delivers to them and the worker disposes
    // of their station, registers it again, lets the owner die and calls
    // UnregisterFactory; subscriptions made and ended on workers. A probe in
    // each handler checks that no delivery to it runs once its end returned.
    kOperationTyped = 1u << 10,
};
constexpr unsigned kAllOperations = (1u << 11) - 1;

// The name of each switch, as VORN_STRESS_OPS spells it.
struct OperationName {
    const char* mName;
    Operation mOperation;
};
extern const OperationName kOperationNames[11];

// Reads a comma-separated list of operation names: "all", "none", names to
// switch on, and names with a leading '-' to switch off (a list that starts
// with one starts from all). Null or empty text is all. Returns false, with
// the offending word in outError, on an unknown name.
bool ParseOperations(const char* inText, unsigned& outOperations, std::string& outError);
// The names of the switches that are on, comma-separated.
std::string OperationsText(unsigned inOperations);

struct DriverOptions {
    // The lifetime operations that run (Operation bits).
    unsigned mOperations = kAllOperations;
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
    std::uint64_t mLifetimeOperations = 0;
    std::uint64_t mContractReports = 0;
    std::uint64_t mRestarts = 0;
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
