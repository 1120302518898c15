#include "VornMessaging/Broadcaster.h"

#include <algorithm>
#include <cstddef>

#include <boost/bind/bind.hpp>
#include <boost/core/ref.hpp>
#include <boost/function.hpp>

#include "ContractReport.h"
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

}  // namespace

Broadcaster::Broadcaster() : mBroadcasting(true) {}

Broadcaster::Broadcaster(const Broadcaster& inOther)
    : mBroadcasting(inOther.mBroadcasting.load(std::memory_order_relaxed))
{
}

Broadcaster::~Broadcaster()
{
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
    RemoveListenerRecord(ListenerRecord(inListener));
    if (inRemoveBroadcaster) {
        inListener->RemoveBroadcaster(this);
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
    for (std::int32_t& position : mBroadcastPositions) {
        ++position;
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
    boost::shared_ptr<hesk::threads::Gate> gate;
    {
        hesk::threads::ScopedLock lock(mMutex, "Broadcaster::RemoveListener1");
        const std::size_t found = FindRecord(inRecord);
        if (found == mListeners.size()) {
            return;
        }
        if (mGateMap.find(inRecord) != mGateMap.end()) {
            // A removal of this listener still waits. This removal keeps an
            // entry of its own beside it (mGateMap is a multimap), so neither
            // waits on a gate that no broadcast opens.
            Contract::Report("mGateMap.find(inListener) == mGateMap.end()",
                             "Vorn::Broadcaster::RemoveListener", kSourcePath, __LINE__);
        }

        const auto position = static_cast<std::int32_t>(found);
        std::int32_t deliveries = 0;
        for (std::int32_t entry : mBroadcastPositions) {
            deliveries += entry == position ? 1 : 0;
        }
        // The wait is set up before anything changes, so a failed allocation
        // leaves the broadcaster as it was.
        if (deliveries > 0 && !ThreadManager::CurrentThreadIsMainThread()) {
            gate.reset(new hesk::threads::Gate(false));
            mGateMap.insert(std::make_pair(inRecord, GateEntry(gate, deliveries)));
        }
        // A broadcast beyond the removed listener stays at its listener; one at
        // it steps back, so that its next step reaches the listener that
        // followed; one before it never reaches it.
        for (std::int32_t& entry : mBroadcastPositions) {
            if (entry >= position) {
                --entry;
            }
        }
        mListeners.erase(found);
    }
    if (!gate) {
        return;
    }

    gate->PassThrough(-1);

    hesk::threads::ScopedLock lock(mMutex, "Broadcaster::RemoveListener2");
    const auto range = mGateMap.equal_range(inRecord);
    for (auto entry = range.first; entry != range.second; ++entry) {
        if (entry->second.first == gate) {
            mGateMap.erase(entry);
            break;
        }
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

    // Ends a delivery that has finished: lowers the count of every removal that
    // waits for it, and lets through those that wait for nothing else.
    auto finishDelivery = [this](const ListenerRecord& inDelivered) {
        if (mGateMap.empty()) {
            return;
        }
        const auto range = mGateMap.equal_range(inDelivered);
        for (auto entry = range.first; entry != range.second; ++entry) {
            if (--entry->second.second == 0) {
                entry->second.first->Open();
            }
        }
    };
    // Once no broadcast is in progress, no broadcast can lower the counts that
    // are left: open every gate still closed.
    auto openRemainingGates = [this]() {
        if (!mBroadcastPositions.empty()) {
            return;
        }
        for (auto& entry : mGateMap) {
            if (entry.second.second != 0) {
                entry.second.first->Open();
            }
        }
    };

    // Takes the broadcast's entry off the stack when a failure leaves the
    // broadcast, and settles the gates as the broadcast would have.
    struct FailureGuard {
        Broadcaster& mBroadcaster;
        const decltype(finishDelivery)& mFinishDelivery;
        const decltype(openRemainingGates)& mOpenRemainingGates;
        const ListenerRecord& mLastRecord;
        bool mEntered = false;
        bool mDelivering = false;
        bool mDone = false;

        ~FailureGuard()
        {
            if (mDone || !mEntered) {
                return;
            }
            hesk::threads::ScopedLock lock(mBroadcaster.mMutex, "Broadcaster::BroadcastMessage2");
            if (mDelivering) {
                mFinishDelivery(mLastRecord);
            }
            // Broadcasts nested in this one have already taken theirs off.
            mBroadcaster.mBroadcastPositions.pop_back();
            mOpenRemainingGates();
        }
    };

    ListenerRecord lastRecord;
    FailureGuard guard{*this, finishDelivery, openRemainingGates, lastRecord};
    std::size_t entryIndex = 0;
    for (;;) {
        ListenerRecord currentRecord;
        {
            hesk::threads::ScopedLock lock(mMutex, "Broadcaster::BroadcastMessage1");
            finishDelivery(lastRecord);
            guard.mDelivering = false;
            if (!guard.mEntered) {
                mBroadcastPositions.push_back(-1);
                entryIndex = mBroadcastPositions.size() - 1;
                guard.mEntered = true;
            }
            // The entry is read through its index: code run from here (host
            // objects' QueryInterface and Release, listeners' destructors) may
            // broadcast again and so grow the stack.
            std::int32_t position = ++mBroadcastPositions[entryIndex];
            const ListenerRecord* next = nullptr;
            while (position < static_cast<std::int32_t>(mListeners.size())) {
                const ListenerRecord& candidate = mListeners[static_cast<std::size_t>(position)];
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
                    position = ++mBroadcastPositions[entryIndex];
                    continue;
                }
                const ListenerRecord tested = candidate;
                const bool alive = tested.IsAlive();
                // What the test ran may have removed records, this one included;
                // the entry has moved with every removal before it.
                position = mBroadcastPositions[entryIndex];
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
                position = ++mBroadcastPositions[entryIndex];
            }
            if (next == nullptr) {
                mBroadcastPositions.pop_back();
                guard.mDone = true;
                break;
            }
            currentRecord = *next;
            lastRecord = *next;
            guard.mDelivering = true;
        }

        BroadcastMessageRecord record = {&currentRecord, &inMessage};
        errorManager->RunGuarded(
            boost::function<int()>(boost::bind(&DeliverToListener, boost::cref(record))));
    }

    hesk::threads::ScopedLock lock(mMutex, "Broadcaster::BroadcastMessage2");
    openRemainingGates();
}

}  // namespace Vorn
