#include "VornMessaging/Broadcaster.h"

#include <algorithm>
#include <cstddef>

#include <boost/bind/bind.hpp>
#include <boost/core/ref.hpp>
#include <boost/function.hpp>

#include "ContractReport.h"
#include "DeliveryFrames.h"
#include "RegistrationEdges.h"
#include "RelayGraph.h"
#include "VornFoundation/ThreadManager.h"
#include "VornMessaging/Listener.h"
#include "VornMessaging/Message.h"
#include "hesk/config/ErrorManager.h"
#include "hesk/threads/Gate.h"

namespace Vorn {

namespace {

const char kSourcePath[] = "..\\..\\Src\\Broadcaster";

// What one delivery needs; both pointers lead to objects on the stack of the
// broadcast that makes it.
struct BroadcastMessageRecord {
    const ListenerRecord* mRecord;
    const Message* mMessage;
};

int DeliverToListener(const BroadcastMessageRecord& inRecord)
{
    const ListenerRecord& record = *inRecord.mRecord;
    const Message& message = *inRecord.mMessage;

    // A record holds one kind of reference: a raw-pointer record has nothing
    // else to deliver to.
    if (Listener* const rawListener = record.GetRawListener()) {
        if (rawListener->IsListening()) {
            rawListener->ProcessMessage(message);
        }
        return 0;
    }
    // The kind that the record does not hold locks to nothing, which its empty
    // handle tells without any call.
    InterfaceRef<ISafeListener, ISafeListener> safeListener;
    if (record.GetSafeListenerBlock() != nullptr) {
        safeListener = record.LockSafeListener();
        if (safeListener != nullptr) {
            safeListener->ReceiveMessage(message);
        }
    }
    // Weak listeners hear every message, whatever their listen flag says.
    boost::shared_ptr<Listener> weakListener = record.LockWeakListener();
    if (weakListener) {
        weakListener->ProcessMessage(message);
    }
    // weakListener goes first (possibly destroying its listener, with no lock
    // held), then safeListener.
    return 0;
}

// The record that RemoveListener and AddListener make for a host object: it
// holds the object's weak reference, or nothing when the object is null or not
// weak-reference capable.
ListenerRecord MakeSafeListenerRecord(const InterfaceRef<ISafeListener, ISafeListener>& inListener)
{
    IWeakReferenceCapableRef capable(inListener);
    if (capable == nullptr) {
        return ListenerRecord();
    }
    return ListenerRecord(capable->GetWeakReference());
}

// References to host objects that a broadcast's liveness tests took under the
// lock. They are given back once the lock is released: a Release may be the
// last one and run any code of the host.
class TakenReferences {
public:
    TakenReferences() = default;
    TakenReferences(const TakenReferences&) = delete;
    TakenReferences& operator=(const TakenReferences&) = delete;
    ~TakenReferences() { GiveBack(); }

    bool Empty() const noexcept { return mTaken.empty(); }
    // Makes room for one more before a test takes a reference, so that a failed
    // allocation never strands one.
    void Reserve()
    {
        if (mTaken.size() == mTaken.capacity()) {
            mTaken.reserve(2 * mTaken.capacity());
        }
    }
    void Add(IRefCountedInterface* inReference) noexcept { mTaken.push_back(inReference); }
    void GiveBack()
    {
        while (!mTaken.empty()) {
            IRefCountedInterface* const reference = mTaken.back();
            mTaken.pop_back();
            reference->Release();
        }
    }

private:
    boost::container::small_vector<
        IRefCountedInterface*, 2,
        hesk::utility::SmallBlockAllocator::STLAllocator<IRefCountedInterface*>>
        mTaken;
};

}  // namespace

// Inline: it runs after every delivery.
inline void Broadcaster::EndRawDelivery(Listener*& ioDelivered) noexcept
{
    if (Listener* const listener = ioDelivered) {
        ioDelivered = nullptr;
        listener->EndDelivery();
    }
}

Broadcaster::Broadcaster() : mBroadcasting(true) {}

Broadcaster::Broadcaster(const Broadcaster& inOther)
    : mBroadcasting(inOther.mBroadcasting.load(std::memory_order_relaxed))
{
}

Broadcaster::~Broadcaster()
{
    hesk::threads::ScopedLock edges(RegistrationEdges::Lock(), "Listener::RemoveBroadcaster");
    for (std::size_t i = 0; i < mListeners.size(); ++i) {
        if (Listener* listener = mListeners[i].GetRawListener()) {
            listener->RemoveBroadcaster(this);
        }
    }
}

void Broadcaster::AddListener(Listener* inListener)
{
    if (inListener == nullptr) {
        Contract::Report("inListener != NULL", "Vorn::Broadcaster::AddListener", kSourcePath,
                         __LINE__);
        return;
    }
    hesk::threads::ScopedLock edges(RegistrationEdges::Lock(), "Listener::AddBroadcaster");
    if (AddListenerRecord(ListenerRecord(inListener))) {
        inListener->AddBroadcaster(this);
    }
}

void Broadcaster::AddListener(const boost::weak_ptr<Listener>& inListener)
{
    if (!inListener.lock()) {
        Contract::Report("inListener.lock() != NULL", "Vorn::Broadcaster::AddListener", kSourcePath,
                         __LINE__);
    }
    AddListenerRecord(ListenerRecord(inListener));
}

void Broadcaster::AddListener(InterfaceRef<ISafeListener, ISafeListener> inListener)
{
    if (inListener == nullptr) {
        Contract::Report("inListener != NULL", "Vorn::Broadcaster::AddListener", kSourcePath,
                         __LINE__);
    }
    if (IWeakReferenceCapableRef(inListener) == nullptr) {
        Contract::Report("IWeakReferenceCapableRef(inListener) != NULL",
                         "Vorn::Broadcaster::AddListener", kSourcePath, __LINE__);
    }
    AddListenerRecord(MakeSafeListenerRecord(inListener));
}

void Broadcaster::RemoveListener(Listener* inListener, bool inRemoveBroadcaster)
{
    if (inListener == nullptr) {
        Contract::Report("inListener != NULL", "Vorn::Broadcaster::RemoveListener", kSourcePath,
                         __LINE__);
        return;
    }
    boost::shared_ptr<hesk::threads::Gate> gate;
    {
        hesk::threads::ScopedLock edges(RegistrationEdges::Lock(), "Listener::RemoveBroadcaster");
        gate = DetachListenerRecord(ListenerRecord(inListener));
        if (inRemoveBroadcaster) {
            inListener->RemoveBroadcaster(this);
        }
    }
    if (gate) {
        gate->PassThrough(-1);
    }
}

void Broadcaster::RemoveListener(const boost::weak_ptr<Listener>& inListener)
{
    if (!inListener.lock()) {
        Contract::Report("inListener.lock() != NULL", "Vorn::Broadcaster::RemoveListener",
                         kSourcePath, __LINE__);
    }
    RemoveListenerRecord(ListenerRecord(inListener));
}

void Broadcaster::RemoveListener(InterfaceRef<ISafeListener, ISafeListener> inListener)
{
    if (inListener == nullptr) {
        Contract::Report("inListener != NULL", "Vorn::Broadcaster::RemoveListener", kSourcePath,
                         __LINE__);
    }
    RemoveListenerRecord(MakeSafeListenerRecord(inListener));
}

bool Broadcaster::HasListener(Listener* inListener)
{
    if (inListener == nullptr) {
        Contract::Report("inListener", "Vorn::Broadcaster::HasListener", kSourcePath, __LINE__);
    }
    return HasListenerRecord(ListenerRecord(inListener));
}

bool Broadcaster::HasListeners()
{
    hesk::threads::ScopedLock lock(mMutex, "Broadcaster::HasListener");
    return !mListeners.empty();
}

bool Broadcaster::AddListenerRecord(const ListenerRecord& inRecord)
{
    // A station must not come to relay to itself, directly or through others.
    Internal::RelayGraph::CycleCheck relay(
        *this, inRecord, [](Broadcaster& inHolder, Internal::RelayGraph::CycleCheck& ioCheck) {
            hesk::threads::ScopedLock lock(inHolder.mMutex, "Broadcaster::AddListener3");
            for (std::size_t i = 0; i < inHolder.mListeners.size(); ++i) {
                ioCheck.Visit(inHolder.mListeners[i]);
            }
        });
    if (relay.ClosesCycle()) {
        Contract::Report("!ClosesRelayCycle(inListener)", "Vorn::Broadcaster::AddListener",
                         kSourcePath, __LINE__);
        return false;
    }
    hesk::threads::ScopedLock lock(mMutex, "Broadcaster::AddListener");
    if (HasListenerRecord(inRecord)) {
        return false;
    }
    mListeners.push_front(inRecord);
    // Every broadcast in progress stays at the listener it was at; the new one
    // lies before all of them, so none of them reaches it.
    for (BroadcastEntry& broadcast : mBroadcasts) {
        ++broadcast.mPosition;
    }
    return true;
}

std::size_t Broadcaster::FindRecord(const ListenerRecord& inRecord) const
{
    // Most searches are for raw-pointer records, which compare in one word.
    if (inRecord.HoldsNoHandle()) {
        return mListeners.FindFirst([&inRecord](const ListenerRecord& inHeld) {
            return ListenerRecord::EqualsRecordWithoutHandle(inHeld, inRecord);
        });
    }
    return mListeners.FindFirst(
        [&inRecord](const ListenerRecord& inHeld) { return inHeld == inRecord; });
}

bool Broadcaster::HasListenerRecord(const ListenerRecord& inRecord)
{
    hesk::threads::ScopedLock lock(mMutex, "Broadcaster::HasListener");
    return FindRecord(inRecord) != mListeners.size();
}

void Broadcaster::RemoveListenerRecord(const ListenerRecord& inRecord)
{
    const boost::shared_ptr<hesk::threads::Gate> gate = DetachListenerRecord(inRecord);
    if (gate) {
        // Whoever opens the gate has already forgotten this removal: once
        // through, it touches nothing of the broadcaster.
        gate->PassThrough(-1);
    }
}

boost::shared_ptr<hesk::threads::Gate> Broadcaster::DetachListenerRecord(
    const ListenerRecord& inRecord)
{
    boost::shared_ptr<hesk::threads::Gate> gate;
    hesk::threads::ScopedLock lock(mMutex, "Broadcaster::RemoveListener1");
    const std::size_t found = FindRecord(inRecord);
    if (found == mListeners.size()) {
        return gate;
    }
    if (mGateMap.find(inRecord) != mGateMap.end()) {
        // A removal of this listener still waits. This removal keeps an entry
        // of its own beside it (mGateMap is a multimap), and each waits only
        // for the deliveries that it counted.
        Contract::Report("mGateMap.find(inListener) == mGateMap.end()",
                         "Vorn::Broadcaster::RemoveListener", kSourcePath, __LINE__);
    }

    // Every broadcast that is delivering to this listener now, wherever the
    // listener's record stands (it may have been removed and added again
    // during that delivery). The wait is set up before anything changes, so a
    // failed allocation leaves the broadcaster as it was.
    if (!mBroadcasts.empty() && !ThreadManager::CurrentThreadIsMainThread()) {
        RemovalWait wait;
        for (std::size_t i = 0; i < mBroadcasts.size(); ++i) {
            if (*mBroadcasts[i].mDelivering == inRecord) {
                wait.mBroadcasts.push_back(static_cast<std::uint32_t>(i));
            }
        }
        if (!wait.mBroadcasts.empty()) {
            gate.reset(new hesk::threads::Gate(false));
            wait.mGate = gate;
            mGateMap.emplace(inRecord, std::move(wait));
        }
    }

    // A broadcast beyond the removed listener stays at its listener; one at it
    // steps back, so that its next step reaches the listener that followed;
    // one before it never reaches it.
    const auto position = static_cast<std::int32_t>(found);
    for (BroadcastEntry& broadcast : mBroadcasts) {
        if (broadcast.mPosition >= position) {
            --broadcast.mPosition;
        }
    }
    mListeners.erase(found);
    return gate;
}

void Broadcaster::FinishDelivery(std::size_t inBroadcast)
{
    if (mGateMap.empty()) {
        return;
    }
    const auto broadcast = static_cast<std::uint32_t>(inBroadcast);
    const auto range = mGateMap.equal_range(*mBroadcasts[inBroadcast].mDelivering);
    for (auto entry = range.first; entry != range.second;) {
        auto& counted = entry->second.mBroadcasts;
        const auto found = std::find(counted.begin(), counted.end(), broadcast);
        if (found == counted.end()) {
            ++entry;
            continue;
        }
        counted.erase(found);
        if (!counted.empty()) {
            ++entry;
            continue;
        }
        // The removal returns once through the gate, without looking at its
        // entry again, so the entry goes first.
        const boost::shared_ptr<hesk::threads::Gate> gate = entry->second.mGate;
        entry = mGateMap.erase(entry);
        gate->Open();
    }
}

void Broadcaster::OpenRemainingGates()
{
    if (!mBroadcasts.empty() || mGateMap.empty()) {
        return;
    }
    GateMap remaining;
    remaining.swap(mGateMap);
    for (auto& entry : remaining) {
        entry.second.mGate->Open();
    }
}

void Broadcaster::BroadcastMessage(const Message& inMessage)
{
    if (!ThreadManager::CurrentThreadIsMainThread()) {
        return;
    }
    if (!mBroadcasting.load(std::memory_order_relaxed)) {
        return;
    }
    hesk::config::ErrorManager* const errorManager = hesk::config::ErrorManager::Get(false);

    // The record delivered to now; its entry in mBroadcasts points to it. It is
    // replaced only under the lock, in the section that ends the delivery.
    ListenerRecord currentRecord;
    // The raw-pointer listener delivered to now, on this thread's chain.
    DeliveryFrames::Scope delivery;
    TakenReferences taken;

    // Takes the broadcast's entry off the stack when a failure leaves the
    // broadcast, and settles the delivery and the gates as the broadcast would
    // have.
    struct FailureGuard {
        Broadcaster& mBroadcaster;
        DeliveryFrames::Frame& mFrame;
        std::size_t mEntryIndex = 0;
        bool mEntered = false;
        bool mDelivering = false;
        bool mDone = false;

        ~FailureGuard()
        {
            if (mDone || !mEntered) {
                return;
            }
            EndRawDelivery(mFrame.mListener);
            hesk::threads::ScopedLock lock(mBroadcaster.mMutex, "Broadcaster::BroadcastMessage2");
            if (mDelivering) {
                mBroadcaster.FinishDelivery(mEntryIndex);
            }
            // Broadcasts nested in this one have already taken theirs off.
            mBroadcaster.mBroadcasts.pop_back();
            mBroadcaster.OpenRemainingGates();
        }
    };

    FailureGuard guard{*this, delivery.mFrame};
    for (;;) {
        {
            hesk::threads::ScopedLock lock(mMutex, "Broadcaster::BroadcastMessage1");
            if (guard.mDelivering) {
                // The map is empty unless worker-thread removals wait.
                if (!mGateMap.empty()) {
                    FinishDelivery(guard.mEntryIndex);
                }
                guard.mDelivering = false;
            }
            if (!guard.mEntered) {
                mBroadcasts.push_back(BroadcastEntry{-1, &currentRecord});
                guard.mEntryIndex = mBroadcasts.size() - 1;
                guard.mEntered = true;
            }
            const std::size_t entryIndex = guard.mEntryIndex;
            // The entry is read through its index: code run from here (host
            // objects' QueryInterface) may broadcast again and so grow the
            // stack.
            std::int32_t position = ++mBroadcasts[entryIndex].mPosition;
            const ListenerRecord* next = nullptr;
            while (position < static_cast<std::int32_t>(mListeners.size())) {
                const ListenerRecord& candidate = mListeners[static_cast<std::size_t>(position)];
                // Raw-pointer records, the most common, are always alive.
                if (candidate.GetRawListener() != nullptr) {
                    next = &candidate;
                    break;
                }
                if (!candidate.IsAliveCallsOut()) {
                    // Testing runs no code here, so nothing can move meanwhile.
                    if (candidate.IsAlive()) {
                        next = &candidate;
                        break;
                    }
                    const ListenerRecord dead = candidate;
                    // On the main thread this never waits; it steps the entry
                    // back by one, onto the record before the dead one.
                    RemoveListenerRecord(dead);
                    position = ++mBroadcasts[entryIndex].mPosition;
                    continue;
                }
                taken.Reserve();
                const ListenerRecord tested = candidate;
                IRefCountedInterface* reference = nullptr;
                const bool alive = tested.IsAliveDeferringRelease(&reference);
                if (reference != nullptr) {
                    taken.Add(reference);
                }
                // What the test ran may have removed records, this one included;
                // the entry has moved with every removal before it.
                position = mBroadcasts[entryIndex].mPosition;
                const bool stillThere = position >= 0 &&
                                        position < static_cast<std::int32_t>(mListeners.size()) &&
                                        mListeners[static_cast<std::size_t>(position)] == tested;
                if (stillThere && alive) {
                    next = &mListeners[static_cast<std::size_t>(position)];
                    break;
                }
                if (stillThere) {
                    RemoveListenerRecord(tested);
                }
                position = ++mBroadcasts[entryIndex].mPosition;
            }
            if (next == nullptr) {
                mBroadcasts.pop_back();
                guard.mDone = true;
                break;
            }
            currentRecord = *next;
            guard.mDelivering = true;
            if (Listener* const listener = currentRecord.GetRawListener()) {
                delivery.mFrame.mListener = listener;
                listener->BeginDelivery();
            }
        }
        if (!taken.Empty()) {
            taken.GiveBack();
        }

        BroadcastMessageRecord record = {&currentRecord, &inMessage};
        errorManager->RunGuarded(
            boost::function<int()>(boost::bind(&DeliverToListener, boost::cref(record))));
        // Ended before the next lock section lets the removals that wait for
        // this delivery through: a destructor waiting for it finds it ended.
        EndRawDelivery(delivery.mFrame.mListener);
    }
    if (!taken.Empty()) {
        taken.GiveBack();
    }

    hesk::threads::ScopedLock lock(mMutex, "Broadcaster::BroadcastMessage2");
    OpenRemainingGates();
}

}  // namespace Vorn
