// The core-file limit the launcher sets first thing, as its children see it.
#include "platform/process.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

using namespace launcher;
using testing_support::read_file;
using testing_support::TempFolder;

// A child started after the call, in either way the launcher starts one (a
// helper program, a game on its own), sees a core-file limit of 0, soft and
// hard, although this process could write cores before.
TEST(CoreFiles, ChildrenStartedAfterTheCallWriteNone) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  if (before.rlim_max == 0) GTEST_SKIP() << "the hard core-file limit is 0 already: nothing to lower";
  before.rlim_cur = before.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &before), 0);

  auto forbidden = platform::forbid_core_files();
  ASSERT_TRUE(forbidden) << forbidden.error();

  TempFolder dir;
  const std::string script = R"(ulimit -S -c > "$1"; ulimit -H -c >> "$1")";
  {
    SCOPED_TRACE("spawn");
    const std::string out = dir.file("spawned.txt");
    auto child = platform::spawn("/bin/sh", {"-c", script, "sh", out});
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status && status->success()) << (status ? status->describe() : status.error().text);
    EXPECT_EQ(read_file(out), "0\n0\n");
  }
  {
    SCOPED_TRACE("start_detached");
    const std::string out = dir.file("detached.txt");
    auto child = platform::start_detached("/bin/sh", {"-c", script, "sh", out});
    ASSERT_TRUE(child) << child.error();
    auto status = rt::block_on(child->wait());
    ASSERT_TRUE(status && status->success()) << (status ? status->describe() : status.error().text);
    EXPECT_EQ(read_file(out), "0\n0\n");
  }
}
