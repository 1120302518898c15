// BroadcasterSurvey.h: what a broadcaster holds, read for the diagnostics.
#pragma once

#include <cstddef>
#include <unordered_set>
#include <vector>

namespace Vorn {

class Broadcaster;
class Listener;

namespace Internal {

class BroadcasterSurvey {
public:
    struct Summary {
        // Records held, including those of listeners that have died and that
        // no broadcast has dropped yet (as HasListeners counts them).
        std::size_t mListeners = 0;
        bool mBroadcasting = true;
        // The raw-pointer listeners that are among inKnown, newest first.
        std::vector<const Listener*> mKnownListeners;
    };

    // Under inBroadcaster's lock. Compares listener addresses only: no
    // listener is touched, since one may be in its destructor on another
    // thread.
    static Summary Summarise(Broadcaster& inBroadcaster,
                             const std::unordered_set<const Listener*>& inKnown);
};

}  // namespace Internal
}  // namespace Vorn
