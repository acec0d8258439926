#include "platform/runtime_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace platform {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::expected<void, std::string> valid_app_id(std::string_view id) {
  bool ok = !id.empty() && id != "." && id != ".." && id.size() <= 64;
  for (unsigned char c : id) ok = ok && (std::isalnum(c) || c == '.' || c == '-' || c == '_');
  if (!ok) return std::unexpected("the application identifier `" + std::string(id) + "` cannot name a folder");
  return {};
}

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> home_folder() {
  if (auto home = absolute_env("HOME")) return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::string owner_text(uid_t uid) { return "user id " + std::to_string(uid); }

// Makes `folder` (one level) with mode 0700 unless it exists, then checks it.
std::expected<fs::path, std::string> make_private(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + folder.string() + ": " + errno_text(errno));
  if (auto ok = folder_is_private(folder, true); !ok) return std::unexpected(ok.error());
  return folder;
}

}  // namespace

std::expected<void, std::string> folder_is_private(const fs::path& folder, bool tighten) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected("cannot read " + folder.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid())
    return std::unexpected(folder.string() + " belongs to " + owner_text(st.st_uid) + ", not to us");
  if ((st.st_mode & 077) != 0) {
    if (!tighten) return std::unexpected(folder.string() + " is open to other users");
    if (::chmod(folder.c_str(), 0700) != 0)
      return std::unexpected("cannot make " + folder.string() + " private: " + errno_text(errno));
  }
  return {};
}

std::expected<void, std::string> folder_is_safe_parent(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected("cannot read " + folder.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid())
    return std::unexpected(folder.string() + " belongs to " + owner_text(st.st_uid) + ", not to us");
  if ((st.st_mode & 022) != 0) return std::unexpected(folder.string() + " may be written to by other users");
  return {};
}

std::expected<fs::path, std::string> private_runtime_dir(std::string_view app_id) {
  if (auto ok = valid_app_id(app_id); !ok) return std::unexpected(ok.error());
  // The session's runtime folder, when it is really this user's.
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR"); runtime && folder_is_safe_parent(*runtime))
    return make_private(*runtime / std::string(app_id));

  // Else a folder below the user's cache folder.
  std::optional<fs::path> cache = absolute_env("XDG_CACHE_HOME");
  if (!cache) {
    auto home = home_folder();
    if (!home) return std::unexpected(std::string("no runtime folder and no home folder to keep a private folder in"));
    cache = *home / ".cache";
  }
  if (::mkdir(cache->c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + cache->string() + ": " + errno_text(errno));
  if (auto ok = folder_is_safe_parent(*cache); !ok) return std::unexpected(ok.error());
  return make_private(*cache / (std::string(app_id) + "-runtime"));
}

}  // namespace platform
