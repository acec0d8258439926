// Hands an address or a file to the desktop's default handler (the browser for
// web addresses). Both wait until the hand-off has finished and answer the
// handler's failure as text.
#pragma once

#include "platform/process.hpp"

#include <filesystem>
#include <string_view>

namespace platform {

// Only http and https addresses; the address reaches the handler as one whole
// argument.
Outcome<void> open_url(std::string_view url);

// An existing file or folder, by absolute path.
Outcome<void> open_path(const std::filesystem::path& path);

}  // namespace platform
