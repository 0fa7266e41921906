#include "model/MergeLocationInfo.h"

#include "database/KPSSqlite.h"

namespace kps {

MergeLocationInfo::MergeLocationInfo() = default;

// The maps go first, then the connection (members are destroyed in reverse order).
MergeLocationInfo::~MergeLocationInfo() = default;

}  // namespace kps
