/*
 * Keeps one process-wide value behind a lock, built on first use.
 */
#include "updater_plugin/endpoint_override.hpp"

#include <utility>

namespace updater_plugin {
namespace {

launcher::Guarded<EndpointOverride>& override_holder() {
  static launcher::Guarded<EndpointOverride> holder;
  return holder;
}

}  // namespace

launcher::Guarded<EndpointOverride>::Guard lock_update_endpoints_override() { return override_holder().lock(); }

void set_update_endpoints_override(std::vector<std::string> endpoints) {
  *lock_update_endpoints_override() = std::move(endpoints);
}

// The temporary guard lives until the returned copy is made, so the lock covers the copying.
EndpointOverride update_endpoints_override() { return *lock_update_endpoints_override(); }

}  // namespace updater_plugin
