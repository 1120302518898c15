/*
 * Builds the receivers for each contender, connects them to its sender and checks their counters
 * afterwards. A constructor creates N receivers and registers them; the broadcasts then end in one
 * of the small receiving functions here, which add the message's value to mCount. CountsAddUp()
 * turns a number of broadcasts into the expected counter value and compares every receiver with
 * it, so a missed or doubled delivery shows up. The host object additionally carries its own
 * reference count, kept in the block of its weak reference, so that strong and weak holders work
 * on the same number.
 */
#include "Contenders.h"

#include <climits>
#include <cstdlib>

namespace VornBench {

namespace {

// Receivers add up values, not calls, so the broadcasts are scaled first: 210 broadcasts of value
// 3 must leave 630 in every counter.
template <class Counted>
bool EachCounted(const Counted& inReceivers, std::uint64_t inBroadcasts)
{
    return EachHeard(inReceivers, inBroadcasts * kTickValue);
}

// Works for any vector of unique_ptr: element_type names the receiver class to create. Each
// receiver gets a heap block of its own, and only the pointers lie side by side.
template <class Owned>
void MakeReceivers(Owned& outOwned, int inCount)
{
    outOwned.reserve(static_cast<std::size_t>(inCount));
    for (int i = 0; i < inCount; ++i) {
        outOwned.push_back(std::make_unique<typename Owned::value_type::element_type>());
    }
}

}  // namespace

void CountingListener::ListenToMessage(const Vorn::Message& inMessage)
{
    // The message ID is compared before the downcast, because static_cast checks nothing at run
    // time; any other message is ignored.
    if (inMessage.GetMessageID() == Tick::GetClassMessageID()) {
        mCount += static_cast<const Tick&>(inMessage).mValue;
    }
}

Vorn::InterfaceRef<Vorn::ISafeListener> CountingHostObject::Create(CountingHostObject** outObject)
{
    auto* object = new CountingHostObject;
    *outObject = object;
    // Adopt takes over the reference the object was born with, so the count stays 1. The raw
    // pointer in outObject owns nothing and is valid only while some reference is held.
    return Vorn::InterfaceRef<Vorn::ISafeListener>::Adopt(object);
}

// The count starts at 1 inside the weak reference's block; the object has no counter member of its
// own.
CountingHostObject::CountingHostObject()
    : mWeakReference(Vorn::WeakReference::Create(static_cast<Vorn::ISafeListener*>(this), 1))
{
    if (mWeakReference.empty()) {
        std::abort();  // out of memory while setting up a benchmark
    }
}

std::int32_t CountingHostObject::AddRef()
{
    // fetch_add returns the old value, hence the + 1. Relaxed order is enough, since the caller
    // already holds a reference that keeps the object alive.
    return mWeakReference.GetBlock()->mRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Drops one reference and returns how many remain. A failed exchange reloads count, so the loop
// decides again with the current value: if it read 2 and another thread released meanwhile, the
// next round sees 1 and takes the destroying branch.
std::int32_t CountingHostObject::Release()
{
    Vorn::WeakReferenceBlock* block = mWeakReference.GetBlock();
    std::int32_t count = block->mRefCount.load(std::memory_order_relaxed);
    for (;;) {
        if (count == 1) {
            // The last reference: every later lock must fail before the
            // object goes.
            if (block->mRefCount.compare_exchange_weak(count, INT_MIN / 2,
                                                       std::memory_order_acq_rel)) {
                // The target is cleared before the delete, so the block, which weak references may
                // still share, no longer points to the object.
                block->mTarget.store(nullptr, std::memory_order_release);
                delete this;
                return 0;
            }
        } else if (block->mRefCount.compare_exchange_weak(count, count - 1,
                                                          std::memory_order_acq_rel)) {
            return count - 1;
        }
    }
}

// Compares the requested identifier with the two supported interfaces. The casts matter because
// the two bases lie at different addresses within the object. An unknown identifier returns -1 and
// leaves outInterface untouched.
std::int32_t CountingHostObject::QueryInterface(const hesk::utility::Guid& inIID,
                                                void** outInterface)
{
    if (inIID == Vorn::ISafeListener::kInterfaceID) {
        *outInterface = static_cast<Vorn::ISafeListener*>(this);
        return 0;
    }
    if (inIID == Vorn::IWeakReferenceCapable::kInterfaceID) {
        *outInterface = static_cast<Vorn::IWeakReferenceCapable*>(this);
        return 0;
    }
    return -1;
}

void CountingHostObject::ReceiveMessage(const Vorn::Message& inMessage)
{
    if (inMessage.GetMessageID() == Tick::GetClassMessageID()) {
        mCount += static_cast<const Tick&>(inMessage).mValue;
    }
}

Vorn::WeakReference CountingHostObject::GetWeakReference()
{
    return mWeakReference;
}

Receiver::~Receiver() = default;

void CountingReceiver::Receive(const Payload& inPayload)
{
    mCount += inPayload.mValue;
}

void CountingReceiver::OnPayload(const Payload& inPayload)
{
    mCount += inPayload.mValue;
}

VornRawContender::VornRawContender(int inListeners)
{
    MakeReceivers(mListeners, inListeners);
    for (const auto& listener : mListeners) {
        mBroadcaster.AddListener(listener.get());
    }
}

bool VornRawContender::CountsAddUp(std::uint64_t inBroadcasts) const
{
    return EachCounted(mListeners, inBroadcasts);
}

VornWeakContender::VornWeakContender(int inListeners)
{
    mListeners.reserve(static_cast<std::size_t>(inListeners));
    for (int i = 0; i < inListeners; ++i) {
        mListeners.push_back(boost::shared_ptr<CountingListener>(new CountingListener));
        // The broadcaster gets only a weak_ptr; the shared_ptr in mListeners is what keeps the
        // listener alive.
        mBroadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(mListeners.back()));
    }
}

bool VornWeakContender::CountsAddUp(std::uint64_t inBroadcasts) const
{
    return EachCounted(mListeners, inBroadcasts);
}

VornSafeContender::VornSafeContender(int inListeners)
{
    for (int i = 0; i < inListeners; ++i) {
        CountingHostObject* object = nullptr;
        mReferences.push_back(CountingHostObject::Create(&object));
        // The plain pointer serves only to read mCount later, which the interface does not offer;
        // mReferences keeps the object alive for it.
        mObjects.push_back(object);
        mBroadcaster.AddListener(mReferences.back());
    }
}

bool VornSafeContender::CountsAddUp(std::uint64_t inBroadcasts) const
{
    return EachCounted(mObjects, inBroadcasts);
}

VornStationContender::VornStationContender(int inListeners)
    : mStationID(Vorn::StationRegistry::RegisterUniqueStation())
{
    MakeReceivers(mListeners, inListeners);
    for (const auto& listener : mListeners) {
        Vorn::StationUtils::AddListener(mStationID, listener.get());
    }
}

// The body runs before the members are destroyed, so the listeners still exist while the station
// lets go of them.
VornStationContender::~VornStationContender()
{
    // Destroys the station now (this is the main thread and nobody retains it);
    // the listeners are detached from it on the way.
    Vorn::StationRegistry::DisposeStation(mStationID);
}

bool VornStationContender::CountsAddUp(std::uint64_t inBroadcasts) const
{
    return EachCounted(mListeners, inBroadcasts);
}

VirtualLoopContender::VirtualLoopContender(int inListeners)
{
    MakeReceivers(mOwned, inListeners);
    for (const auto& receiver : mOwned) {
        // The loop runs over base-class pointers, so each call goes through Receiver's virtual
        // function; mOwned keeps the objects alive.
        mReceivers.push_back(receiver.get());
    }
}

bool VirtualLoopContender::CountsAddUp(std::uint64_t inBroadcasts) const
{
    return EachCounted(mOwned, inBroadcasts);
}

Signals2Contender::Signals2Contender(int inListeners)
{
    MakeReceivers(mOwned, inListeners);
    for (const auto& receiver : mOwned) {
        CountingReceiver* target = receiver.get();
        mSignal.connect([target](const Payload& inPayload) { target->OnPayload(inPayload); });
    }
}

bool Signals2Contender::CountsAddUp(std::uint64_t inBroadcasts) const
{
    return EachCounted(mOwned, inBroadcasts);
}

SigcContender::SigcContender(int inListeners)
{
    MakeReceivers(mOwned, inListeners);
    for (const auto& receiver : mOwned) {
        mSignal.connect(sigc::mem_fun(*receiver, &CountingReceiver::OnPayload));
    }
}

bool SigcContender::CountsAddUp(std::uint64_t inBroadcasts) const
{
    return EachCounted(mOwned, inBroadcasts);
}

}  // namespace VornBench
