// The launcher's one error shape.
//
// Outcome<T>: the value or an Error, a kind beside the text (and the system
// error number of a failure the system reported). The kind is what a caller
// decides by (the account sender takes a failed connection as a network
// failure, the game check refuses a file list that is too large); a failure
// that has nothing to decide by is Other. The kind is set where the failure is
// known, never read from a text. The text is what the log sees, and the page
// where a part shows the engine's words (a command's rejection); words for the
// player are made from the kind only at the page's edge (the game files
// updater's app/updater/failure_words.hpp) and in the log.
//
//   Outcome<Response> got = co_await platform::http::send(request);
//   if (!got && got.error().kind == ErrorKind::Closed) pause_longer();
//   if (!got) return fail(ErrorKind::Other, "请求失败: " + got.error().text);
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <utility>

namespace launcher {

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
  BadSignature,    // a signature is missing, unreadable or does not verify: every failure of the self-update's package check

  // The game check's reading of the game file server's answers.
  BadVersion,      // the version file is not a version
  BadList,         // the file list is not one: not gzip, not UTF-8, not a list, too large, a name that is not safe
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;   // the system's text for a system error, else the launcher's own
  int code = 0;       // the system error number (errno); 0 for an error of the launcher's own

  // The error as the log shows a file error, with the name of the system error
  // number: "Os { code: 2, kind: NotFound, message: \"No such file or
  // directory\" }"; without one, "Custom { kind: FileTooLarge, error: \"...\" }"
  // (NotFound, FileTooLarge, or InvalidInput for the other kinds).
  std::string describe() const;
  // The text followed by the system error number, if any: "No such file or
  // directory (os error 2)".
  std::string display() const;
};

// Writes the text (a test's failure message).
std::ostream& operator<<(std::ostream& out, const Error& error);

template <class T = void>
using Outcome = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}

}  // namespace launcher
