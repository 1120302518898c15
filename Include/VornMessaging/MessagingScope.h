// VornMessaging/MessagingScope.h: the library started for the length of a scope.
//
//   MessagingScope   Messaging::Initialize on construction, Messaging::Terminate
//                    on destruction.
//
//   int main()
//   {
//       Vorn::MessagingScope messaging;  // this thread is now the main thread
//       ...
//   }                                    // Terminate: stations destroyed, queue run
//
// Scopes nest as Initialize and Terminate do: only the outermost one starts
// and stops the library (see VornMessaging/Messaging.h).
//
// Threads: construct it on the thread that is to be the main thread (when it
// is the outermost one) and destroy it there, so that the final Terminate runs
// what is still queued. Objects that use the library (subscriptions, event-loop
// queues, listeners) are declared after it, so that they go first.
#pragma once

#include "VornMessaging/Messaging.h"

namespace Vorn {

class MessagingScope {
public:
    MessagingScope() { Messaging::Initialize(); }
    // A Terminate that throws (a station's destructor or a queued call) ends
    // the program here; where that can happen, call Messaging::Terminate
    // yourself.
    ~MessagingScope() { Messaging::Terminate(); }

    MessagingScope(const MessagingScope&) = delete;
    MessagingScope& operator=(const MessagingScope&) = delete;
};

}  // namespace Vorn
