// VornMessaging/Listener.h: the receiver of messages.
//
//   Listener   derive from it and implement ListenToMessage.
//
// A broadcaster holds a listener either by raw pointer or by
// boost::weak_ptr<Listener>. Raw-pointer registrations are recorded on both
// sides: the listener keeps a back-list of the broadcasters that hold it, and
// its destructor takes itself out of each of them, so no broadcaster is left
// with a dangling pointer. Weak registrations are not recorded here; the
// broadcaster notices by itself when the listener has died.
//
// Threads: registration, removal and destruction that concern one listener
// must come from one thread at a time; what the library does on its own
// initiative (destroying a station that holds the listener, on the main
// thread) is safe beside them. Messages reach it only on the main thread. A
// listener destroyed on a worker thread while the main thread is delivering to
// it waits, in its destructor, until every such delivery has finished, through
// whichever broadcaster, also one that it has left since the delivery began
// (StationUtils::SwitchStation inside its own delivery); on the main thread it
// does not wait, and a broadcast whose listener is destroyed during the
// delivery to it never touches it again. That wait happens in Listener's own
// destructor, when the derived part is already gone: a listener that worker
// threads destroy should be removed from its broadcasters first (the removal
// waits while the whole object still lives).
//
// During delivery: ListenToMessage may add, remove or destroy listeners (this
// one included) and broadcast again; see VornMessaging/Broadcaster.h.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/container/small_vector.hpp>

#include "VornMessaging/Export.h"
#include "hesk/utility/SmallBlockAllocator.h"

namespace Vorn {

class Broadcaster;
class Message;

class VORN_MESSAGING_API Listener {
public:
    // Listening, held by no broadcaster.
    Listener();
    // Takes over only inOther's listen flag: the copy is held by none of the
    // broadcasters that hold inOther.
    Listener(const Listener& inOther);
    // Keeps this listener's registrations; takes over only the listen flag.
    Listener& operator=(const Listener& inOther);

    // Removes this listener from every broadcaster that holds it by raw pointer.
    virtual ~Listener();

protected:
    // The hook between ProcessMessage and ListenToMessage; the base version
    // calls ListenToMessage. Override it to filter or forward messages.
    virtual void DispatchMessage(const Message& inMessage);

public:
    // The listener's reaction. The message is lent for the length of the call;
    // copy it (Message::Clone) to keep it.
    virtual void ListenToMessage(const Message& inMessage) = 0;

    // Delivers inMessage through DispatchMessage, whatever the listen flag says.
    void ProcessMessage(const Message& inMessage) { DispatchMessage(inMessage); }

    // True if inBroadcaster holds this listener by raw pointer.
    bool HasBroadcaster(Broadcaster* inBroadcaster);

    // The listen flag: broadcasters pass over a raw-pointer listener that is not
    // listening (it stays registered); weak-pointer listeners get every message.
    bool IsListening() const { return mListening.load(std::memory_order_relaxed); }
    bool GetListenState() const { return IsListening(); }
    void StartListening() { mListening.store(true, std::memory_order_relaxed); }
    void StopListening() { mListening.store(false, std::memory_order_relaxed); }

private:
    friend class Broadcaster;

    // Appends inBroadcaster, even if it is there already.
    void AddBroadcaster(Broadcaster* inBroadcaster);
    // Removes every entry equal to inBroadcaster.
    void RemoveBroadcaster(Broadcaster* inBroadcaster);

    // A broadcast on the main thread begins and ends a delivery to this
    // listener by raw pointer. Only the main thread writes the count, so
    // neither needs an atomic read-modify-write; the end publishes everything
    // the delivery did to a destructor on a worker thread that waits for it.
    void BeginDelivery() noexcept
    {
        mDeliveries.store(mDeliveries.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
    }
    void EndDelivery() noexcept
    {
        // One store for both halves: once it is seen, the main thread touches
        // nothing of this listener any more.
        std::uint64_t word = mDeliveries.load(std::memory_order_relaxed) - 1;
        if ((word & kDeliveryCountMask) == 0) {
            word += kOneQuiescence;
        }
        mDeliveries.store(word, std::memory_order_release);
    }
    // Waits until no more than inOwn deliveries to this listener are in
    // progress (those of the calling thread's own broadcasts).
    void WaitForDeliveries(std::uint32_t inOwn) const;
    // Waits until every delivery to this listener that is in progress now
    // has ended, but not for those that begin later. Deliveries run on the
    // main thread only and nest, so the earlier ones have all ended at the
    // first moment when none is in progress. Not on the main thread.
    void WaitForEarlierDeliveries() const;

    // The broadcasters that hold this listener by raw pointer, in the order in
    // which they registered it. Most listeners are held by one or two
    // broadcasters: those entries live inside the listener, without an
    // allocation of their own.
    boost::container::small_vector<Broadcaster*, 2,
                                   hesk::utility::SmallBlockAllocator::STLAllocator<Broadcaster*>>
        mBroadcasters;
    std::atomic<bool> mListening;
    // Low half: the deliveries to this listener by raw pointer in progress,
    // through any broadcaster. High half: how many times that count has
    // returned to 0. Written by the main thread only.
    static constexpr std::uint64_t kDeliveryCountMask = 0xffffffffu;
    static constexpr std::uint64_t kOneQuiescence = std::uint64_t(1) << 32;
    std::atomic<std::uint64_t> mDeliveries;
};

}  // namespace Vorn
