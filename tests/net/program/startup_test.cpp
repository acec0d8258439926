// The launcher's start-up as a real process (this test program started again
// as the launcher, on the headless shell): a panic at start-up still reaches
// the report service before exit code 101, and a later start that a running
// launcher does not take ends without touching the log folder.
#include "prelude.hpp"

#include "app/app_config.hpp"
#include "app/program/lib.hpp"
#include "platform/process.hpp"
#include "shell/headless/headless.hpp"

#include "report_service.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace {

std::string arg_value(const std::string& name) {
  for (const auto& a : testing::internal::GetArgvs())
    if (a.starts_with("--" + name + "=")) return a.substr(name.size() + 3);
  return {};
}

// The launcher's whole start-up, reporting to the given address.
TEST(StartupHelper, Main) {
  const std::string report = arg_value("report");
  if (report.empty()) GTEST_SKIP() << "runs only as a helper process";
  auto options = testing_support::start_options();
  options.report_url = [report] { return report; };
  char name[] = "launcher";
  char* argv[] = {name, nullptr};
  launcher::run(1, argv, shell::headless::make_backend(), std::move(options));
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(runtime_.path() / "run");
    ::chmod((runtime_.path() / "run").c_str(), 0700);
  }

  int run_launcher(const std::string& report_url) {
    auto p = platform::spawn(fs::read_symlink("/proc/self/exe").string(),
                             {"--gtest_filter=StartupHelper.Main", "--report=" + report_url},
                             {.cwd = dir_.path(), .env = {{"XDG_RUNTIME_DIR", (runtime_.path() / "run").string()}}});
    EXPECT_TRUE(p) << p.error();
    if (!p) return -1;
    auto status = p->wait();
    EXPECT_TRUE(status && status->exited) << (status ? status->describe() : status.error().text);
    return status && status->exited ? status->code : -1;
  }

  testing_support::TempFolder dir_, runtime_;
};

// The log plug-in cannot open its file (a folder stands in its place), so the
// application cannot be built: the panic's report is sent before the process
// ends with 101.
TEST_F(Startup, PanicAtStartReachesTheReportServiceBeforeExit101) {
  fakes::FakeReportService service;
  fs::create_directories(dir_.path() / "Logs" / "console.log");
  fs::create_directories(dir_.path() / "Logs" / "console.prev.log" / "full");   // the rename fails
  EXPECT_EQ(run_launcher(service.url()), 101);
  auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].content.find("[PANIC] at "), std::string::npos) << uploads[0].content;
  EXPECT_NE(uploads[0].content.find("error while running the launcher application"), std::string::npos)
      << uploads[0].content;
}

// A launcher of this user holds the instance socket but does not answer: the
// later start ends with exit code 1 and leaves the folder as it was (no log
// folder made, no log moved aside).
TEST_F(Startup, LaterStartThatIsNotTakenLeavesTheFolderAlone) {
  const fs::path folder = runtime_.path() / "run" / std::string(launcher::kIdentifier);
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (folder / "instance.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);

  testing_support::write_file(dir_.path() / "Logs" / "console.log", "the running launcher's log\n");
  EXPECT_EQ(run_launcher("http://127.0.0.1:9/gen_client_report"), 1);
  EXPECT_EQ(testing_support::read_file(dir_.path() / "Logs" / "console.log"), "the running launcher's log\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "Logs" / "console.prev.log"));
  ::close(silent);
}

}  // namespace
