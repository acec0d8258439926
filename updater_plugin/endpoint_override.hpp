// The self-update endpoints that the patch service names. When set, the list
// takes the place of the configured endpoints at every later update check; the
// configuration itself is not changed. Absent at start; only a later set
// replaces it, nothing clears it.
#pragma once

#include "base/sync.hpp"

#include <optional>
#include <string>
#include <vector>

namespace updater_plugin {

using EndpointOverride = std::optional<std::vector<std::string>>;

// The lock of the process-wide override (held only for a copy or a replacement).
launcher::Guarded<EndpointOverride>::Guard lock_update_endpoints_override();

// Replaces the whole override with `endpoints` (absolute URLs, in order).
void set_update_endpoints_override(std::vector<std::string> endpoints);

// A copy of the override: none until it was set.
EndpointOverride update_endpoints_override();

}  // namespace updater_plugin
