// The self-update plug-in's error type: one kind per failure, some carrying
// the text of what failed (a system error, the JSON reader, the HTTP client,
// the URL parser, the archive reader, the shell). `updater_error_text` gives
// the one display text of each; it is the only form in which an error leaves
// the plug-in (command rejections, log lines, the initialisation error).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace updater_plugin {

enum class ErrorKind {
  NoEndpoints,        // the configured endpoint list is empty
  IoFailure,          // detail: the system's error text
  ReleaseJson,        // detail: the release reader's message
  NoRelease,          // no endpoint gave a release
  NoExtractPath,      // the running executable's path has no parent folder
  UrlText,            // detail: the URL parser's message
  HttpClient,         // detail: the HTTP client's message
  PlatformMissing,    // detail: the platform key
  DownloadFailed,     // detail: what went wrong
  SignatureCheck,     // detail: one of the minisign failure texts below
  Base64Text,         // detail: the base64 decoder's message
  SignatureText,      // detail: the base64 text whose bytes are not UTF-8
  Archive,            // detail: one of the ZIP reader's texts below
  NoBinaryInArchive,  // the ZIP holds no installer at its top level
  PackageFormat,      // the package is neither ZIP, nor executable, nor MSI
  HttpHeader,         // detail: "invalid HTTP header name" or "failed to parse header value"
  HeaderValue,        // a header value of the download command is refused
  HeaderName,         // a header name of the download command is refused
  DateFormat,         // the release date cannot be written as RFC 3339
  InsecureEndpoint,   // a configured endpoint is not https
  Shell,              // detail: the shell's message
};

struct UpdaterError {
  ErrorKind kind = ErrorKind::IoFailure;
  std::string detail;
};

template <class T = void>
using UpdaterOutcome = std::expected<T, UpdaterError>;

inline std::unexpected<UpdaterError> updater_error(ErrorKind kind, std::string detail = {}) {
  return std::unexpected(UpdaterError{kind, std::move(detail)});
}

// The display text of the error.
std::string updater_error_text(const UpdaterError& error);

// Texts of the signature check (SignatureCheck).
inline constexpr std::string_view kBadEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";

// Texts of the ZIP reader (Archive).
inline constexpr std::string_view kArchiveIo = "i/o error";
inline constexpr std::string_view kInvalidArchive = "invalid Zip archive: ";
inline constexpr std::string_view kUnsupportedArchive = "unsupported Zip archive: ";

// Texts of header checks (HttpHeader, HeaderName, HeaderValue).
inline constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name";
inline constexpr std::string_view kInvalidHeaderValue = "failed to parse header value";

// The shell's text for a resource id that names no record of the expected kind.
std::string invalid_resource_text(std::uint64_t id);

}  // namespace updater_plugin
