// MainThreadEventLoopAdaptor.h: the adaptor that RegisterCurrentThreadAsMainThread
// hands out: a queue of calls for the thread that created it.
#pragma once

#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "hesk/threads/MainThread.h"

namespace hesk {
namespace threads {

class MainThreadEventLoopAdaptor final : public AsyncEventLoopAdaptor {
public:
    MainThreadEventLoopAdaptor();
    ~MainThreadEventLoopAdaptor() override;

    void QueueCall(const boost::function<void()>& inCall, int inFlags) override;
    bool CanRunQueuedCalls() override;
    void RunQueuedCalls() override;
    void SetWakeUpHandler(const boost::function<void()>& inHandler) override;
    std::size_t QueuedCallCount() override;
    int GetWakeUpDescriptor() override;

private:
    // Makes mWakeUpDescriptor readable, or clears it; under mMutex, so that it
    // is readable exactly while mQueue holds calls.
    void SignalWakeUpDescriptor();
    void ClearWakeUpDescriptor();

    using Calls = std::vector<boost::function<void()>>;

    const std::thread::id mOwner;
    std::mutex mMutex;
    Calls mQueue;
    // The running batch's buffer is kept and reused, so a warm queue does not
    // allocate.
    Calls mSpare;
    boost::function<void()> mWakeUp;
    // Made on the first GetWakeUpDescriptor: a host that runs the queue by
    // other means pays no system call per batch.
    int mWakeUpDescriptor = -1;
    bool mDescriptorRequested = false;
    bool mSignalled = false;
};

}  // namespace threads
}  // namespace hesk
