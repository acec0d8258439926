// The package check: a downloaded launcher package is accepted only with a
// valid minisign signature made with the one key the launcher trusts (its
// configured public key). Both the key and the signature arrive as base64 of
// the minisign files' text (read by launcher::decode_base64,
// base/base64.hpp). Signatures over the BLAKE2b-512 digest of the file
// ("ED") and over the file itself ("Ed") are accepted; the trusted comment is
// covered by the global signature.
#pragma once

#include "updater_plugin/errors.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace updater_plugin {

// Checks `package` against `signature` (base64 of a signature file) under
// `public_key` (base64 of a public-key file). Every failure is BadSignature
// (a text that is not base64 or whose bytes are not UTF-8, a key or a
// signature that is not minisign's, a signature that does not verify); the
// key id is compared before any signature work.
Outcome<void> verify_update_signature(std::string_view package, std::string_view signature,
                                             std::string_view public_key);

// Package bytes that passed the check. `verify_package` is the only way to
// make one, so whatever holds one holds verified bytes.
class VerifiedPackage {
 public:
  const std::string& bytes() const { return bytes_; }

 private:
  explicit VerifiedPackage(std::string bytes) : bytes_(std::move(bytes)) {}
  friend Outcome<std::shared_ptr<VerifiedPackage>> verify_package(std::string package, std::string_view signature,
                                                                         std::string_view public_key);
  std::string bytes_;
};

// Checks the bytes as verify_update_signature does and keeps them.
Outcome<std::shared_ptr<VerifiedPackage>> verify_package(std::string package, std::string_view signature,
                                                                std::string_view public_key);

}  // namespace updater_plugin
