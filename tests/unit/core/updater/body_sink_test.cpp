// The body sink between the HTTP engine and a partial file, driven as the
// engine drives it (pieces pushed from another thread, none while the
// transfer is paused): every byte written and hashed once and in order, a
// resumed file's first bytes hashed once before them, and a backlog pause
// released as soon as the writer takes the backlog, not once it is written.
#include "app/updater/body_sink.hpp"

#include "app/updater/download_settings.hpp"
#include "base/crypto.hpp"
#include "support/eventually.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace launcher;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

// The backlog that pauses the transfer: the settings' default.
const std::size_t kBacklogHigh = DownloadSettings{}.backlog_high;

// Body bytes as the engine hands them over: pieces of uneven small sizes cut
// from a fixed random block, cheap enough that the engine outruns the writer.
// A second Body made the same way gives the same pieces again.
class Body {
 public:
  Body() : block_(block()) {}
  std::string_view next_piece() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    auto size = 1 + static_cast<std::size_t>((state_ >> 33) % 12000);
    auto at = static_cast<std::size_t>(sent_ % (1u << 20));
    sent_ += size;
    return std::string_view(block_).substr(at, size);
  }
  std::uint64_t sent() const { return sent_; }

  // The digest of the first `count` bytes this Body gives.
  static void hash_like(Md5& md5, std::uint64_t count) {
    Body again;
    while (again.sent() < count) md5.update(again.next_piece());
  }

 private:
  static const std::string& block() {
    static const std::string b = [] {
      std::string s((1u << 20) + 12000, '\0');
      std::uint64_t x = 88172645463325252ull;
      for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      return s;
    }();
    return b;
  }
  const std::string& block_;
  std::uint64_t state_ = 7;
  std::uint64_t sent_ = 0;
};

std::shared_ptr<BodySink> start_sink(const fs::path& part, WriteMode mode, std::uint64_t offset) {
  auto sink = std::make_shared<BodySink>(part.string(), true, UINT64_MAX, std::make_shared<DownloadProgress>(0),
                                         std::make_shared<EntryCount>(UINT64_MAX), std::make_shared<BodyBuffers>(),
                                         kBacklogHigh, PauseSource{});
  sink->start_at(mode, offset);
  rt::spawn(BodySink::write_out(sink));
  return sink;
}

}  // namespace

TEST(BodySink, EveryByteIsWrittenAndHashedOnceInOrderAcrossBacklogPauses) {
  struct Case {
    const char* what;
    std::size_t old_part;   // bytes of the partial file left from before
    WriteMode mode;
    bool body;
  } cases[] = {
      {"a resumed file: its first bytes, then many small pieces", 3 << 20, WriteMode::Append, true},
      {"a resumed file that was whole already: an empty body", 1 << 20, WriteMode::Append, false},
      {"a restart drops the old partial file", 1 << 20, WriteMode::Restart, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder root;
    const auto part = root.path() / "f.bin.part";
    const std::string old_part(c.old_part, 'p');
    write_file(part, old_part);
    const bool resumed = c.mode == WriteMode::Append;
    Md5 expected;
    if (resumed) expected.update(old_part);

    auto sink = start_sink(part, c.mode, resumed ? old_part.size() : 0);
    Body body;
    int pauses = 0;
    // Pushed as fast as the engine would: only a pause stops it, and the
    // backlog grows until one comes. Each pause must end.
    while (c.body && (pauses < 2 || body.sent() < (24u << 20)) && body.sent() < (512u << 20)) {
      if (sink->pause_switch()->paused()) {
        ++pauses;
        ASSERT_TRUE(eventually([&] { return !sink->pause_switch()->paused(); }, 60s, 0ms)) << "never released";
      }
      ASSERT_TRUE(sink->push(body.next_piece()));
    }
    if (c.body) {
      EXPECT_GE(pauses, 2) << "the backlog paused the transfer";
    }
    sink->end(true);
    rt::block_on(sink->finished());

    EXPECT_FALSE(sink->error().has_value()) << sink->error()->text;
    Body::hash_like(expected, body.sent());
    const auto want = expected.hex();
    EXPECT_EQ(sink->digest(), want);
    EXPECT_EQ(fs::file_size(part), (resumed ? old_part.size() : 0) + body.sent());
    EXPECT_EQ(file_md5_hex(part.string()), want) << "the file holds the same bytes, in order";
  }
}

TEST(BodySink, ABacklogPauseEndsWhenTheWriterTakesTheBacklogNotWhenItIsWritten) {
  // The partial file is a pipe that this test empties: the writer's writes
  // wait for the test, and how far they got is what the test has read.
  TempFolder root;
  const auto part = root.path() / "f.bin.part";
  ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
  int reader = ::open(part.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Md5 read_md5;
  std::uint64_t read_total = 0;
  std::string buffer(64 << 10, '\0');
  auto read_some = [&] {
    ssize_t n = ::read(reader, buffer.data(), buffer.size());
    if (n <= 0) return false;
    read_md5.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    read_total += static_cast<std::uint64_t>(n);
    return true;
  };

  auto sink = start_sink(part, WriteMode::Append, 0);
  const auto& pause = *sink->pause_switch();
  Body body;
  // The writer soon waits on the full pipe, and the backlog behind it pauses
  // the transfer.
  while (!pause.paused() && body.sent() < (256u << 20)) {
    ASSERT_TRUE(sink->push(body.next_piece()));
  }
  ASSERT_TRUE(pause.paused());
  const auto pushed = body.sent();

  // The disk goes on, a little at a time, until the pause ends.
  ASSERT_TRUE(eventually([&] { return (read_some(), !pause.paused()); }, 60s, 0ms));
  EXPECT_LT(read_total + (4u << 20), pushed)
      << "released with the whole backlog (more than " << (kBacklogHigh >> 20) << " MiB) still to be written";

  // The transfer goes on to its end; everything reaches the file once.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(sink->push(body.next_piece()));
  sink->end(true);
  ASSERT_TRUE(eventually([&] {
    while (read_some()) {
    }
    return read_total == body.sent();
  }, 60s, 0ms));
  rt::block_on(sink->finished());
  ::close(reader);
  EXPECT_FALSE(sink->error().has_value());
  Md5 pushed_md5;
  Body::hash_like(pushed_md5, body.sent());
  const auto want = pushed_md5.hex();
  EXPECT_EQ(read_md5.hex(), want);
  EXPECT_EQ(sink->digest(), want);
}
