// What the event-loop integration tests share.
//
//   ProgressMessage       a posted message that says who posted it.
//   CrossThreadTraffic    worker threads post messages to kStation_StatusBar
//                         and queue AsyncCallFromMainThread calls; it records,
//                         on whatever thread they arrive, each delivery and
//                         each call, and tells the test when the last one has
//                         arrived so that it can stop its loop.
//   FailureCapture        counts the failures hesk's error manager contains,
//                         while it lives.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VornMessaging.h"
#include "hesk/config/ErrorManager.h"

namespace VornTest {

class ProgressMessage : public Vorn::MessageImpl<ProgressMessage> {
public:
    explicit ProgressMessage(std::size_t inItem) : mItem(inItem) {}
    std::size_t Item() const { return mItem; }

private:
    std::size_t mItem;
};

class CrossThreadTraffic : private Vorn::Listener {
public:
    // inOnLastArrival runs on the thread that records the last expected
    // arrival, inside that delivery or call.
    CrossThreadTraffic(std::size_t inWorkers, std::size_t inItemsPerWorker,
                       std::function<void()> inOnLastArrival)
        : mWorkers(inWorkers),
          mItemsPerWorker(inItemsPerWorker),
          mOnLastArrival(std::move(inOnLastArrival)),
          mMainThread(std::this_thread::get_id()),
          mDeliveries(inWorkers * inItemsPerWorker, 0),
          mCalls(inWorkers * inItemsPerWorker, 0)
    {
        Vorn::StationUtils::AddListener(Vorn::kStation_StatusBar,
                                        static_cast<Vorn::Listener*>(this));
    }

    ~CrossThreadTraffic() override { Join(); }

    CrossThreadTraffic(const CrossThreadTraffic&) = delete;
    CrossThreadTraffic& operator=(const CrossThreadTraffic&) = delete;

    // Each worker posts a message and queues a call for each of its items.
    void Start()
    {
        for (std::size_t worker = 0; worker < mWorkers; ++worker) {
            mThreads.emplace_back([this, worker] {
                for (std::size_t i = 0; i < mItemsPerWorker; ++i) {
                    const std::size_t item = worker * mItemsPerWorker + i;
                    Vorn::StationUtils::PostMessageToUIThread(Vorn::kStation_StatusBar,
                                                              ProgressMessage(item), false);
                    Vorn::AsyncCallFromMainThread([this, item] { Arrive(mCalls, item); });
                }
            });
        }
    }

    void Join()
    {
        for (auto& thread : mThreads) {
            thread.join();
        }
        mThreads.clear();
    }

    std::size_t Expected() const { return 2 * mWorkers * mItemsPerWorker; }

    std::size_t Arrivals()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mArrivals;
    }

    // Empty when every message was delivered and every call ran exactly once,
    // all on the main thread; otherwise what went wrong.
    std::string Problems()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::ostringstream problems;
        if (mOffTheMainThread != 0) {
            problems << mOffTheMainThread << " arrivals off the main thread; ";
        }
        for (std::size_t item = 0; item < mDeliveries.size(); ++item) {
            if (mDeliveries[item] != 1) {
                problems << "message " << item << " delivered " << mDeliveries[item] << " times; ";
            }
            if (mCalls[item] != 1) {
                problems << "call " << item << " ran " << mCalls[item] << " times; ";
            }
        }
        return problems.str();
    }

private:
    void ListenToMessage(const Vorn::Message& inMessage) override
    {
        if (inMessage.GetMessageID() == ProgressMessage::GetClassMessageID()) {
            Arrive(mDeliveries, static_cast<const ProgressMessage&>(inMessage).Item());
        }
    }

    void Arrive(std::vector<int>& inCounts, std::size_t inItem)
    {
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++inCounts[inItem];
            mOffTheMainThread += std::this_thread::get_id() != mMainThread ? 1 : 0;
            last = ++mArrivals == Expected();
        }
        if (last && mOnLastArrival) {
            mOnLastArrival();
        }
    }

    const std::size_t mWorkers;
    const std::size_t mItemsPerWorker;
    const std::function<void()> mOnLastArrival;
    const std::thread::id mMainThread;
    std::vector<std::thread> mThreads;
    std::mutex mMutex;
    std::vector<int> mDeliveries;
    std::vector<int> mCalls;
    std::size_t mArrivals = 0;
    std::size_t mOffTheMainThread = 0;
};

class FailureCapture {
public:
    FailureCapture() : mPrevious(hesk::config::ErrorManager::SetFailureHandler(&Record))
    {
        sCount.store(0);
    }
    ~FailureCapture() { hesk::config::ErrorManager::SetFailureHandler(mPrevious); }
    FailureCapture(const FailureCapture&) = delete;
    FailureCapture& operator=(const FailureCapture&) = delete;

    int Count() const { return sCount.load(); }

private:
    static void Record(const char*) { ++sCount; }

    static inline std::atomic<int> sCount{0};
    hesk::config::ErrorManager::FailureHandler mPrevious;
};

// Runs inAction on a thread of its own and waits for it, so that whatever it
// queues was queued from a worker before the caller goes on.
inline void OnAWorker(const std::function<void()>& inAction)
{
    std::thread worker(inAction);
    worker.join();
}

}  // namespace VornTest
