// Programs started on their own, as the game is: the argument vector as it is,
// our environment and working folder, a session of their own, the end awaited
// on the run time and termination through the process descriptor.
#include "platform/process.hpp"

#include "support/eventually.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using namespace launcher;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

TEST(DetachedProcess, GetsItsArgumentAsItIsWithOurEnvironmentAndFolder) {
  TempFolder dir;
  ::setenv("DETACHED_TEST_VALUE", "from the launcher", 1);
  const std::string out = dir.file("seen.txt");
  const std::string argument = R"({"login_data":{"account":"a b"},"ext_args":["$HOME","`id`","*",";x"],"os":"windows"})";
  auto child = platform::start_detached(
      "/bin/sh", {"-c", R"(printf '%s\n%s\n%s' "$1" "$PWD" "$DETACHED_TEST_VALUE" > "$2"; exit 7)", "sh", argument, out});
  ASSERT_TRUE(child) << child.error();
  EXPECT_GT(child->pid(), 0u);
  auto status = rt::block_on(child->wait());
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 7);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(read_file(out), argument + "\n" + cwd + "\nfrom the launcher");
  // Collected once: asking again gives the same end, and ending it is a no-op.
  EXPECT_EQ(rt::block_on(child->wait())->code, 7);
  EXPECT_TRUE(child->terminate());
}

TEST(DetachedProcess, RunsInASessionOfItsOwnUntilTerminated) {
  auto child = platform::start_detached("/bin/sleep", {"30"});
  ASSERT_TRUE(child) << child.error();
  const auto pid = static_cast<pid_t>(child->pid());
  // Not in our session or process group: ending the launcher's group or its
  // terminal does not end the game.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));

  // A wait that a deadline cancels leaves the program running.
  auto waited = rt::block_on(rt::with_deadline(50ms, child->wait()));
  EXPECT_FALSE(waited.has_value());
  EXPECT_EQ(::kill(pid, 0), 0);

  ASSERT_TRUE(child->terminate());
  auto status = rt::block_on(child->wait());
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGKILL);
  // Ended and collected: terminating again hits nobody and counts as done.
  EXPECT_TRUE(child->terminate());
}

TEST(DetachedProcess, AProgramThatHasEndedCountsAsTerminated) {
  auto child = platform::start_detached("/bin/true", {});
  ASSERT_TRUE(child) << child.error();
  // Not collected yet: it has ended on its own, and ending it is no failure.
  const std::string stat = "/proc/" + std::to_string(child->pid()) + "/stat";
  EXPECT_TRUE(testing_support::eventually([&] { return read_file(stat).find(") Z ") != std::string::npos; }));
  EXPECT_TRUE(child->terminate());
  auto status = rt::block_on(child->wait());
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
}

TEST(DetachedProcess, StartFailuresCarryTheSystemText) {
  TempFolder dir;
  write_file(dir.path() / "game.exe", "#!/bin/sh\nexit 0\n");
  ::chmod(dir.file("game.exe").c_str(), 0644);
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("missing.exe"), "No such file or directory (os error 2)"},
      {dir.file("game.exe"), "Permission denied (os error 13)"},
      {dir.path().string(), "Permission denied (os error 13)"},
  };
  for (const auto& [program, text] : cases) {
    auto child = platform::start_detached(program, {"x"});
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error().text, text) << program;
  }
}
