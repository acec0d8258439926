// The game's pipes as local sockets: a private folder checked before use, a
// left-over socket replaced and a live one kept, one read of a bounded size,
// and the peer's user as the system saw it.
#include "platform/pipe.hpp"

#include "support/other_user.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>

using namespace launcher;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace lp = platform::pipe;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

namespace {

// Server::create and connect both refuse a folder that others may open, so chmod sets exactly
// 0700; the mode create_directory leaves depends on the process umask.
struct PipeFolder {
  // Declared before dir because dir is built from it, and members are initialised in the order
  // they are declared.
  TempFolder base;
  fs::path dir = base.path() / "run";
  PipeFolder() {
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
  }
};

// A served pipe with one connected client.
struct Pair {
  // Members are destroyed from the bottom up: the client goes first, then the served end, and the
  // listening server last.
  lp::Server server;
  lp::Connection served;
  lp::Connection client;
};
// accept waits for a client and connect needs a server, so accept runs on a second thread while
// this one connects.
Pair connect_pair(const fs::path& dir, std::string_view name) {
  auto server = lp::Server::create(dir, name);
  EXPECT_TRUE(server) << server.error();
  auto accepted = std::async(std::launch::async, [&] { return rt::block_on(server->accept()); });
  auto client = rt::block_on(lp::connect(dir, std::string(name)));
  EXPECT_TRUE(client) << client.error();
  // The task uses server by reference, so it has to end here, before server is moved into the
  // result.
  auto served = accepted.get();
  EXPECT_TRUE(served) << served.error();
  return {std::move(*server), std::move(*served), std::move(*client)};
}

// A socket file that nobody serves, as an ended process leaves it.
void leave_socket_file(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  // bind alone creates the file. With no listen, and with the descriptor closed, the path stays
  // behind and a connect to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

}  // namespace

TEST(Pipe, OneReadOfAtMostTheSizeAndTheEndOfTheOtherSide) {
  PipeFolder f;
  auto p = connect_pair(f.dir, "game_launcher_data");
  EXPECT_EQ(p.served.peer_user_id(), lp::own_user_id());
  EXPECT_TRUE(p.served.peer_is_same_user());
  EXPECT_TRUE(p.client.peer_is_same_user());
  // The mask keeps just the nine permission bits, so the comparison is with mode 0600.
  EXPECT_EQ(fs::status(f.dir / "game_launcher_data").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::string big(3000, 'a');
  // The whole write ends before the first read on this same thread, so the 3000 bytes have to fit
  // in the socket's buffer.
  ASSERT_TRUE(rt::block_on(p.client.write_all(big)));
  std::string got;
  while (got.size() < 1024) {
    // A read may bring less than asked, so each round asks only for what is missing: after 1000
    // bytes it asks for 24. That way got can never pass 1024.
    auto part = rt::block_on(p.served.read_once(1024 - got.size()));
    ASSERT_TRUE(part) << part.error();
    got += *part;
  }
  EXPECT_EQ(got, std::string(1024, 'a'));
  // Bytes already sent stay readable after the close; the empty part that ends the loop below
  // comes only once they are used up.
  p.client.close();
  std::string rest;
  for (;;) {
    auto part = rt::block_on(p.served.read_once(1024));
    ASSERT_TRUE(part) << part.error();
    if (part->empty()) break;   // the client has closed
    rest += *part;
  }
  // 1976 bytes: nothing was lost between the bounded reads and the close.
  EXPECT_EQ(rest.size(), 3000u - 1024u);
}

TEST(Pipe, ALeftOverSocketIsReplacedALiveOneIsKept) {
  PipeFolder f;
  const fs::path path = f.dir / "game_launcher_restart";
  leave_socket_file(path);
  // The file exists but nobody listens, hence error 111 here, against error 2 further down once
  // the file is gone.
  auto nobody = rt::block_on(lp::connect(f.dir, "game_launcher_restart"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text, "Connection refused (os error 111)");

  auto first = lp::Server::create(f.dir, "game_launcher_restart");
  ASSERT_TRUE(first) << first.error();
  // first is still held, so the same path that was replaced a moment ago must now be refused.
  auto second = lp::Server::create(f.dir, "game_launcher_restart");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Address already in use (os error 98)");
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));   // the live one is untouched

  *first = lp::Server();   // dropped: its socket file goes with it
  // symlink_status does not follow links, so a dangling link left at the path would be noticed
  // too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  auto missing = rt::block_on(lp::connect(f.dir, "game_launcher_restart"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  // Something that is not a socket is never removed.
  write_file(path, "keep me");
  auto refused = lp::Server::create(f.dir, "game_launcher_restart");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, path.string() + " is not a pipe");
  EXPECT_EQ(read_file(path), "keep me");
}

TEST(Pipe, TheFolderMustBePrivate) {
  PipeFolder f;
  const fs::path open_dir = f.base.path() / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  // The link's target is the private folder itself, so the refusal can only come from the link,
  // not from the mode behind it.
  const fs::path link = f.base.path() / "link";
  fs::create_directory_symlink(f.dir, link);
  const std::pair<fs::path, std::string> cases[] = {
      {open_dir, open_dir.string() + " is open to other users"},
      {link, link.string() + " is not a folder"},
      {f.base.path() / "missing", "cannot read " + (f.base.path() / "missing").string() +
                                      ": No such file or directory (os error 2)"},
  };
  // Both ends must give the same reason, so a client does not connect through a folder in which a
  // server would refuse to listen.
  for (const auto& [dir, text] : cases) {
    auto server = lp::Server::create(dir, "game_launcher_data");
    ASSERT_FALSE(server) << dir;
    EXPECT_EQ(server.error().text, text);
    auto client = rt::block_on(lp::connect(dir, "game_launcher_data"));
    ASSERT_FALSE(client) << dir;
    EXPECT_EQ(client.error().text, text);
  }
  // The refusal has to come before a socket file is made, not after.
  EXPECT_TRUE(fs::is_empty(open_dir));
  // The folder is a good one here, so the name alone is at fault; joined to it, the name would
  // lead to "escape" beside the folder.
  auto bad_name = lp::Server::create(f.dir, "../escape");
  ASSERT_FALSE(bad_name);
  EXPECT_FALSE(fs::exists(f.base.path() / "escape"));
}

// The peer's user is the one the system recorded at connection time: a
// process of another user is seen as that user.
TEST(Pipe, APeerOfAnotherUserIsSeenAsThatUser) {
  if (!testing_support::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  PipeFolder f;
  auto server = lp::Server::create(f.dir, "game_launcher_restart");
  ASSERT_TRUE(server) << server.error();
  // Accepting on another thread leaves this one free to run the other user's write.
  auto accepted = std::async(std::launch::async, [&] { return rt::block_on(server->accept()); });
  ASSERT_EQ(testing_support::write_as_other_user((f.dir / "game_launcher_restart").string(), "restart:1"), 0);
  auto served = accepted.get();
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->peer_user_id(), testing_support::kOtherUserId);
  EXPECT_FALSE(served->peer_is_same_user());
}
