// MessageClassRegistry.cpp: the message classes seen in the process, by
// identifier, so that two classes whose names hash alike, or that bring the
// same name, do not go unnoticed.
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ContractReport.h"
#include "VornMessaging/Message.h"
#include "hesk/config/ModuleTeardown.h"
#include "hesk/threads/RecursiveMutex.h"
#include "LockOrder.h"

namespace Vorn {

namespace {

// One module's registration of a class.
struct ClassRecord {
    std::string mName;
    // The object that the module keeps for this class alone (see MessageImpl).
    const void* mKey;
    // The load address of the module that holds mKey; null when unknown.
    const void* mModule;
};

struct MessageClasses {
    hesk::threads::RecursiveMutex mMutex{hesk::threads::LockOrder::kMessageClasses};
    // Every class seen under an identifier, the first one first.
    std::unordered_map<unsigned int, std::vector<ClassRecord>> mClasses HESK_GUARDED_BY(mMutex);
};

const void* ModuleHolding(const void* inAddress)
{
    Dl_info info;
    if (dladdr(inAddress, &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

// The mangled name of a class in an unnamed namespace, or nested in one, is
// the same in every source file, yet every source file has a class of its own.
bool NamesAClassOfOneSourceFile(const std::string& inName)
{
    return inName.find("_GLOBAL__N") != std::string::npos;
}

// Whether two registrations are of one class. The type information cannot
// tell: with RTTI merged across modules by name, as here, two unnamed-namespace
// classes spelled alike compare equal (and do with some compilers within one
// module too). Their keys can: a module keeps one key per class, since the
// linker merges every instantiation of a class's key within a module, while
// each module has its own key for a class that several modules use.
bool IsSameClass(const ClassRecord& inKnown, const ClassRecord& inNew)
{
    if (inKnown.mName != inNew.mName) {
        return false;
    }
    if (inKnown.mKey == inNew.mKey) {
        return true;
    }
    if (inKnown.mModule != nullptr && inKnown.mModule == inNew.mModule) {
        return false;
    }
    // Two modules: one class, unless the name is one that every source file
    // has a class of its own for.
    return !NamesAClassOfOneSourceFile(inNew.mName);
}

// Destroyed when the library is unloaded, so that unloading it leaves nothing
// behind; a module unloaded after it may still compute an identifier, and
// then finds no table, so its class goes unrecorded. Process exit leaves the
// table to the threads that may still be registering classes.
class MessageClassesHolder {
public:
    MessageClassesHolder() = default;
    MessageClassesHolder(const MessageClassesHolder&) = delete;
    MessageClassesHolder& operator=(const MessageClassesHolder&) = delete;
    ~MessageClassesHolder()
    {
        if (!hesk::config::ModuleIsUnloading()) {
            return;
        }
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
            std::lock_guard<hesk::threads::RankedMutex> lock(mCreation);
            classes = mClasses.load(std::memory_order_relaxed);
            if (classes == nullptr) {
                classes = new MessageClasses;
                mClasses.store(classes, std::memory_order_release);
            }
        }
        return classes;
    }

private:
    hesk::threads::RankedMutex mCreation{hesk::threads::LockOrder::kMessageClassesCreation};
    std::atomic<MessageClasses*> mClasses{nullptr};
    std::atomic<bool> mDestroyed{false};
};

MessageClassesHolder sClasses;

}  // namespace

void RegisterMessageClass(unsigned int inMessageID, const char* inTypeName, const void* inClassKey)
{
    MessageClasses* const classes = sClasses.Get();
    if (classes == nullptr) {
        return;
    }
    ClassRecord record{inTypeName, inClassKey, ModuleHolding(inClassKey)};
    std::string knownName;
    {
        hesk::threads::ScopedLock lock(classes->mMutex,
                                       "MessageClassRegistry::RegisterMessageClass");
        std::vector<ClassRecord>& records = classes->mClasses[inMessageID];
        for (const ClassRecord& known : records) {
            if (IsSameClass(known, record)) {
                return;
            }
        }
        records.push_back(record);
        if (records.size() == 1) {
            return;
        }
        knownName = records.front().mName;
    }
    // Outside the lock: the report may throw, or register further classes.
    const std::string condition = knownName == record.mName
                                      ? "only one message class is named \"" + knownName + "\""
                                      : "HashMessageTypeNameToMessageID(\"" + knownName +
                                            "\") != HashMessageTypeNameToMessageID(\"" +
                                            record.mName + "\")";
    Contract::Report(condition.c_str(), "Vorn::RegisterMessageClass",
                     "..\\..\\Src\\MessageClassRegistry", __LINE__);
}

}  // namespace Vorn
