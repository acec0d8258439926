// The self-update plug-in's failures, in the launcher's one error shape
// (launcher::Error, base/error.hpp). The text is the failure's display text,
// made where the failure is known; it is the only form in which an error
// leaves the plug-in (command rejections, log lines, the initialisation
// error). Every failure of the package's signature check is BadSignature;
// nothing decides by the plug-in's other failures, which are Other.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace updater_plugin {

using launcher::Error;
using launcher::ErrorKind;
using launcher::fail;
using launcher::Outcome;

// Texts of failures that carry nothing else.
inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kNoRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kNoExtractPath = "Failed to determine updater package extract path.";
inline constexpr std::string_view kNoBinaryInArchive = "binary for the current target not found in the archive";
inline constexpr std::string_view kPackageFormat = "invalid updater binary format";
inline constexpr std::string_view kDateFormat = "Failed to format date";
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// The release names no package for the platform key.
std::string platform_missing_text(std::string_view platform_key);
// The package download failed: what went wrong, quoted.
std::string download_failed_text(std::string_view detail);
// A base64 field of the signature check whose bytes are not UTF-8.
std::string signature_not_utf8_text(std::string_view field);

// Texts of the signature check.
inline constexpr std::string_view kBadEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";

// Texts of the ZIP reader.
inline constexpr std::string_view kArchiveIo = "i/o error";
inline constexpr std::string_view kInvalidArchive = "invalid Zip archive: ";
inline constexpr std::string_view kUnsupportedArchive = "unsupported Zip archive: ";

// Texts of header checks.
inline constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name";
inline constexpr std::string_view kInvalidHeaderValue = "failed to parse header value";

// The shell's text for a resource id that names no record of the expected kind.
std::string invalid_resource_text(std::uint64_t id);

}  // namespace updater_plugin
