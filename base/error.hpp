// Errors that carry a kind beside their text, for the parts of the launcher
// that decide by the kind (retry a network failure, drop a file whose digest
// did not match, give up on a bad signature). The text is what the page and
// the log see; the kind never reaches the page.
//
//   Outcome<Bytes> fetch(...) { ... return fail(ErrorKind::Network, "timed out"); }
//   if (!got && got.error().kind == ErrorKind::Network) retry();
//   return text_only(std::move(got));   // at the edge: std::expected<Bytes, std::string>
//
// Code that needs no kind keeps std::expected<T, std::string>.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace launcher {

enum class ErrorKind {
  Other,           // nothing a caller decides by
  Network,         // the transfer failed (connection, time-out, reset): worth another attempt
  DigestMismatch,  // the bytes arrived but their digest is not the expected one
  Write,           // a file could not be written or moved into place
  BadSignature,    // a signature is missing, unreadable or does not verify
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
std::expected<T, std::string> text_only(std::expected<T, Error> result) {
  if (!result) return std::unexpected(std::move(result.error().text));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace launcher
