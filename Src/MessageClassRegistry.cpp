// MessageClassRegistry.cpp: the message classes seen in the process, by
// identifier, so that two classes whose names hash alike do not go unnoticed.
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ContractReport.h"
#include "VornMessaging/Message.h"

namespace Vorn {

namespace {

struct MessageClasses {
    std::mutex mMutex;
    std::unordered_map<unsigned int, std::string> mNames;
};

// Destroyed with the library, so that unloading it leaves nothing behind. A
// module destroyed after it at process exit may still compute an identifier;
// it then finds no table, and its class goes unrecorded.
class MessageClassesHolder {
public:
    MessageClassesHolder() = default;
    MessageClassesHolder(const MessageClassesHolder&) = delete;
    MessageClassesHolder& operator=(const MessageClassesHolder&) = delete;
    ~MessageClassesHolder()
    {
        mDestroyed.store(true, std::memory_order_release);
        delete mClasses.exchange(nullptr, std::memory_order_acq_rel);
    }

    // Null once the library is being unloaded.
    MessageClasses* Get()
    {
        if (mDestroyed.load(std::memory_order_acquire)) {
            return nullptr;
        }
        MessageClasses* classes = mClasses.load(std::memory_order_acquire);
        if (classes == nullptr) {
            std::lock_guard<std::mutex> lock(mCreation);
            classes = mClasses.load(std::memory_order_relaxed);
            if (classes == nullptr) {
                classes = new MessageClasses;
                mClasses.store(classes, std::memory_order_release);
            }
        }
        return classes;
    }

private:
    std::mutex mCreation;
    std::atomic<MessageClasses*> mClasses{nullptr};
    std::atomic<bool> mDestroyed{false};
};

MessageClassesHolder sClasses;

}  // namespace

void RegisterMessageClass(unsigned int inMessageID, const char* inTypeName)
{
    MessageClasses* const classes = sClasses.Get();
    if (classes == nullptr) {
        return;
    }
    std::string knownName;
    {
        std::lock_guard<std::mutex> lock(classes->mMutex);
        auto inserted = classes->mNames.emplace(inMessageID, inTypeName);
        if (inserted.second || inserted.first->second == inTypeName) {
            return;
        }
        knownName = inserted.first->second;
    }
    // Outside the lock: the report may throw, or register further classes.
    const std::string condition = "HashMessageTypeNameToMessageID(\"" + knownName +
                                  "\") != HashMessageTypeNameToMessageID(\"" + inTypeName + "\")";
    Contract::Report(condition.c_str(), "Vorn::RegisterMessageClass",
                     "..\\..\\Src\\MessageClassRegistry", __LINE__);
}

}  // namespace Vorn
