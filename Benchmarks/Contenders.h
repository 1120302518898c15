// Contenders.h: the work every broadcast benchmark measures, done by
// VornMessaging and by its peers.
//
//   Tick, Payload          the 16-byte message of our library and of the peers.
//   CountingListener       a Vorn::Listener that adds each Tick's value to its
//                          own counter.
//   CountingHostObject     a host object that does the same through
//                          ISafeListener.
//   CountingReceiver       the peers' receiver, reached by a virtual call or
//                          through a signal's slot.
//   *Contender             N receivers on one sender: Broadcast() delivers one
//                          message to all of them, CountsAddUp(k) tells whether
//                          each receiver has counted exactly k deliveries.
//
// The receivers' functions are defined out of line (Contenders.cpp), so no
// contender gets its receivers inlined or devirtualised into the loop: every
// contender pays one real call per receiver, as the library does.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <sigc++/sigc++.h>

#include "VornMessaging.h"

namespace VornBench {

// What every receiver adds to its counter per delivery.
constexpr std::uint32_t kTickValue = 3;

class Tick : public Vorn::MessageImpl<Tick> {
public:
    explicit Tick(std::uint32_t inValue) : mValue(inValue) {}
    std::uint32_t mValue;
};
static_assert(sizeof(Tick) == 16, "the benchmarks' message is 16 bytes");

struct Payload {
    std::uint32_t mValue;
    std::uint32_t mSpare[3];
};
static_assert(sizeof(Payload) == 16, "the peers' message is 16 bytes");

class CountingListener : public Vorn::Listener {
public:
    void ListenToMessage(const Vorn::Message& inMessage) override;
    std::uint64_t mCount = 0;
};

class CountingHostObject final : public Vorn::ISafeListener, public Vorn::IWeakReferenceCapable {
public:
    // A new object with one reference, owned by the returned InterfaceRef;
    // outObject receives the object itself, for reading its counter.
    static Vorn::InterfaceRef<Vorn::ISafeListener> Create(CountingHostObject** outObject);

    std::int32_t AddRef() override;
    std::int32_t Release() override;
    std::int32_t QueryInterface(const hesk::utility::Guid& inIID, void** outInterface) override;
    void ReceiveMessage(const Vorn::Message& inMessage) override;
    Vorn::WeakReference GetWeakReference() override;

    std::uint64_t mCount = 0;

private:
    CountingHostObject();
    ~CountingHostObject() = default;

    Vorn::WeakReference mWeakReference;
};

class Receiver {
public:
    virtual ~Receiver();
    virtual void Receive(const Payload& inPayload) = 0;
};

class CountingReceiver : public Receiver {
public:
    void Receive(const Payload& inPayload) override;
    // The same work, as a plain member function for the signals' slots.
    void OnPayload(const Payload& inPayload);
    std::uint64_t mCount = 0;
};

// Whether every receiver (held by any pointer with an mCount) has counted
// exactly inExpected.
template <class Owned>
bool EachHeard(const Owned& inReceivers, std::uint64_t inExpected)
{
    for (const auto& receiver : inReceivers) {
        if (receiver->mCount != inExpected) {
            return false;
        }
    }
    return true;
}

// Each contender owns its receivers, each allocated on its own as a host's
// objects would be.
class VornRawContender {
public:
    explicit VornRawContender(int inListeners);
    void Broadcast() { mBroadcaster.BroadcastMessage(mTick); }
    bool CountsAddUp(std::uint64_t inBroadcasts) const;

private:
    Vorn::Broadcaster mBroadcaster;
    std::vector<std::unique_ptr<CountingListener>> mListeners;
    Tick mTick{kTickValue};
};

class VornWeakContender {
public:
    explicit VornWeakContender(int inListeners);
    void Broadcast() { mBroadcaster.BroadcastMessage(mTick); }
    bool CountsAddUp(std::uint64_t inBroadcasts) const;

private:
    Vorn::Broadcaster mBroadcaster;
    std::vector<boost::shared_ptr<CountingListener>> mListeners;
    Tick mTick{kTickValue};
};

class VornSafeContender {
public:
    explicit VornSafeContender(int inListeners);
    void Broadcast() { mBroadcaster.BroadcastMessage(mTick); }
    bool CountsAddUp(std::uint64_t inBroadcasts) const;

private:
    Vorn::Broadcaster mBroadcaster;
    std::vector<Vorn::InterfaceRef<Vorn::ISafeListener>> mReferences;
    std::vector<CountingHostObject*> mObjects;
    Tick mTick{kTickValue};
};

// A station registered under a unique identifier, reached by that identifier
// for every broadcast.
class VornStationContender {
public:
    explicit VornStationContender(int inListeners);
    ~VornStationContender();
    VornStationContender(const VornStationContender&) = delete;
    VornStationContender& operator=(const VornStationContender&) = delete;
    void Broadcast() { Vorn::StationUtils::BroadcastMessage(mStationID, mTick); }
    bool CountsAddUp(std::uint64_t inBroadcasts) const;

private:
    std::vector<std::unique_ptr<CountingListener>> mListeners;
    hesk::utility::ImmutableString mStationID;
    Tick mTick{kTickValue};
};

// The limit: one virtual call per receiver over a vector of pointers.
class VirtualLoopContender {
public:
    explicit VirtualLoopContender(int inListeners);
    void Broadcast()
    {
        for (Receiver* receiver : mReceivers) {
            receiver->Receive(mPayload);
        }
    }
    bool CountsAddUp(std::uint64_t inBroadcasts) const;

private:
    std::vector<std::unique_ptr<CountingReceiver>> mOwned;
    std::vector<Receiver*> mReceivers;
    Payload mPayload{kTickValue, {}};
};

// boost::signals2 with its default (mutex) locking.
class Signals2Contender {
public:
    explicit Signals2Contender(int inListeners);
    void Broadcast() { mSignal(mPayload); }
    bool CountsAddUp(std::uint64_t inBroadcasts) const;

private:
    std::vector<std::unique_ptr<CountingReceiver>> mOwned;
    boost::signals2::signal<void(const Payload&)> mSignal;
    Payload mPayload{kTickValue, {}};
};

class SigcContender {
public:
    explicit SigcContender(int inListeners);
    void Broadcast() { mSignal.emit(mPayload); }
    bool CountsAddUp(std::uint64_t inBroadcasts) const;

private:
    std::vector<std::unique_ptr<CountingReceiver>> mOwned;
    sigc::signal<void(const Payload&)> mSignal;
    Payload mPayload{kTickValue, {}};
};

}  // namespace VornBench
