// RegistrationEdges.h: the lock of every raw-pointer registration edge, the
// pair of a broadcaster's record and the listener's back-list entry.
//
// A listener's back-list is edited by its own thread (registration, removal,
// destruction) but also by whatever thread destroys one of its broadcasters,
// which the library chooses for stations. This one process-wide lock makes
// every edit and walk of a back-list, together with the record it mirrors, one
// step. Its rank is in LockOrder.h. No user code and no wait runs under it.
#pragma once

#include "hesk/threads/RecursiveMutex.h"

namespace Vorn {
namespace RegistrationEdges {

hesk::threads::RecursiveMutex& Lock() noexcept;

}  // namespace RegistrationEdges
}  // namespace Vorn
