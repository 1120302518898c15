// DiagnosticsEvents.h: where the library tells the diagnostics what happened.
//
// The counters of the delivery path are inline and cost a plain store per
// broadcast: only the main thread delivers, so each has one writer and needs
// no atomic increment. Everything that is dropped goes through a call out of line,
// marked cold, which counts it and writes the log line when the log is on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hesk/utility/ImmutableString.h"

namespace Vorn {

class Broadcaster;
class Message;

namespace Diagnostics {
namespace Internal {

// Written by the main thread only; read by GetCounters on any thread.
struct alignas(64) DeliveryCounters {
    std::atomic<std::uint64_t> mBroadcasts{0};
    std::atomic<std::uint64_t> mDeliveries{0};
};
extern DeliveryCounters gDeliveryCounters;

inline void CountOnMainThread(std::atomic<std::uint64_t>& ioCounter, std::uint64_t inCount) noexcept
{
    ioCounter.store(ioCounter.load(std::memory_order_relaxed) + inCount, std::memory_order_relaxed);
}

// A broadcast that got past its thread and broadcasting checks.
inline void CountBroadcast() noexcept
{
    CountOnMainThread(gDeliveryCounters.mBroadcasts, 1);
}

// The listeners that a broadcast called, counted in a register as it goes and
// added once at its end.
inline void CountDeliveries(std::uint64_t inDelivered) noexcept
{
    CountOnMainThread(gDeliveryCounters.mDeliveries, inDelivered);
}

// A message or a call queued for the main thread.
void CountPost() noexcept;
void CountCall() noexcept;

// Drops and failures. inAction names the StationUtils function; inMessage is
// null for an action that carries none.
[[gnu::cold]] void BroadcastOffMainThread(const Broadcaster& inBroadcaster,
                                          const Message& inMessage) noexcept;
[[gnu::cold]] void BroadcastNotBroadcasting(const Broadcaster& inBroadcaster,
                                            const Message& inMessage) noexcept;
[[gnu::cold]] void ListenerFailed(const Broadcaster& inBroadcaster,
                                  const Message& inMessage) noexcept;
[[gnu::cold]] void StationNotRegistered(const hesk::utility::ImmutableString& inStationID,
                                        const char* inAction, const Message* inMessage) noexcept;
[[gnu::cold]] void PostWhileStopped(const hesk::utility::ImmutableString& inStationID,
                                    const Message& inMessage) noexcept;
[[gnu::cold]] void CallWhileStopped() noexcept;
// The library lets go of its queue with inUnrun calls still in it, which are
// destroyed unrun (they are counted by Messaging::Internal); logs them.
[[gnu::cold]] void QueueReleased(std::size_t inUnrun) noexcept;

// From the outermost Messaging::Initialize: reads VORN_MESSAGING_LOG again,
// installs the describer of failures with the error manager, and watches for
// the process's exit, which leaves the library's static objects alone.
void LibraryStarting() noexcept;

}  // namespace Internal
}  // namespace Diagnostics
}  // namespace Vorn
