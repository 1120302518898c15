// RegistrySnapshot.h: a look at the station registry's records, for the
// diagnostics.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "hesk/utility/ImmutableString.h"

namespace Vorn {

class Station;

namespace StationRegistry {
namespace Internal {

struct RecordView {
    hesk::utility::ImmutableString mStationID;
    Station* mStation;  // null while not created
    std::uint32_t mRetainCount;
    bool mDisposePending;
};

// Calls inLook once with every record of the station map, in key order, while
// the registry lock is held, so that each station in it stays alive for the
// call. inLook may take broadcasters' locks (they rank after the registry's,
// LockOrder.h) and must run no host code.
void LookAtRecords(const std::function<void(const std::vector<RecordView>&)>& inLook);

}  // namespace Internal
}  // namespace StationRegistry
}  // namespace Vorn
