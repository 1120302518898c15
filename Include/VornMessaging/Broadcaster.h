// VornMessaging/Broadcaster.h: a set of listeners and the delivery to them.
//
//   Broadcaster   keeps listeners of three kinds and delivers messages to them.
//
// Kinds of registration:
//   - Listener*: recorded on both sides; destroying either side detaches it
//     from the other.
//   - boost::weak_ptr<Listener>: keeps nothing alive; the next broadcast drops
//     the record once the listener has died.
//   - InterfaceRef<ISafeListener>: only the object's weak reference is kept; the
//     next broadcast drops the record once the object has died.
// Ownership: a broadcaster owns none of its listeners.
//
// Threads: registration, removal and the queries may be called on any thread.
// BroadcastMessage delivers only on the main thread; called elsewhere it
// returns without delivering. The broadcaster's lock is never held while a
// listener runs, nor while a host object's Release (which may destroy it) runs.
// A removal on a worker thread of a listener that the main thread is
// delivering to at that moment waits until every such delivery through this
// broadcaster has finished, also one that began before the listener was
// registered again; a removal on the main thread never waits. Worker threads
// thus wait for the main thread, never the reverse. Once a waiting removal has
// been let through it no longer touches the broadcaster, so the broadcaster
// may be destroyed as soon as the broadcasts in progress on it have ended.
//
// During delivery (inside a listener, on the main thread):
//   - listeners receive a message newest registration first, each record once;
//   - a listener added now does not receive the message in progress, only the
//     next one;
//   - a listener removed (or destroyed) before the broadcast reached it does not
//     receive it; removing one that was already served skips nobody;
//   - a listener may remove or destroy itself; delivery goes on with the next;
//   - a nested BroadcastMessage on the same broadcaster is a full broadcast of
//     its own; the outer one then goes on where it was.
//
// Failures: each delivery runs inside hesk's guarded call, which by default
// contains an exception and goes on with the next listener. A failure that
// does leave the guarded call leaves BroadcastMessage, and the remaining
// listeners do not receive the message; the broadcaster stays usable.
//
// Contract reports (hesk): null or expired arguments are reported with the
// condition text, e.g. "inListener != NULL" from
// "Vorn::Broadcaster::AddListener"; when the report returns, the call goes on
// or ends as documented per function. Reports are made with no lock of the
// library held, and before the call changes anything, so a report handler
// may call the library, wait for other threads that do, or throw.
//
// Locks: each broadcaster's own, and the process-wide lock of raw-pointer
// registrations (taken by AddListener and RemoveListener of a Listener*,
// ~Broadcaster, ~Listener and Listener::HasBroadcaster around the record and
// the listener's back-list, so that a broadcaster destroyed on one thread and
// the listener's own thread registering it elsewhere do not edit the
// back-list at once). Their place in the library's one lock order is in the
// user's guide ("Threading rules"). No listener, host code or wait runs
// under either, except a host object's QueryInterface in a broadcast's test
// of whether it is alive (see VornMessaging/SafeListener.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "VornMessaging/Export.h"
#include "VornMessaging/ListenerRecord.h"
#include "VornMessaging/RingDeque.h"
#include "VornMessaging/SafeListener.h"
#include "hesk/threads/RecursiveMutex.h"
#include "hesk/utility/SmallBlockAllocator.h"

namespace hesk {
namespace threads {
class Gate;
}
}  // namespace hesk

namespace Vorn {

class Listener;
class Message;

namespace Internal {
class BroadcasterSurvey;
}

class VORN_MESSAGING_API Broadcaster {
public:
    // No listeners, broadcasting.
    Broadcaster();
    // Takes over only inOther's broadcasting flag; no listener is shared.
    Broadcaster(const Broadcaster& inOther);
    Broadcaster& operator=(const Broadcaster&) = delete;

    // Takes this broadcaster out of the back-list of each raw-pointer listener.
    // Precondition (unchecked): no broadcast is in progress on it and no
    // removal waits on it.
    virtual ~Broadcaster();

    // Delivers inMessage to every live listener, on the main thread only.
    // Returns without delivering when called on another thread or while
    // broadcasting is stopped.
    virtual void BroadcastMessage(const Message& inMessage);

    // Adds a registration unless an equal one is held (then nothing changes).
    // Precondition: inListener != NULL (reported; a null listener is not added).
    void AddListener(Listener* inListener);
    // Precondition: inListener.lock() != NULL (reported; the record is added
    // all the same and dropped by the next broadcast).
    void AddListener(const boost::weak_ptr<Listener>& inListener);
    // Keeps only the object's weak reference; inListener is released on return.
    // Preconditions: inListener != NULL and the object is weak-reference
    // capable (each reported; the record is added all the same and dropped by
    // the next broadcast).
    void AddListener(InterfaceRef<ISafeListener, ISafeListener> inListener);

    // inRemoveBroadcaster true also takes this broadcaster out of the listener's
    // back-list, whether or not the listener was held.
    // Precondition: inListener != NULL (reported; nothing is removed).
    void RemoveListener(Listener* inListener, bool inRemoveBroadcaster);
    // An expired pointer still removes the record it was registered with.
    // Precondition: inListener.lock() != NULL (reported; the removal goes on).
    void RemoveListener(const boost::weak_ptr<Listener>& inListener);
    // Precondition: inListener != NULL (reported; the removal goes on).
    void RemoveListener(InterfaceRef<ISafeListener, ISafeListener> inListener);

    // True if inListener is held by raw pointer.
    // Precondition: inListener (reported; the search goes on).
    bool HasListener(Listener* inListener);
    // True if any record is held, including records of listeners that have died
    // and that no broadcast has dropped yet.
    bool HasListeners();

    // Broadcasting is on from construction. Stopping it makes broadcasts
    // deliver nothing; registrations are unaffected.
    void StartBroadcasting() { mBroadcasting.store(true, std::memory_order_relaxed); }
    void StopBroadcasting() { mBroadcasting.store(false, std::memory_order_relaxed); }

    // For tests: the records that broadcasters have compared, moved or
    // indexed again while they searched, dropped and tidied, since the
    // process started (added up across threads without synchronisation, so
    // read it where one thread does that work). A measure of work that does
    // not depend on the clock.
    static std::uint64_t RecordStepsForTesting() noexcept;

private:
    friend class Listener;
    friend class Subscription;
    friend class Internal::BroadcasterSurvey;

    template <class T>
    using SmallBlocks = hesk::utility::SmallBlockAllocator::STLAllocator<T>;

    // A broadcast in progress.
    struct BroadcastEntry {
        // The broadcast's own copy of the record it delivers to now. It stays
        // unchanged between the lock section that starts a delivery and the
        // one that ends it, so removals compare it under the lock.
        const ListenerRecord* mDelivering;
    };
    // A worker-thread removal that waits: its gate, and the broadcasts (indices
    // into mBroadcasts) whose deliveries in progress it waits for. Its count is
    // the number of those broadcasts; the end of each one's delivery takes it
    // out, and the last opens the gate and erases the entry.
    struct RemovalWait {
        boost::shared_ptr<hesk::threads::Gate> mGate;
        boost::container::small_vector<std::uint32_t, 2, SmallBlocks<std::uint32_t>> mBroadcasts;
    };
    using GateMap = std::multimap<ListenerRecord, RemovalWait, std::less<ListenerRecord>,
                                  SmallBlocks<std::pair<const ListenerRecord, RemovalWait>>>;

    // How AddListenerRecord ended. A refusal that closes a relay cycle is
    // reported by the caller, once it holds no lock: the report runs the
    // host's handler.
    enum class Addition { kAdded, kAlreadyHeld, kClosesRelayCycle };
    Addition AddListenerRecord(const ListenerRecord& inRecord);
    bool HasListenerRecord(const ListenerRecord& inRecord);
    // DetachListenerRecord, then the wait at its gate, if any.
    void RemoveListenerRecord(const ListenerRecord& inRecord);
    // Takes ioListener out of every broadcaster that holds it by raw pointer,
    // in one section of the edge lock (labelled inLabel), in which a
    // broadcaster still in the back-list cannot have been destroyed; then
    // waits, with no lock held, at the gate of each one that was delivering
    // to it on the main thread.
    static void LeaveEveryBroadcaster(Listener& ioListener, const char* inLabel);
    // The end of a subscription: LeaveEveryBroadcaster, and on a thread other
    // than the main thread also the wait for every delivery to ioListener in
    // progress, through whichever broadcaster, retired stations included.
    static void EndSubscription(Listener& ioListener);
    // Removes the record equal to inRecord, if any. On a worker thread, when
    // broadcasts are delivering to an equal record, returns the gate to wait
    // at (with the lock released) until each of them has ended that delivery.
    // When a removal of an equal record still waits and inReported is false,
    // changes nothing and sets outReport instead: the caller reports that
    // (ReportDuplicateWait) with no lock held, since the report runs the
    // host's handler and may throw, and then calls again with inReported true.
    boost::shared_ptr<hesk::threads::Gate> DetachListenerRecord(const ListenerRecord& inRecord,
                                                                bool inReported, bool& outReport);
    static void ReportDuplicateWait();
    // The rest of DetachListenerRecord, for the record equal to inRecord at
    // inPosition. The caller holds mMutex.
    boost::shared_ptr<hesk::threads::Gate> DetachRecordAt(std::size_t inPosition,
                                                          const ListenerRecord& inRecord)
        HESK_REQUIRES(mMutex);
    // A broadcast's removal of the dead record equal to inRecord at
    // inPosition. The caller holds mMutex.
    void DropDeadRecord(std::size_t inPosition, const ListenerRecord& inRecord);
    // The position of the record equal to inRecord; mListeners.size() when
    // there is none. The caller holds mMutex.
    std::size_t FindRecord(const ListenerRecord& inRecord) const HESK_REQUIRES(mMutex);
    // Marks the record at inPosition dropped. The caller holds mMutex.
    void DropRecord(std::size_t inPosition) noexcept HESK_REQUIRES(mMutex);
    // With no broadcast in progress, takes dropped records out of mListeners:
    // those at either end at once, the others in one pass when inAll is true
    // or when they are more than half of the records. The caller holds mMutex.
    void TidyDropped(bool inAll) noexcept HESK_REQUIRES(mMutex);
    // Makes room in mIndex for one more record, building it once there are
    // enough records; may throw (the allocation), then nothing has changed.
    // The caller holds mMutex.
    void ReserveIndex() HESK_REQUIRES(mMutex);
    // Index edits by slot (RingDeque), while the record is in the slot. The
    // caller holds mMutex.
    void IndexSlot(std::size_t inSlot) noexcept HESK_REQUIRES(mMutex);
    void UnindexSlot(std::size_t inSlot) noexcept HESK_REQUIRES(mMutex);
    void RebuildIndex() noexcept HESK_REQUIRES(mMutex);
    // The broadcast at inBroadcast has ended its delivery: the removals that
    // waited for it stop counting it. The caller holds mMutex.
    void FinishDelivery(std::size_t inBroadcast) HESK_REQUIRES(mMutex);
    // Once no broadcast is in progress, lets every removal that still waits
    // through, in key order. The caller holds mMutex.
    void OpenRemainingGates() HESK_REQUIRES(mMutex);
    // Ends a delivery to the raw-pointer listener in ioDelivered and clears it;
    // nothing when it is null (the listener was destroyed during it).
    static void EndRawDelivery(Listener*& ioDelivered) noexcept;

    hesk::threads::RecursiveMutex mMutex;
    // Newest first; a listener's position is its index. A removal marks its
    // record dropped in place, so that no position of a broadcast in progress
    // moves; dropped records are taken out once no broadcast is in progress.
    detail::RingDeque<ListenerRecord, SmallBlocks<ListenerRecord>> mListeners
        HESK_GUARDED_BY(mMutex);
    // Lowered by one for each record added at the front and raised for each
    // taken off it, with wrap-around: a broadcast in progress keeps its
    // position as its index plus this mark, so that additions in front of it
    // leave it at its listener.
    std::size_t mFront HESK_GUARDED_BY(mMutex) = 0;
    // The records of mListeners that are marked dropped.
    std::size_t mDropped HESK_GUARDED_BY(mMutex) = 0;
    // Above a few records, the slots of the records not dropped, hashed by
    // their identity (open addressing, at most half full); empty below.
    std::vector<std::uint32_t, SmallBlocks<std::uint32_t>> mIndex HESK_GUARDED_BY(mMutex);
    std::size_t mIndexed HESK_GUARDED_BY(mMutex) = 0;
    // One entry per worker-thread removal waiting for deliveries to finish.
    GateMap mGateMap HESK_GUARDED_BY(mMutex);
    // One entry per broadcast in progress, outermost first.
    std::vector<BroadcastEntry, SmallBlocks<BroadcastEntry>> mBroadcasts HESK_GUARDED_BY(mMutex);
    std::atomic<bool> mBroadcasting;
};

}  // namespace Vorn
