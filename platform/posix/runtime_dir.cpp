/*
 * Finds or makes a folder that only the current user can enter, for things such as sockets.
 * private_runtime_dir picks a parent, the session's runtime folder or else the cache folder, has
 * folder_is_safe_parent judge it, and lets make_private create and check the folder inside.
 * Ownership is compared with the effective user id throughout.
 */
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

// The identifier becomes one path component: `my.app-2` passes, `a/b` and anything over 64 bytes
// are refused.
Outcome<void> valid_app_id(std::string_view id) {
  bool ok = !id.empty() && id != "." && id != ".." && id.size() <= 64;
  for (unsigned char c : id) ok = ok && (std::isalnum(c) || c == '.' || c == '-' || c == '_');
  if (!ok) return fail(ErrorKind::Other, "the application identifier `" + std::string(id) + "` cannot name a folder");
  return {};
}

// An unset, empty or relative value counts as absent, so no result depends on the working folder.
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
Outcome<fs::path> make_private(const fs::path& folder) {
  // An existing folder is no error here; the check that follows decides whether it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(ErrorKind::Other, "cannot create " + folder.string() + ": " + errno_text(errno));
  if (auto ok = folder_is_private(folder, true); !ok) return std::unexpected(ok.error());
  return folder;
}

}  // namespace

Outcome<void> folder_is_private(const fs::path& folder, bool tighten) {
  struct stat st {};
  // lstat judges the entry itself, so a link is refused even when it leads to a folder of the
  // user.
  if (::lstat(folder.c_str(), &st) != 0) return fail(ErrorKind::Other, "cannot read " + folder.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Other, folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid())
    return fail(ErrorKind::Other, folder.string() + " belongs to " + owner_text(st.st_uid) + ", not to us");
  // Any right for group or others counts: 0750 & 077 leaves 050, so the folder is set to 0700 or,
  // without tighten, refused.
  if ((st.st_mode & 077) != 0) {
    if (!tighten) return fail(ErrorKind::Other, folder.string() + " is open to other users");
    if (::chmod(folder.c_str(), 0700) != 0)
      return fail(ErrorKind::Other, "cannot make " + folder.string() + " private: " + errno_text(errno));
  }
  return {};
}

// Looser than folder_is_private: links are followed and others may read, but not write, since
// whoever can write to the parent could swap the folder inside. 0755 & 022 is 0 and passes; 0775 &
// 022 leaves 020 and fails.
Outcome<void> folder_is_safe_parent(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(ErrorKind::Other, "cannot read " + folder.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Other, folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid())
    return fail(ErrorKind::Other, folder.string() + " belongs to " + owner_text(st.st_uid) + ", not to us");
  if ((st.st_mode & 022) != 0) return fail(ErrorKind::Other, folder.string() + " may be written to by other users");
  return {};
}

// An unsuitable runtime folder leads quietly to the cache folder. Once it is accepted, though, a
// failure of make_private inside it is returned without trying the cache.
Outcome<fs::path> private_runtime_dir(std::string_view app_id) {
  if (auto ok = valid_app_id(app_id); !ok) return std::unexpected(ok.error());
  // The session's runtime folder, when it is really this user's.
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR"); runtime && folder_is_safe_parent(*runtime))
    return make_private(*runtime / std::string(app_id));

  // Else a folder below the user's cache folder.
  std::optional<fs::path> cache = absolute_env("XDG_CACHE_HOME");
  if (!cache) {
    auto home = home_folder();
    if (!home) return fail(ErrorKind::Other, "no runtime folder and no home folder to keep a private folder in");
    cache = *home / ".cache";
  }
  // Creates one level only, so the folder above the cache must exist already.
  if (::mkdir(cache->c_str(), 0700) != 0 && errno != EEXIST)
    return fail(ErrorKind::Other, "cannot create " + cache->string() + ": " + errno_text(errno));
  if (auto ok = folder_is_safe_parent(*cache); !ok) return std::unexpected(ok.error());
  // The suffix keeps it apart from a cache folder named after the identifier: `game` gives
  // `game-runtime`.
  return make_private(*cache / (std::string(app_id) + "-runtime"));
}

}  // namespace platform
