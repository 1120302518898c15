// hesk/config/ErrorManager.h: the process's error manager.
//
//   ErrorManager   runs functions inside a guarded call that contains their
//                  failures.
//
// By default a failure (an exception) that leaves a guarded function is
// contained: it is handed to the failure handler, whose default writes one
// line to standard error, and RunGuarded returns normally. Tests can make
// failures pass instead (hesk/TestHooks.h).
//
// Threads: any thread.
#pragma once

#include <boost/function.hpp>

#include "hesk/Export.h"

namespace hesk {
namespace config {

class HESK_API ErrorManager {
public:
    // Called with the failure's description; must not throw.
    using FailureHandler = void (*)(const char* inDescription);

    // The process's error manager; never null. inCreate is accepted for
    // compatibility: the manager always exists.
    static ErrorManager* Get(bool inCreate);

    virtual ~ErrorManager();

    // Runs inFunction once before returning. Returns its result, or -1 when a
    // contained failure left it.
    virtual int RunGuarded(boost::function<int()> inFunction);

    // True for the process's own manager, whose RunGuarded is the function
    // called inside a try whose handler is HandleGuardedFailure. A caller on a
    // hot path may then make the call itself inside such a try, without a
    // boost::function, to the same effect.
    bool RunsGuardedCallsByDefault() const noexcept;

    // Call only from a catch handler (catch (...)) around a guarded function:
    // does what the process's manager does with the failure being handled.
    // Rethrows it when failures are to pass (hesk/TestHooks.h); otherwise hands
    // its description to the failure handler and returns -1.
    static int HandleGuardedFailure();

    // Replaces the failure handler; null restores the default. Returns the
    // previous handler.
    static FailureHandler SetFailureHandler(FailureHandler inHandler);

protected:
    ErrorManager();
};

}  // namespace config
}  // namespace hesk
