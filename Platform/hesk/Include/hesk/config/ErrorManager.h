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
// A library that runs other code in guarded calls can install a context
// describer, which tells what the failing thread was doing (say, which
// message it was delivering); the default handler adds that text to its line.
//
// Threads: any thread.
#pragma once

#include <cstddef>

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

    // Writes a description of what the calling thread is doing into outText
    // (at most inSize bytes, the terminating NUL included) and returns true, or
    // returns false when it knows nothing to say. Runs on the failing thread
    // while its failure is reported; must not throw.
    using ContextDescriber = bool (*)(char* outText, std::size_t inSize);

    // Installs inDescriber; null removes it. Returns the previous describer.
    static ContextDescriber SetContextDescriber(ContextDescriber inDescriber);

    // The installed describer's text for the calling thread, for failure
    // handlers: false, with outText empty, when there is no describer or it
    // knows nothing. Precondition (unchecked): inSize > 0.
    static bool DescribeContext(char* outText, std::size_t inSize);

protected:
    ErrorManager();
};

}  // namespace config
}  // namespace hesk
