// The launcher's two error shapes.
//
// TextResult<T>: the value or the error's text, for errors that only travel to
// the page or the log (a command's rejection, a shell or process failure).
//
// Outcome<T>: the value or an Error, a kind beside the text, for the parts of
// the launcher that decide by the kind of a failure (the account sender takes
// a failed connection as a network failure, the game check refuses a file list
// that is too large). The kind is set where the failure is known, never read
// from a text. The text is what the log sees (and the page, where a part
// shows the engine's words); the game files updater shows the page the
// player's words for the kind instead (app/updater/failure_words.hpp).
//
//   Outcome<Response> got = co_await platform::http::send(request);
//   if (!got && got.error().kind == ErrorKind::Closed) pause_longer();
//   return text_only(std::move(got));   // at the edge: TextResult<Response>
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace launcher {

template <class T = void>
using TextResult = std::expected<T, std::string>;

enum class ErrorKind {
  Other,           // nothing a caller decides by

  // A transfer of the HTTP client (platform::http::send), from how it ended.
  // The account sender takes Connect, TimedOut, Reset and Closed as network
  // failures and Closed as a broken connection (a longer pause before the next
  // attempt).
  Connect,         // no connection: the name did not resolve, the peer refused it
  TimedOut,        // a time limit ended the transfer: the whole, the stall or the low-speed limit
  Reset,           // the connection broke: reset by the peer, closed early, an empty reply
  Closed,          // the connection was closed under the request (a broken pipe), or its HTTP/2 stream was
  Tls,             // TLS failed: the peer's certificate or the handshake
  Cancelled,       // the request's own receiver stopped the transfer (and knows why)
  HttpStatus,      // made by a caller that takes a status as a failure (the game download's refused refetch)

  // A file (base/file_io.hpp), and reads with a size limit.
  NotFound,        // nothing at the path: the settings cache keeps aside a file it could not read, not a missing one
  TooLarge,        // more than the reader takes (a file, an inflated stream): the game check refuses such a file list
  NoSpace,         // the disk (or the user's quota) is full: ENOSPC, EDQUOT
  AccessDenied,    // the system refused the access: a read-only file system, no permission (EROFS, EACCES, EPERM)

  // What went wrong with a file that was fetched. The game file download
  // gives the first two; its retries take every kind alike, but NoSpace and
  // AccessDenied, which no retry mends: they stop the whole run.
  DigestMismatch,  // the bytes are not the listed file (their digest, more bytes than listed)
  Write,           // a file could not be written or moved into place (for another reason than NoSpace or AccessDenied)
  BadSignature,    // a signature is missing, unreadable or does not verify (the self-update keeps kinds of its own)

  // The game check's reading of the game file server's answers.
  BadVersion,      // the version file is not a version
  BadList,         // the file list is not one: not gzip, not UTF-8, not a list, too large, a name that is not safe
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
};

template <class T = void>
using Outcome = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}

// The same result with the error reduced to its text, for the page and the log.
template <class T>
TextResult<T> text_only(Outcome<T> result) {
  if (!result) return std::unexpected(std::move(result.error().text));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace launcher
