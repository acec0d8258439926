// The settings of the game file downloads and of the check's requests, in one
// record. The launcher runs with the defaults; the start options put a record
// in force (a test program gives its own, see app/program/start_options.hpp),
// and the update step hands the record in force to the download it starts.
#pragma once

#include "app/updater/download_rules.hpp"
#include "platform/http.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace launcher {

// How long the version file and the list may take to connect, to send
// nothing at all, and to send fewer than `low_speed_bytes` within any
// `low_speed_window` (as the game files), before the request fails: a
// stalled or trickling server fails the check instead of holding it.
struct FetchLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(15);
  std::chrono::milliseconds stall = std::chrono::seconds(30);
  std::uint64_t low_speed_bytes = 60 * 1024;
  std::chrono::milliseconds low_speed_window = std::chrono::seconds(60);
  // The largest file list read, compressed or inflated (a build setting): a
  // larger one fails the comparison before it is parsed.
  std::uint64_t max_list_bytes = 0;   // 0: the build's
  // The proxy the two requests go through (the environment's by default).
  platform::http::Proxy proxy;
};

struct DownloadSettings {
  // How the entries are spread over group tasks (96 in one, else 8 groups).
  GroupLimits groups;
  // Three retries after 500, 1000 and 2000 ms.
  RetryPolicy retries;

  // Every game file request: its connect limit; no byte for `stall_timeout`
  // while not paused fails the attempt (which is then retried and resumed),
  // and so do fewer than `low_speed_bytes` within a window of
  // `low_speed_window` (a server that trickles a few bytes a second).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  std::uint64_t low_speed_bytes = 60 * 1024;
  std::chrono::milliseconds low_speed_window{std::chrono::seconds(60)};
  // The engine's receive buffer for a large game file (a small one keeps the
  // engine's default, so that no request makes a buffer much larger than its
  // file).
  std::size_t receive_buffer = 512u << 10;
  platform::http::Proxy proxy;
  // The HTTP client's transfer engine of the requests (Request::engine_hint).
  // The update step gives each group the index of the group in its run, so
  // that the groups are received in parallel, each on one connection.
  unsigned engine_hint = 0;

  // How many entries of a group are under way at once: one receiving, the
  // ones before it written, hashed and waiting for the disk to take their
  // bytes before they are put in place. A large body is received and written
  // into one of the group's `buffer_sets` sets of body buffers; a small one
  // (listed with at most `held_body_limit` bytes) arrives whole into memory
  // and is written with its check and its move into place in one call.
  std::size_t entries_under_way = 8;
  std::size_t buffer_sets = 2;
  std::uint64_t held_body_limit = 256u << 10;
  // How many entries a group makes ready in one call to the worker pool
  // (their folders made and their partial files measured) ahead of their
  // requests.
  std::size_t ready_at_once = 32;

  // A backlog of body bytes larger than this pauses the transfer until the
  // body sink's writer takes it.
  std::size_t backlog_high = 8u << 20;
  // The reads of a gzip download while it is inflated.
  std::size_t inflate_piece = 256u << 10;

  // The version file's and the file list's requests (the check's and the
  // update step's comparison).
  FetchLimits check;
};

// Puts the settings in force (the start options do, before anything runs).
void start_download_settings(DownloadSettings settings);

// The settings in force: the defaults until the start options give others.
DownloadSettings download_settings();

}  // namespace launcher
