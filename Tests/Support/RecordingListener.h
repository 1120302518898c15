// RecordingListener: a Listener that writes each message it hears into a
// shared DeliveryLog, then runs an optional reaction (to add, remove, destroy
// or broadcast from inside a delivery).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VornMessaging.h"

namespace VornTest {

struct Delivery {
    std::string mListener;
    unsigned int mMessageID;
    const Vorn::Message* mMessage;
};

class DeliveryLog {
public:
    void Add(const std::string& inListener, const Vorn::Message& inMessage)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDeliveries.push_back(Delivery{inListener, inMessage.GetMessageID(), &inMessage});
    }
    std::vector<Delivery> Deliveries() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDeliveries;
    }
    // The listeners' names, in delivery order.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& delivery : Deliveries()) {
            names.push_back(delivery.mListener);
        }
        return names;
    }
    std::size_t CountFor(const std::string& inListener) const
    {
        std::size_t count = 0;
        for (const auto& delivery : Deliveries()) {
            count += delivery.mListener == inListener ? 1 : 0;
        }
        return count;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDeliveries.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<Delivery> mDeliveries;
};

class RecordingListener : public Vorn::Listener {
public:
    using Reaction = std::function<void(RecordingListener& inSelf, const Vorn::Message&)>;

    RecordingListener(std::string inName, DeliveryLog& inLog)
        : mName(std::move(inName)), mLog(&inLog)
    {
    }

    void SetReaction(Reaction inReaction) { mReaction = std::move(inReaction); }
    const std::string& Name() const { return mName; }

    void ListenToMessage(const Vorn::Message& inMessage) override
    {
        mLog->Add(mName, inMessage);
        if (mReaction) {
            // The reaction may destroy this listener: run a copy.
            Reaction reaction = mReaction;
            reaction(*this, inMessage);
        }
    }

private:
    std::string mName;
    DeliveryLog* mLog;
    Reaction mReaction;
};

}  // namespace VornTest
