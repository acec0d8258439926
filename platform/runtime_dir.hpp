// The launcher's private per-user folder for its sockets (the single-instance
// socket, the game's pipes): $XDG_RUNTIME_DIR/<app id> when XDG_RUNTIME_DIR
// names a folder of this user that nobody else may write to, else
// <cache folder>/<app id>-runtime, the cache folder being $XDG_CACHE_HOME or
// ~/.cache. The folder is made when missing (mode 0700) and is used only when it
// is a real folder (no link) owned by this user that nobody else may enter.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

using launcher::ErrorKind;
using launcher::fail;
using launcher::Outcome;

// The folder, made private when it is missing; or why there is no private
// folder (the caller then does without the sockets, with a warning).
Outcome<std::filesystem::path> private_runtime_dir(std::string_view app_id);

// The checks on their own. `folder_is_private`: a real folder (no link) owned
// by this user, with no access for group or others; a folder of ours that is
// open to others is closed to 0700 when `tighten` is set.
Outcome<void> folder_is_private(const std::filesystem::path& folder, bool tighten);
// A folder under which private folders may be made: owned by this user (or by
// the super-user) and writable by nobody else.
Outcome<void> folder_is_safe_parent(const std::filesystem::path& folder);

}  // namespace platform
