// The private per-user folder of the launcher's sockets: where it lies, when
// the session's runtime folder is passed over, and what is not private.
#include "platform/runtime_dir.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "com.tessarine.test.runtime";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets (or removes) an environment variable for the test's life.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = temp_.path() / "run";
    cache_ = temp_.path() / "cache";
    fs::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
  }
  testing_support::TempFolder temp_;
  fs::path runtime_, cache_;
};

// Where the folder lies, by what XDG_RUNTIME_DIR holds. A runtime folder that
// others may write to (as /tmp is), or a relative one, is passed over for the
// cache folder.
TEST_F(RuntimeDir, LiesInTheRuntimeFolderOnlyWhenThatIsTheUsers) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const fs::path& runtime)> runtime_env;
    bool in_runtime;
  } cases[] = {
      {"private runtime folder", [](const fs::path& r) { return r.string(); }, true},
      {"runtime folder others may enter", [](const fs::path& r) { ::chmod(r.c_str(), 0711); return r.string(); }, true},
      {"no runtime folder", [](const fs::path&) { return std::nullopt; }, false},
      {"shared like /tmp", [](const fs::path& r) { ::chmod(r.c_str(), 01777); return r.string(); }, false},
      {"relative", [](const fs::path&) { return std::string("run"); }, false},
      {"missing", [](const fs::path& r) { return (r / "gone").string(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtime_ / kId);
    fs::remove_all(cache_);
    ::chmod(runtime_.c_str(), 0700);
    EnvVar runtime("XDG_RUNTIME_DIR", c.runtime_env(runtime_));
    EnvVar cache("XDG_CACHE_HOME", cache_.string());
    auto dir = platform::private_runtime_dir(kId);
    ASSERT_TRUE(dir) << dir.error();
    const fs::path expected = c.in_runtime ? runtime_ / kId : cache_ / (std::string(kId) + "-runtime");
    EXPECT_EQ(*dir, expected);
    EXPECT_EQ(mode_of(*dir), 0700u);
    if (!c.in_runtime) {
      EXPECT_EQ(mode_of(cache_), 0700u);   // made for it
    }
  }
}

TEST_F(RuntimeDir, FallsBackToTheHomeCacheFolder) {
  EnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
  EnvVar cache("XDG_CACHE_HOME", std::nullopt);
  EnvVar home("HOME", temp_.path().string());
  auto dir = platform::private_runtime_dir(kId);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, temp_.path() / ".cache" / (std::string(kId) + "-runtime"));
}

// A folder of ours that is open to others is closed; one that is not ours, or
// not a real folder, is refused with a reason and left alone.
TEST_F(RuntimeDir, FolderThatIsNotPrivateIsRefused) {
  EnvVar runtime("XDG_RUNTIME_DIR", runtime_.string());
  const fs::path dir = runtime_ / kId;

  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  auto ours = platform::private_runtime_dir(kId);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(mode_of(dir), 0700u);
  fs::remove(dir);

  fs::create_directory(temp_.path() / "elsewhere");
  fs::create_directory_symlink(temp_.path() / "elsewhere", dir);
  auto link = platform::private_runtime_dir(kId);
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().text.find("is not a folder"), std::string::npos) << link.error();
  fs::remove(dir);

  testing_support::write_file(dir, "a file");
  EXPECT_FALSE(platform::private_runtime_dir(kId));
  fs::remove(dir);

  EXPECT_FALSE(platform::private_runtime_dir("../escape"));
  EXPECT_FALSE(platform::private_runtime_dir(""));
}

// Another local user who makes the folder first cannot stand in for us, nor
// can one who owns the cache folder.
TEST_F(RuntimeDir, FolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a folder to another user";
  const uid_t other = 65534;
  {
    EnvVar runtime("XDG_RUNTIME_DIR", runtime_.string());
    fs::create_directory(runtime_ / kId);
    ASSERT_EQ(::chown((runtime_ / kId).c_str(), other, other), 0);
    ::chmod((runtime_ / kId).c_str(), 0700);
    auto dir = platform::private_runtime_dir(kId);
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().text.find("belongs to user id 65534"), std::string::npos) << dir.error();
  }
  {
    // A runtime folder of another user is passed over; a cache folder of
    // another user is refused.
    ASSERT_EQ(::chown(runtime_.c_str(), other, other), 0);
    fs::create_directory(cache_);
    ASSERT_EQ(::chown(cache_.c_str(), other, other), 0);
    EnvVar runtime("XDG_RUNTIME_DIR", runtime_.string());
    EnvVar cache("XDG_CACHE_HOME", cache_.string());
    auto dir = platform::private_runtime_dir(kId);
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().text.find(cache_.string()), std::string::npos) << dir.error();
  }
}

}  // namespace
