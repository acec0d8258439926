/*
 * Computes the folder text once, in a static initialiser, and returns copies of it.
 */
#include "base/working_dir.hpp"

#include "base/text.hpp"

#include <filesystem>
#include <system_error>

namespace launcher {

std::string working_dir() {
  // Concurrent first calls wait for one initialisation; an empty result is kept too, never
  // retried.
  static const std::string dir = [] {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return std::string();
    auto s = p.string();
    return text::valid_utf8(s) ? s : std::string();
  }();
  return dir;
}

}  // namespace launcher
