/*
 * Reads one broadcaster in a single hold of its mutex, so that the record count and the listed
 * listeners belong to the same moment.
 */
#include "BroadcasterSurvey.h"

#include "VornMessaging/Broadcaster.h"
#include "hesk/threads/RecursiveMutex.h"

namespace Vorn {
namespace Internal {

BroadcasterSurvey::Summary BroadcasterSurvey::Summarise(
    Broadcaster& inBroadcaster, const std::unordered_set<const Listener*>& inKnown)
{
    Summary summary;
    hesk::threads::ScopedLock lock(inBroadcaster.mMutex, "BroadcasterSurvey::Summarise");
    // Dropped records keep their place in the vector: 5 records with 2 dropped count as 3.
    summary.mListeners = inBroadcaster.mListeners.size() - inBroadcaster.mDropped;
    summary.mBroadcasting = inBroadcaster.mBroadcasting.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < inBroadcaster.mListeners.size(); ++i) {
        const ListenerRecord& record = inBroadcaster.mListeners[i];
        if (record.IsDropped()) {
            continue;
        }
        // Null for a record without a raw pointer, which is counted but not listed.
        if (const Listener* const raw = record.GetRawListener()) {
            if (inKnown.count(raw) != 0) {
                summary.mKnownListeners.push_back(raw);
            }
        }
    }
    return summary;
}

}  // namespace Internal
}  // namespace Vorn
