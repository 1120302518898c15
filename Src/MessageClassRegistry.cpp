// MessageClassRegistry.cpp: the message classes seen in the process, by
// identifier, so that two classes whose names hash alike do not go unnoticed.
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

MessageClasses& Classes()
{
    // Never destroyed: modules unloaded at exit may still compute identifiers.
    static MessageClasses* sClasses = new MessageClasses;
    return *sClasses;
}

} // namespace

void RegisterMessageClass(unsigned int inMessageID, const char* inTypeName)
{
    std::string knownName;
    {
        MessageClasses& classes = Classes();
        std::lock_guard<std::mutex> lock(classes.mMutex);
        auto inserted = classes.mNames.emplace(inMessageID, inTypeName);
        if (inserted.second || inserted.first->second == inTypeName) {
            return;
        }
        knownName = inserted.first->second;
    }
    // Outside the lock: the report may throw, or register further classes.
    const std::string condition = "HashMessageTypeNameToMessageID(\"" + knownName +
                                  "\") != HashMessageTypeNameToMessageID(\"" + inTypeName +
                                  "\")";
    Contract::Report(condition.c_str(), "Vorn::RegisterMessageClass",
                     "..\\..\\Src\\MessageClassRegistry", __LINE__);
}

} // namespace Vorn
