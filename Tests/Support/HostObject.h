// HostObject: a host's reference-counted object that listens through
// ISafeListener and hands out weak references through IWeakReferenceCapable.
//
// It keeps its count in its weak-reference block, and before it dies it makes
// every later lock fail (the count is left far below zero and the target is
// cleared). It records what it hears in a DeliveryLog and counts the calls the
// library makes on it.
#pragma once

#include <atomic>
#include <string>

#include "Support/RecordingListener.h"
#include "VornMessaging.h"

namespace VornTest {

// Gives back one reference of a host object that keeps its count in its
// weak-reference block. Returns the count left; at 0 the last reference has
// gone: every later lock of the block fails (the count is left far below zero
// and the target cleared), and the caller deletes the object.
std::int32_t ReleaseBlockReference(Vorn::WeakReferenceBlock& ioBlock);

class HostObject final : public Vorn::ISafeListener, public Vorn::IWeakReferenceCapable {
public:
    // A new object with one reference, which the returned InterfaceRef owns.
    static Vorn::InterfaceRef<Vorn::ISafeListener> Create(std::string inName, DeliveryLog& inLog,
                                                          bool inWeakReferenceCapable = true);

    // ISafeListener and IWeakReferenceCapable share one count.
    std::int32_t AddRef() override;
    std::int32_t Release() override;
    std::int32_t QueryInterface(const hesk::utility::Guid& inIID, void** outInterface) override;
    void ReceiveMessage(const Vorn::Message& inMessage) override;
    Vorn::WeakReference GetWeakReference() override;

    std::int32_t RefCount() const;
    int QueryInterfaceCalls() const { return mQueryInterfaceCalls.load(); }
    int ReceiveCalls() const { return mReceiveCalls.load(); }

    // Drops every reference, as if the last owner had let go: the object dies.
    static void Kill(Vorn::InterfaceRef<Vorn::ISafeListener>& ioReference);

    // Live HostObjects in the process.
    static int LiveObjects();

private:
    HostObject(std::string inName, DeliveryLog& inLog, bool inWeakReferenceCapable);
    ~HostObject();

    std::string mName;
    DeliveryLog* mLog;
    bool mWeakReferenceCapable;
    Vorn::WeakReference mWeakReference;
    std::atomic<int> mQueryInterfaceCalls{0};
    std::atomic<int> mReceiveCalls{0};
};

}  // namespace VornTest
