// The single-instance hand-off between real processes: this test binary starts
// itself again as the later start (SingleInstanceHelper.Main with a role).
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/headless_harness.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace hl = shell::headless;
using namespace std::chrono_literals;

std::string arg_value(const std::string& name) {
  for (const auto& a : shell::process_args())
    if (a.starts_with("--" + name + "=")) return a.substr(name.size() + 3);
  return {};
}

shell::Config config_for(const std::string& identifier) {
  auto c = hl::test_config();
  c.identifier = identifier;
  return c;
}

// Roles of the helper process. Each ends the process with its own code.
[[noreturn]] void helper_main(const std::string& role, const std::string& id) {
  if (role == "second") {
    shell::set_process_args({"/opt/launcher", "velkorgame://launchgame/12", "--marker"});
    auto app = shell::Builder(hl::make_backend()).plugin(shell::single_instance_plugin({})).build(config_for(id));
    ::_exit(app ? 3 : 4);   // reaching here means no hand-off took place
  }
  if (role == "first") {
    auto app = shell::Builder(hl::make_backend()).plugin(shell::single_instance_plugin({})).build(config_for(id));
    if (!app) ::_exit(4);
    (void)app->run();   // serves until killed
    ::_exit(0);
  }
  if (role == "other-user") {
    if (::setuid(65534) != 0) ::_exit(8);
    // The client side refuses a folder of another user...
    if (shell::hand_off_to_running_instance(id, {"x"}, "/").outcome == shell::HandOff::Delivered) ::_exit(6);
    // ...and the server refuses a peer of another user that reaches its socket.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, arg_value("socket").c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(9);
    const char msg[] = R"({"args":["intruder"],"cwd":"/"})";
    // The server may already have hung up on us: no SIGPIPE.
    [[maybe_unused]] auto n = ::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    ::_exit(::read(fd, &ack, 1) == 1 ? 7 : 0);
  }
  ::_exit(2);
}

TEST(SingleInstanceHelper, Main) {
  const std::string role = arg_value("role");
  if (role.empty()) GTEST_SKIP() << "runs only as a helper process";
  helper_main(role, arg_value("id"));
}

// A client of the instance socket that speaks as the test says.
struct RawClient {
  int fd = -1;
  explicit RawClient(const fs::path& socket) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view data) const { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }
  char read_byte() const {
    char c = 0;
    return ::recv(fd, &c, 1, 0) == 1 ? c : 0;
  }
};

struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> starts;
  bool all_on_loop = true;

  shell::SecondInstanceHandler handler() {
    return [this](shell::AppHandle app, std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex);
      all_on_loop = all_on_loop && app.on_main_thread();
      starts.emplace_back(std::move(args), std::move(cwd));
      cv.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return starts.size();
  }
  // Waits until `n` starts arrived (the running side acts once the later start
  // has confirmed, which may be just after the later start returned).
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return starts.size() >= n; });
  }
};

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    base_ = fs::temp_directory_path() / ("si-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(base_);
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(base_ / "cwd");
    ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);   // the helpers inherit it
    id_ = "com.tessarine.test.instance";
    exe_ = fs::read_symlink("/proc/self/exe");
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path socket_path() const { return base_ / id_ / "instance.sock"; }

  // This process as the running launcher; `received` records each start.
  std::unique_ptr<hl::Running> serve(Received& received) const {
    auto app = shell::Builder(hl::make_backend())
                   .plugin(shell::single_instance_plugin(received.handler()))
                   .build(config_for(id_));
    EXPECT_TRUE(app) << app.error();
    return app ? std::make_unique<hl::Running>(std::move(*app)) : nullptr;
  }

  shell::HandOff hand_off(const std::vector<std::string>& args, const std::string& cwd) const {
    return shell::hand_off_to_running_instance(id_, args, cwd).outcome;
  }

  platform::Process start_helper(const std::string& role) {
    auto p = platform::spawn(exe_.string(),
                             {"--gtest_filter=SingleInstanceHelper.Main", "--role=" + role, "--id=" + id_,
                              "--socket=" + socket_path().string()},
                             {.cwd = base_ / "cwd"});
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : platform::Process();
  }

  int run_helper(const std::string& role) {
    auto p = start_helper(role);
    auto status = p.wait();
    EXPECT_TRUE(status && status->exited) << (status ? status->describe() : status.error().text);
    return status && status->exited ? status->code : -1;
  }

  // Waits until the loop has run everything posted before (the handler included).
  static void drain(const shell::AppHandle& h) {
    std::promise<void> done;
    h.run_on_main_thread([&] { done.set_value(); });
    done.get_future().wait_for(10s);
  }

  fs::path base_, exe_;
  std::string id_;
};

TEST_F(SingleInstance, LaterStartHandsOverAndEnds) {
  Received received;
  auto serving = serve(received);
  ASSERT_TRUE(serving);
  hl::Running& running = *serving;

  struct stat st {};
  ASSERT_EQ(::stat((base_ / id_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(run_helper("second"), 0);   // handed over, ended with exit code 0
  {
    std::unique_lock lock(received.mutex);
    ASSERT_TRUE(received.cv.wait_for(lock, 10s, [&] { return !received.starts.empty(); }));
    const auto& [args, cwd] = received.starts[0];
    EXPECT_EQ(args, (std::vector<std::string>{"/opt/launcher", "velkorgame://launchgame/12", "--marker"}));
    EXPECT_EQ(fs::path(cwd), fs::canonical(base_ / "cwd"));
    EXPECT_TRUE(received.all_on_loop);
  }

  // The hand-off function alone, from this process.
  EXPECT_EQ(hand_off({"a", "启动"}, "/work dir"), shell::HandOff::Delivered);
  ASSERT_TRUE(received.wait_for(2));
  drain(running.handle());
  ASSERT_EQ(received.count(), 2u);
  EXPECT_EQ(received.starts[1].first, (std::vector<std::string>{"a", "启动"}));
  EXPECT_EQ(received.starts[1].second, "/work dir");

  // Once the loop has ended, a later start is told so rather than taken and
  // lost: it may start on its own.
  running.handle().exit(0);
  ASSERT_TRUE(running.wait());
  EXPECT_EQ(hand_off({"late"}, "/"), shell::HandOff::NoInstance);
  EXPECT_EQ(received.count(), 2u);
}

// A client that trickles one byte a second, and an event loop that is busy for
// longer than a hand-off may take, stop neither the hand-off of a later start
// nor each other: the start is taken at once and acted on once the loop is
// free, and the slow client is hung up on after the deadline.
TEST_F(SingleInstance, SlowClientAndBusyLoopDoNotBreakAHandOff) {
  Received received;
  auto serving = serve(received);
  ASSERT_TRUE(serving);
  hl::Running& running = *serving;

  RawClient slow(socket_path());
  ASSERT_GE(slow.fd, 0);
  std::atomic<bool> hung_up{false}, stop{false};
  std::thread trickle([&] {
    while (!stop) {
      if (!slow.send("{")) {
        hung_up = true;
        return;
      }
      std::this_thread::sleep_for(1s);
    }
  });

  std::promise<void> release;
  running.handle().run_on_main_thread([busy = release.get_future().share()] { busy.wait_for(30s); });

  EXPECT_EQ(run_helper("second"), 0);
  EXPECT_EQ(received.count(), 0u);   // taken, but the loop has not run the handler yet
  release.set_value();
  EXPECT_TRUE(testing_support::eventually([&] { return received.count() == 1; }));
  EXPECT_TRUE(testing_support::eventually([&] { return hung_up.load(); }, 30s));
  stop = true;
  trickle.join();
  drain(running.handle());
  EXPECT_EQ(received.count(), 1u);
}

// A start is acted on only once the later start has confirmed that it saw it
// taken: one that hangs up after the answer is dropped, and the next start is
// acted on once.
TEST_F(SingleInstance, StartIsActedOnOnlyWhenConfirmed) {
  Received received;
  auto serving = serve(received);
  ASSERT_TRUE(serving);
  hl::Running& running = *serving;
  {
    RawClient gone(socket_path());
    ASSERT_GE(gone.fd, 0);
    ASSERT_TRUE(gone.send(R"({"args":["unconfirmed"],"cwd":"/"})"));
    ::shutdown(gone.fd, SHUT_WR);
    EXPECT_EQ(gone.read_byte(), 'k');
  }   // hangs up without confirming
  EXPECT_EQ(hand_off({"confirmed"}, "/"), shell::HandOff::Delivered);
  ASSERT_TRUE(received.wait_for(1));
  std::this_thread::sleep_for(200ms);
  drain(running.handle());
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.starts.size(), 1u);
  EXPECT_EQ(received.starts[0].first, std::vector<std::string>{"confirmed"});
}

// A launcher of ours holds the socket but does not answer: the later start
// ends (exit code 1) within the deadline, neither starting on its own nor
// failing with a panic.
TEST_F(SingleInstance, LaterStartEndsWhenTheRunningOneDoesNotAnswer) {
  fs::create_directory(base_ / id_);
  ::chmod((base_ / id_).c_str(), 0700);
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);   // never accepts, never answers

  auto handed = shell::hand_off_to_running_instance(id_, {"x"}, "/");
  EXPECT_EQ(handed.outcome, shell::HandOff::NotTaken) << handed.reason;
  EXPECT_EQ(run_helper("second"), 1);
  ::close(silent);
}

TEST_F(SingleInstance, StaleSocketOfAKilledInstanceIsReplaced) {
  auto first = start_helper("first");
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(socket_path()); }));
  ASSERT_TRUE(first.kill());
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(fs::exists(socket_path()));   // left behind

  EXPECT_EQ(hand_off({"x"}, "/"), shell::HandOff::NoInstance);

  Received received;
  auto serving = serve(received);
  ASSERT_TRUE(serving);
  hl::Running& running = *serving;
  EXPECT_EQ(run_helper("second"), 0);
  drain(running.handle());
  std::unique_lock lock(received.mutex);
  EXPECT_TRUE(received.cv.wait_for(lock, 10s, [&] { return received.starts.size() == 1; }));
}

// A folder that is not private (here a link put in its place) cannot be
// trusted with the socket: the launcher starts all the same, without the
// hand-off, and so does a later start.
TEST_F(SingleInstance, FolderThatIsNotPrivateGivesAStartWithoutHandOff) {
  fs::create_directory(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", base_ / id_);
  auto app = shell::Builder(hl::make_backend()).plugin(shell::single_instance_plugin({})).build(config_for(id_));
  ASSERT_TRUE(app) << app.error();
  hl::Running running(std::move(*app));
  EXPECT_FALSE(fs::exists(base_ / "elsewhere" / "instance.sock"));
  EXPECT_EQ(run_helper("second"), 3);   // built and running on its own
}

TEST_F(SingleInstance, StartOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs to switch users";
  Received received;
  auto serving = serve(received);
  ASSERT_TRUE(serving);
  hl::Running& running = *serving;
  // Open the way to the socket so that only the peer check stands.
  ::chmod((base_ / id_).c_str(), 0711);
  ::chmod(socket_path().c_str(), 0666);

  EXPECT_EQ(run_helper("other-user"), 0);
  drain(running.handle());
  EXPECT_EQ(received.count(), 0u);
}

}  // namespace
