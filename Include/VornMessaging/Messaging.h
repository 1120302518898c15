// VornMessaging/Messaging.h: starting and stopping the library.
//
// Calls are counted: each Initialize must be matched by one Terminate, and only
// the outermost pair does work. The outermost Initialize makes its calling
// thread the main thread (where every message is delivered), connects the
// library to that thread's event-loop adaptor and registers the predefined
// stations. The Terminate that brings the count to 0 destroys every station in
// the registry, then runs what is still queued for the main thread (it reaches
// no station any more) and lets go of the adaptor.
//
// Threads: any thread; Initialize and Terminate are serialised by the
// lifecycle lock, which comes first in the lock order.
#pragma once

#include "VornMessaging/Export.h"

namespace Vorn {
namespace Messaging {

VORN_MESSAGING_API void Initialize();
VORN_MESSAGING_API void Terminate();

} // namespace Messaging
} // namespace Vorn
