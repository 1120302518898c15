#include "VornMessaging/Version.h"

namespace Vorn {
namespace Messaging {

// Compiled into the library, so that a program built against older or newer
// headers learns what it really runs with.
Version GetRuntimeVersion() noexcept
{
    return Version{VORN_MESSAGING_VERSION_MAJOR, VORN_MESSAGING_VERSION_MINOR,
                   VORN_MESSAGING_VERSION_PATCH, VORN_MESSAGING_VERSION_STRING};
}

}  // namespace Messaging
}  // namespace Vorn
