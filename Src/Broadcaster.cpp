#include "VornMessaging/Broadcaster.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <type_traits>

#include <boost/function.hpp>

#include "ContractReport.h"
#include "DeliveryFrames.h"
#include "DiagnosticsEvents.h"
#include "RegistrationEdges.h"
#include "RelayGraph.h"
#include "StationLifetime.h"
#include "VornFoundation/ThreadManager.h"
#include "VornMessaging/Listener.h"
#include "VornMessaging/Message.h"
#include "hesk/config/ErrorManager.h"
#include "hesk/threads/Gate.h"
#include "LockOrder.h"

namespace Vorn {

namespace {

const char kSourcePath[] = "..\\..\\Src\\Broadcaster";

// Up to this many records a search from the front is as quick as an index and
// costs no memory; the index is built above it and given up at half of it.
constexpr std::size_t kIndexThreshold = 32;
// An index entry that holds no slot.
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

std::atomic<std::uint64_t> sRecordSteps{0};

// A plain load and store: the count is only read by tests, on the thread that
// did the work.
inline void CountRecordSteps(std::size_t inSteps) noexcept
{
    sRecordSteps.store(sRecordSteps.load(std::memory_order_relaxed) + inSteps,
                       std::memory_order_relaxed);
}

// Where the probe for inRecord starts in an index of inMask + 1 entries. The
// identity words are addresses, whose low bits vary least: a multiplicative
// hash spreads them, taking the product's upper half.
inline std::size_t IndexHome(const ListenerRecord& inRecord, std::size_t inMask) noexcept
{
    const std::uint64_t word = inRecord.IdentityWord();
    return static_cast<std::size_t>((word * 0x9E3779B97F4A7C15ull) >> 32) & inMask;
}

// The guarded calls of a delivery, one per listener, each a small functor
// that boost::function keeps without an allocation and calls without a
// further indirection. Each returns 1 when it called its listener and 0 when
// it passed over it, for the broadcast's count of deliveries.

// To a raw-pointer listener. The record's listener cannot change between the
// lock section that starts the delivery and this call, so it is carried here
// instead of the record.
struct RawDelivery {
    Listener* mListener;
    const Message* mMessage;

    int operator()() const
    {
        if (mListener->IsListening()) {
            mListener->ProcessMessage(*mMessage);
            return 1;
        }
        return 0;
    }
};

// To a record of another kind; mRecord is the broadcast's own copy on its
// stack, which keeps the handle that the delivery locks.
struct RecordDelivery {
    const ListenerRecord* mRecord;
    const Message* mMessage;

    int operator()() const
    {
        const ListenerRecord& record = *mRecord;
        const Message& message = *mMessage;
        // The kind that the record does not hold locks to nothing, which its empty
        // handle tells without any call.
        int delivered = 0;
        InterfaceRef<ISafeListener, ISafeListener> safeListener;
        if (record.GetSafeListenerBlock() != nullptr) {
            safeListener = record.LockSafeListener();
            if (safeListener != nullptr) {
                safeListener->ReceiveMessage(message);
                delivered = 1;
            }
        }
        // Weak listeners hear every message, whatever their listen flag says.
        boost::shared_ptr<Listener> weakListener = record.LockWeakListener();
        if (weakListener) {
            weakListener->ProcessMessage(message);
            delivered = 1;
        }
        // weakListener goes first (possibly destroying its listener, with no lock
        // held), then safeListener.
        return delivered;
    }
};

// Runs inDelivery inside the error manager's guarded call and returns its
// result, or -1 when the guarded call contained its failure. The process's
// own manager is stood in for by the same try around a direct call, which
// costs nothing until a listener fails; any other manager gets the call as a
// boost::function.
template <bool kDirect, class Delivery>
inline int RunGuardedDelivery(hesk::config::ErrorManager* inManager,
                              std::integral_constant<bool, kDirect>, const Delivery& inDelivery)
{
    if (kDirect) {
        try {
            return inDelivery();
        } catch (...) {
            return hesk::config::ErrorManager::HandleGuardedFailure();
        }
    }
    return inManager->RunGuarded(boost::function<int()>(inDelivery));
}

// Contract reports run the host's report handler, which may call the
// library, wait for another thread or throw: they are made with no lock of
// the library held. The record is not added.
void ReportRelayCycle()
{
    Contract::Report("!ClosesRelayCycle(inListener)", "Vorn::Broadcaster::AddListener", kSourcePath,
                     __LINE__);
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
// last one and run any code of the host. Most lock sections test one host
// object at most: its reference has a place of its own.
class TakenReferences {
public:
    TakenReferences() = default;
    TakenReferences(const TakenReferences&) = delete;
    TakenReferences& operator=(const TakenReferences&) = delete;
    ~TakenReferences() { GiveBack(); }

    bool Empty() const noexcept { return mFirst == nullptr; }
    // Makes room for one more before a test takes a reference, so that a failed
    // allocation never strands one.
    void Reserve()
    {
        if (mFirst != nullptr && mMore.size() == mMore.capacity()) {
            mMore.reserve(2 * mMore.capacity());
        }
    }
    void Add(IRefCountedInterface* inReference) noexcept
    {
        if (mFirst == nullptr) {
            mFirst = inReference;
        } else {
            mMore.push_back(inReference);
        }
    }
    // The last taken first.
    void GiveBack()
    {
        while (!mMore.empty()) {
            IRefCountedInterface* const reference = mMore.back();
            mMore.pop_back();
            reference->Release();
        }
        if (IRefCountedInterface* const reference = mFirst) {
            mFirst = nullptr;
            reference->Release();
        }
    }

private:
    IRefCountedInterface* mFirst = nullptr;
    boost::container::small_vector<
        IRefCountedInterface*, 2,
        hesk::utility::SmallBlockAllocator::STLAllocator<IRefCountedInterface*>>
        mMore;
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

void Broadcaster::ReportDuplicateWait()
{
    Contract::Report("mGateMap.find(inListener) == mGateMap.end()",
                     "Vorn::Broadcaster::RemoveListener", kSourcePath, __LINE__);
}

Broadcaster::Broadcaster() : mMutex(hesk::threads::LockOrder::kBroadcaster), mBroadcasting(true) {}

Broadcaster::Broadcaster(const Broadcaster& inOther)
    : mMutex(hesk::threads::LockOrder::kBroadcaster),
      mBroadcasting(inOther.mBroadcasting.load(std::memory_order_relaxed))
{
}

Broadcaster::~Broadcaster()
{
    hesk::threads::ScopedLock edges(RegistrationEdges::Lock(), "Broadcaster::~Broadcaster");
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
    Addition addition = Addition::kAlreadyHeld;
    {
        hesk::threads::ScopedLock edges(RegistrationEdges::Lock(), "Broadcaster::AddListener4");
        addition = AddListenerRecord(ListenerRecord(inListener));
        if (addition == Addition::kAdded) {
            inListener->AddBroadcaster(this);
        }
    }
    if (addition == Addition::kClosesRelayCycle) {
        ReportRelayCycle();
    }
}

void Broadcaster::AddListener(const boost::weak_ptr<Listener>& inListener)
{
    if (!inListener.lock()) {
        Contract::Report("inListener.lock() != NULL", "Vorn::Broadcaster::AddListener", kSourcePath,
                         __LINE__);
    }
    if (AddListenerRecord(ListenerRecord(inListener)) == Addition::kClosesRelayCycle) {
        ReportRelayCycle();
    }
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
    if (AddListenerRecord(MakeSafeListenerRecord(inListener)) == Addition::kClosesRelayCycle) {
        ReportRelayCycle();
    }
}

void Broadcaster::RemoveListener(Listener* inListener, bool inRemoveBroadcaster)
{
    if (inListener == nullptr) {
        Contract::Report("inListener != NULL", "Vorn::Broadcaster::RemoveListener", kSourcePath,
                         __LINE__);
        return;
    }
    boost::shared_ptr<hesk::threads::Gate> gate;
    bool report = false;
    const auto detach = [&](bool inReported) {
        hesk::threads::ScopedLock edges(RegistrationEdges::Lock(), "Broadcaster::RemoveListener3");
        gate = DetachListenerRecord(ListenerRecord(inListener), inReported, report);
        if (inRemoveBroadcaster && !report) {
            inListener->RemoveBroadcaster(this);
        }
    };
    detach(false);
    if (report) {
        ReportDuplicateWait();
        detach(true);
    }
    if (gate) {
        gate->PassThrough(-1);
    }
    // The gate covers this broadcaster's deliveries to the listener while it
    // held it; one that began before this call may have run on after the
    // listener left (a handler that removed itself), or through another
    // broadcaster: the removal returns only once those have ended too.
    if (!ThreadManager::CurrentThreadIsMainThread()) {
        inListener->WaitForEarlierDeliveries();
    }
}

void Broadcaster::LeaveEveryBroadcaster(Listener& ioListener, const char* inLabel)
{
    // The removals are made under the edge lock, which no wait may hold; the
    // gates of those that have to wait are passed after it is released.
    boost::container::small_vector<boost::shared_ptr<hesk::threads::Gate>, 2> gates;
    unsigned duplicateWaits = 0;
    {
        hesk::threads::ScopedLock edges(RegistrationEdges::Lock(), inLabel);
        const ListenerRecord self(&ioListener);
        for (Broadcaster* broadcaster : ioListener.mBroadcasters) {
            if (broadcaster != nullptr) {
                bool report = false;
                boost::shared_ptr<hesk::threads::Gate> gate =
                    broadcaster->DetachListenerRecord(self, false, report);
                if (report) {
                    ++duplicateWaits;
                    gate = broadcaster->DetachListenerRecord(self, true, report);
                }
                if (gate) {
                    gates.push_back(std::move(gate));
                }
            }
        }
        ioListener.mBroadcasters.clear();
    }
    // Reported as each broadcaster's removal reports it, with the lock released.
    for (; duplicateWaits != 0; --duplicateWaits) {
        ReportDuplicateWait();
    }
    for (const auto& gate : gates) {
        gate->PassThrough(-1);
    }
}

void Broadcaster::EndSubscription(Listener& ioListener)
{
    // The back-list is the only record of where the subscription listens that
    // cannot dangle: a broadcaster, or a station that the registry has given
    // up (retired, or destroyed, perhaps with another registered under the
    // identifier since), takes itself out of it under the same lock before it
    // goes. So neither the target pointer nor the identifier is looked at.
    LeaveEveryBroadcaster(ioListener, "Broadcaster::EndSubscription");
    // No broadcaster holds the listener any more, so no delivery to it
    // begins. The gates cover the broadcasts that were delivering to it
    // through those broadcasters; the count covers every delivery, whichever
    // broadcaster it went through. On the main thread every delivery in
    // progress is on this thread's own stack and ends after this returns.
    if (!ThreadManager::CurrentThreadIsMainThread()) {
        ioListener.WaitForDeliveries(0);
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
    return mListeners.size() != mDropped;
}

Broadcaster::Addition Broadcaster::AddListenerRecord(const ListenerRecord& inRecord)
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
        return Addition::kClosesRelayCycle;
    }
    hesk::threads::ScopedLock lock(mMutex, "Broadcaster::AddListener");
    if (HasListenerRecord(inRecord)) {
        return Addition::kAlreadyHeld;
    }
    ReserveIndex();
    const bool slotsMove = mListeners.Full();
    mListeners.push_front(inRecord);
    --mFront;
    if (slotsMove) {
        RebuildIndex();
    } else if (!mIndex.empty()) {
        IndexSlot(mListeners.SlotOf(0));
    }
    // Every broadcast in progress stays at the listener it was at, counted
    // from mFront; the new one lies before all of them, so none of them
    // reaches it.
    return Addition::kAdded;
}

std::size_t Broadcaster::FindRecord(const ListenerRecord& inRecord) const
{
    // Most searches are for raw-pointer records, which compare in one word. A
    // dropped record equals none that is searched for.
    const bool oneWord = inRecord.HoldsNoHandle();
    const auto equal = [&inRecord, oneWord](const ListenerRecord& inHeld) {
        return oneWord ? ListenerRecord::EqualsRecordWithoutHandle(inHeld, inRecord)
                       : inHeld == inRecord;
    };
    if (mIndex.empty()) {
        const std::size_t found = mListeners.FindFirst(equal);
        CountRecordSteps(found + 1);
        return found;
    }
    const std::size_t mask = mIndex.size() - 1;
    std::size_t steps = 1;
    for (std::size_t entry = IndexHome(inRecord, mask); mIndex[entry] != kNoSlot;
         entry = (entry + 1) & mask, ++steps) {
        if (equal(mListeners.AtSlot(mIndex[entry]))) {
            CountRecordSteps(steps);
            return mListeners.IndexOfSlot(mIndex[entry]);
        }
    }
    CountRecordSteps(steps);
    return mListeners.size();
}

void Broadcaster::ReserveIndex()
{
    const std::size_t records = mListeners.size() - mDropped + 1;
    if (mIndex.empty() ? records <= kIndexThreshold : 2 * (mIndexed + 1) <= mIndex.size()) {
        return;
    }
    // Never more than half full, so that a probe is short; made a quarter full
    // when it grows, so that it is rebuilt once per doubling of the records.
    std::size_t entries = 2 * kIndexThreshold;
    while (entries <= 2 * records) {
        entries *= 2;
    }
    decltype(mIndex) index(entries, kNoSlot);
    mIndex.swap(index);
    RebuildIndex();
}

void Broadcaster::IndexSlot(std::size_t inSlot) noexcept
{
    const std::size_t mask = mIndex.size() - 1;
    std::size_t entry = IndexHome(mListeners.AtSlot(inSlot), mask);
    std::size_t steps = 1;
    while (mIndex[entry] != kNoSlot) {
        entry = (entry + 1) & mask;
        ++steps;
    }
    mIndex[entry] = static_cast<std::uint32_t>(inSlot);
    ++mIndexed;
    CountRecordSteps(steps);
}

void Broadcaster::UnindexSlot(std::size_t inSlot) noexcept
{
    const std::size_t mask = mIndex.size() - 1;
    std::size_t hole = IndexHome(mListeners.AtSlot(inSlot), mask);
    std::size_t steps = 1;
    while (mIndex[hole] != inSlot) {
        hole = (hole + 1) & mask;
        ++steps;
    }
    // Linear probing without markers: each entry after the hole, up to the
    // next free one, moves into the hole unless the hole lies before its home.
    for (std::size_t entry = (hole + 1) & mask; mIndex[entry] != kNoSlot;
         entry = (entry + 1) & mask, ++steps) {
        const std::size_t home = IndexHome(mListeners.AtSlot(mIndex[entry]), mask);
        if (((entry - home) & mask) >= ((entry - hole) & mask)) {
            mIndex[hole] = mIndex[entry];
            hole = entry;
        }
    }
    mIndex[hole] = kNoSlot;
    --mIndexed;
    CountRecordSteps(steps);
}

void Broadcaster::RebuildIndex() noexcept
{
    if (mIndex.empty()) {
        return;
    }
    std::fill(mIndex.begin(), mIndex.end(), kNoSlot);
    mIndexed = 0;
    for (std::size_t i = 0; i < mListeners.size(); ++i) {
        if (!mListeners[i].IsDropped()) {
            IndexSlot(mListeners.SlotOf(i));
        }
    }
}

void Broadcaster::DropRecord(std::size_t inPosition) noexcept
{
    if (!mIndex.empty()) {
        UnindexSlot(mListeners.SlotOf(inPosition));
    }
    mListeners[inPosition].MarkDropped();
    ++mDropped;
}

void Broadcaster::TidyDropped(bool inAll) noexcept
{
    if (mDropped == 0 || !mBroadcasts.empty()) {
        return;
    }
    // Taking records off either end moves no other record, so the index stays
    // as it is.
    std::size_t steps = 0;
    while (!mListeners.empty() && mListeners[0].IsDropped()) {
        mListeners.pop_front();
        ++mFront;
        --mDropped;
        ++steps;
    }
    while (!mListeners.empty() && mListeners[mListeners.size() - 1].IsDropped()) {
        mListeners.pop_back();
        --mDropped;
        ++steps;
    }
    CountRecordSteps(steps);
    if (mDropped == 0 || (!inAll && 2 * mDropped <= mListeners.size())) {
        return;
    }
    CountRecordSteps(mListeners.size());
    mListeners.RemoveIf([](const ListenerRecord& inHeld) { return inHeld.IsDropped(); });
    mDropped = 0;
    if (mListeners.size() <= kIndexThreshold / 2) {
        decltype(mIndex)().swap(mIndex);
        mIndexed = 0;
    } else {
        RebuildIndex();
    }
}

std::uint64_t Broadcaster::RecordStepsForTesting() noexcept
{
    return sRecordSteps.load(std::memory_order_relaxed);
}

bool Broadcaster::HasListenerRecord(const ListenerRecord& inRecord)
{
    hesk::threads::ScopedLock lock(mMutex, "Broadcaster::HasListener");
    return FindRecord(inRecord) != mListeners.size();
}

void Broadcaster::RemoveListenerRecord(const ListenerRecord& inRecord)
{
    bool report = false;
    boost::shared_ptr<hesk::threads::Gate> gate = DetachListenerRecord(inRecord, false, report);
    if (report) {
        ReportDuplicateWait();
        gate = DetachListenerRecord(inRecord, true, report);
    }
    if (gate) {
        // Whoever opens the gate has already forgotten this removal: once
        // through, it touches nothing of the broadcaster.
        gate->PassThrough(-1);
    }
}

boost::shared_ptr<hesk::threads::Gate> Broadcaster::DetachListenerRecord(
    const ListenerRecord& inRecord, bool inReported, bool& outReport)
{
    hesk::threads::ScopedLock lock(mMutex, "Broadcaster::RemoveListener1");
    outReport = false;
    const std::size_t found = FindRecord(inRecord);
    if (found == mListeners.size()) {
        return boost::shared_ptr<hesk::threads::Gate>();
    }
    // A removal of this listener still waits. This removal keeps an entry of
    // its own beside it (mGateMap is a multimap), and each waits only for the
    // deliveries that it counted.
    if (!inReported && !mGateMap.empty() && mGateMap.find(inRecord) != mGateMap.end()) {
        outReport = true;
        return boost::shared_ptr<hesk::threads::Gate>();
    }
    return DetachRecordAt(found, inRecord);
}

boost::shared_ptr<hesk::threads::Gate> Broadcaster::DetachRecordAt(std::size_t inPosition,
                                                                   const ListenerRecord& inRecord)
{
    boost::shared_ptr<hesk::threads::Gate> gate;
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

    // The record keeps its place, marked dropped, while broadcasts are in
    // progress: one beyond it stays at its listener, one at it goes on with
    // the listener that followed, one before it passes over it.
    DropRecord(inPosition);
    TidyDropped(false);
    return gate;
}

void Broadcaster::DropDeadRecord(std::size_t inPosition, const ListenerRecord& inRecord)
{
    // A removal as any other, under its own label, but at the position that
    // the broadcast already knows. On the main thread it never waits.
    hesk::threads::ScopedLock lock(mMutex, "Broadcaster::RemoveListener1");
    DetachRecordAt(inPosition, inRecord);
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
        Diagnostics::Internal::BroadcastOffMainThread(*this, inMessage);
        return;
    }
    if (!mBroadcasting.load(std::memory_order_relaxed)) {
        Diagnostics::Internal::BroadcastNotBroadcasting(*this, inMessage);
        return;
    }
    Diagnostics::Internal::CountBroadcast();
    hesk::config::ErrorManager* const errorManager = hesk::config::ErrorManager::Get(false);
    const bool directGuard = errorManager->RunsGuardedCallsByDefault();

    // The record delivered to now; its entry in mBroadcasts points to it. It is
    // replaced only under the lock, in the section that ends the delivery.
    ListenerRecord currentRecord;
    // The raw-pointer listener delivered to now, on this thread's chain.
    DeliveryFrames::Scope delivery(inMessage, *this);
    TakenReferences taken;

    // Takes the broadcast's entry off the stack when a failure leaves the
    // broadcast, and settles the delivery and the gates as the broadcast would
    // have.
    struct FailureGuard {
        Broadcaster& mBroadcaster;
        DeliveryFrames::Frame& mFrame;
        std::size_t mEntryIndex = 0;
        bool mEntered = false;
        // Set by the first delivery and left set: a failure in a later lock
        // section finishes the last delivery again, which changes nothing, as
        // no removal can have begun to wait for it meanwhile.
        bool mDelivered = false;
        bool mDone = false;

        ~FailureGuard()
        {
            if (mDone || !mEntered) {
                return;
            }
            EndRawDelivery(mFrame.mListener);
            hesk::threads::ScopedLock lock(mBroadcaster.mMutex, "Broadcaster::BroadcastMessage2");
            if (mDelivered) {
                mBroadcaster.FinishDelivery(mEntryIndex);
            }
            // Broadcasts nested in this one have already taken theirs off.
            mBroadcaster.mBroadcasts.pop_back();
            mBroadcaster.TidyDropped(true);
            mBroadcaster.OpenRemainingGates();
        }
    };

    FailureGuard guard{*this, delivery.mFrame};

    // What the search of a lock section found, from inPosition on, when the
    // record there is not a raw-pointer one: the next record to deliver to,
    // dropping dead records on the way. mRaw is the raw-pointer listener to
    // deliver to; null with mDeliver true when currentRecord now holds the
    // record of another kind to deliver to; null with mDeliver false at the
    // end of the broadcast. mPosition is the position found.
    struct Found {
        Listener* mRaw;
        std::size_t mPosition;
        bool mDeliver;
    };
    const auto seekOther = [&](std::size_t inPosition) __attribute__((noinline))
                           HESK_REQUIRES(mMutex)
                               ->Found
    {
        for (std::size_t position = inPosition;; ++position) {
            const std::size_t index = position - mFront;
            if (index >= mListeners.size()) {
                return Found{nullptr, position, false};
            }
            const ListenerRecord& candidate = mListeners[index];
            // Raw-pointer records, the most common, are always alive.
            if (Listener* const raw = candidate.GetRawListener()) {
                return Found{raw, position, true};
            }
            if (!candidate.IsAliveCallsOut()) {
                // Testing runs no code here, so nothing can move meanwhile.
                // A dropped record is never alive, and passed over.
                if (candidate.IsAlive()) {
                    currentRecord = candidate;
                    return Found{nullptr, position, true};
                }
                if (!candidate.IsDropped()) {
                    const ListenerRecord dead = candidate;
                    DropDeadRecord(index, dead);
                }
                continue;
            }
            // The test runs host code (QueryInterface), which may add and
            // remove records, this one included; it does not touch the record
            // again once it has called out, and a record at a position is
            // only ever replaced by its dropped mark while broadcasts are in
            // progress, so its block tells whether it is still there.
            taken.Reserve();
            WeakReferenceBlock* const block = candidate.GetSafeListenerBlock();
            IRefCountedInterface* reference = nullptr;
            const bool alive = candidate.IsAliveDeferringRelease(&reference);
            if (reference != nullptr) {
                taken.Add(reference);
            }
            const std::size_t now = position - mFront;
            if (now >= mListeners.size()) {
                continue;
            }
            const ListenerRecord& there = mListeners[now];
            if (there.GetSafeListenerBlock() != block) {
                continue;
            }
            if (alive) {
                currentRecord.AssignSafeListener(there);
                return Found{nullptr, position, true};
            }
            const ListenerRecord dead = there;
            DropDeadRecord(now, dead);
        }
    };

    // The deliveries, with the guarded call chosen once per broadcast.
    const auto deliverAll = [&](auto inDirectGuard) {
        // The broadcast's position as a count from the records' front mark
        // (mFront): an addition at the front lowers the mark, which keeps
        // every broadcast in progress at its listener without touching its
        // state.
        std::size_t position = 0;
        Listener* raw = nullptr;
        // Listeners called, added to the counters once at the end.
        std::uint64_t delivered = 0;

        // The part of a lock section after the previous delivery has been
        // finished: finds the next listener and begins the delivery to it.
        // False at the end of the broadcast, with its entry taken off.
        const auto beginNext = [&]() HESK_REQUIRES(mMutex) -> bool {
            ++position;
            const std::size_t index = position - mFront;
            const bool inRange = index < mListeners.size();
            if (inRange && (raw = mListeners[index].GetRawListener()) == nullptr &&
                mListeners[index].IsLiveWeakListener()) {
                // The next most common kind, whose test reads the record only.
                currentRecord.AssignWeakListener(mListeners[index]);
                return true;
            }
            if (!inRange || raw == nullptr) {
                bool deliver = false;
                if (inRange) {
                    const Found found = seekOther(position);
                    position = found.mPosition;
                    raw = found.mRaw;
                    deliver = found.mDeliver;
                }
                if (!deliver) {
                    mBroadcasts.pop_back();
                    TidyDropped(true);
                    guard.mDone = true;
                    return false;
                }
                if (raw == nullptr) {
                    return true;
                }
            }
            currentRecord.AssignRawListener(raw);
            delivery.mFrame.mListener = raw;
            raw->BeginDelivery();
            return true;
        };

        bool more = false;
        {
            hesk::threads::ScopedLock lock(mMutex, "Broadcaster::BroadcastMessage1");
            mBroadcasts.push_back(BroadcastEntry{&currentRecord});
            guard.mEntryIndex = mBroadcasts.size() - 1;
            guard.mEntered = true;
            position = mFront - 1;
            more = beginNext();
            guard.mDelivered = more;
        }
        const std::size_t entryIndex = guard.mEntryIndex;
        while (more) {
            // False when a host object's last Release, given back below,
            // destroyed the raw listener before its delivery began: like a
            // removal before the broadcast reached it, it receives nothing.
            bool delivers = true;
            if (!taken.Empty()) {
                taken.GiveBack();
                delivers = raw == nullptr || delivery.mFrame.mListener != nullptr;
            }
            if (delivers) {
                int outcome = 0;
                if (raw != nullptr) {
                    outcome = RunGuardedDelivery(errorManager, inDirectGuard,
                                                 RawDelivery{raw, &inMessage});
                } else {
                    outcome = RunGuardedDelivery(errorManager, inDirectGuard,
                                                 RecordDelivery{&currentRecord, &inMessage});
                }
                // The guarded call gives -1 when it contained the listener's
                // failure: that listener was called too.
                delivered += outcome != 0 ? 1 : 0;
                if (outcome < 0) {
                    Diagnostics::Internal::ListenerFailed(*this, inMessage);
                }
                // Ended before the next lock section lets the removals that
                // wait for this delivery through: a destructor waiting for it
                // finds it ended.
                EndRawDelivery(delivery.mFrame.mListener);
                if (delivery.mFrame.mStationsWait) {
                    // A station that the registry gave up during the delivery,
                    // and that the delivery's listener may still have been
                    // inside.
                    delivery.mFrame.mStationsWait = false;
                    StationRegistry::Internal::DestroyRetiredAtDeliveryEnd();
                }
            }

            hesk::threads::ScopedLock lock(mMutex, "Broadcaster::BroadcastMessage1");
            // The map is empty unless worker-thread removals wait.
            if (!mGateMap.empty()) {
                FinishDelivery(entryIndex);
            }
            more = beginNext();
        }
        Diagnostics::Internal::CountDeliveries(delivered);
    };
    if (directGuard) {
        deliverAll(std::true_type());
    } else {
        deliverAll(std::false_type());
    }
    if (!taken.Empty()) {
        taken.GiveBack();
    }

    hesk::threads::ScopedLock lock(mMutex, "Broadcaster::BroadcastMessage2");
    OpenRemainingGates();
}

}  // namespace Vorn
