// The self-update plug-in's section with the build's own endpoint and the one
// public key the launcher trusts. Nothing at run time changes the key.
#include "app/app_config.hpp"

#include "launcher/build_settings.hpp"

namespace launcher {

shell::Json updater_settings() { return updater_settings_with(build::kUpdateEndpoint, build::kUpdaterPubkey); }

}  // namespace launcher
