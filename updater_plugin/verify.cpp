/*
 * Decides whether a package carries a valid minisign signature, using libsodium for the
 * cryptography. Key and signature take the same route: base64 to text, text to lines, and one or
 * two base64 lines to fixed-size fields. Two Ed25519 checks under the same key follow, the first
 * over the package or its digest, the second over that signature joined with the trusted comment.
 * The first failure ends the work and is returned as an error. verify_package adds ownership,
 * wrapping the bytes only once both checks have passed.
 */
#include "updater_plugin/verify.hpp"

#include "base/base64.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"

#include <sodium.h>


#include <array>
#include <vector>

namespace updater_plugin {
namespace {

// The lines of a minisign file: split at "\n", a "\r" before it dropped.
std::vector<std::string_view> file_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // start may equal the size after a final newline; the search then finds nothing and no empty
  // last line is added. "a\r\nb\n" gives "a" and "b", and an empty text gives no lines.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

constexpr std::size_t kAlgBytes = 2, kKeyIdBytes = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The result is an Outcome<void>, so functions that return another type take out its error() and
// wrap that again.
Outcome<void> check_error(std::string_view text) { return fail(ErrorKind::BadSignature, std::string(text)); }

// The text that a base64 field holds, which must be UTF-8.
Outcome<std::string> decoded_text(std::string_view field) {
  auto bytes = launcher::decode_base64(field);
  if (!bytes) return fail(ErrorKind::BadSignature, bytes.error().text);
  if (!launcher::text::valid_utf8(*bytes)) return fail(ErrorKind::BadSignature, signature_not_utf8_text(field));
  return std::move(*bytes);
}

// One base64 line of exactly `size` bytes.
std::optional<std::string> fixed_line(std::string_view line, std::size_t size) {
  auto bytes = launcher::decode_base64(line);
  // The exact length is what makes the fixed offsets and copy_n calls of the two readers stay
  // inside the data.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

Outcome<PublicKey> read_public_key(std::string_view text) {
  auto lines = file_lines(text);
  // The first line is a free comment and is skipped unread; the key is on the second.
  if (lines.size() < 2) return std::unexpected(check_error(kBadEncoding).error());
  // 2 algorithm bytes, 8 key id bytes and 32 key bytes make 42.
  auto bytes = fixed_line(lines[1], kAlgBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES);
  if (!bytes) return std::unexpected(check_error(kBadEncoding).error());
  // Either letter case is accepted here and not recorded. Whether the package is hashed first
  // depends on the signature's own mark.
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D'))
    return std::unexpected(check_error(kUnsupportedAlgorithm).error());
  PublicKey key;
  std::copy_n(bytes->begin() + kAlgBytes, kKeyIdBytes, key.key_id.begin());
  std::copy_n(bytes->begin() + kAlgBytes + kKeyIdBytes, key.key.size(), key.key.begin());
  return key;
}

Outcome<Signature> read_signature(std::string_view text) {
  auto lines = file_lines(text);
  auto bad = [] { return std::unexpected(check_error(kBadEncoding).error()); };
  if (lines.size() < 2) return bad();
  // 2 + 8 + 64 = 74 bytes, laid out like the key line with the signature in place of the key.
  auto sig = fixed_line(lines[1], kAlgBytes + kKeyIdBytes + crypto_sign_BYTES);
  if (!sig || lines.size() < 4) return bad();
  auto global = fixed_line(lines[3], crypto_sign_BYTES);
  if (!global || !lines[2].starts_with(kTrustedPrefix)) return bad();
  Signature s;
  // Only the case of the second letter tells the two forms apart: "ED" signs the digest, "Ed" the
  // file itself.
  if (sig->compare(0, 2, "ED") == 0) {
    s.prehashed = true;
  } else if (sig->compare(0, 2, "Ed") != 0) {
    return std::unexpected(check_error(kUnsupportedAlgorithm).error());
  }
  std::copy_n(sig->begin() + kAlgBytes, kKeyIdBytes, s.key_id.begin());
  std::copy_n(sig->begin() + kAlgBytes + kKeyIdBytes, s.signature.size(), s.signature.begin());
  // The prefix is cut off because the global signature covers only the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), s.global_signature.size(), s.global_signature.begin());
  return s;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Outcome<void> verify_update_signature(std::string_view package, std::string_view signature,
                                      std::string_view public_key) {
  // sodium_init returns 1 when the library is already running, so calling it on each check is
  // fine; only a negative result is a failure.
  if (sodium_init() < 0) launcher::panic("the signature library cannot start");
  auto key_text = decoded_text(public_key);
  if (!key_text) return std::unexpected(key_text.error());
  auto key = read_public_key(*key_text);
  if (!key) return std::unexpected(key.error());
  auto sig_text = decoded_text(signature);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = read_signature(*sig_text);
  if (!sig) return std::unexpected(sig.error());
  // The id only tells which key was meant and gives a clearer error than a failed check. A match
  // proves nothing until the signatures verify.
  if (sig->key_id != key->key_id) return check_error(kOtherKey);

  // Declared outside the branch because message may point into it until the verification below.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = bytes_of(package);
  std::size_t message_size = package.size();
  if (sig->prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
    message = digest.data();
    message_size = digest.size();
  }
  if (crypto_sign_verify_detached(sig->signature.data(), message, message_size, key->key.data()) != 0)
    return check_error(kVerificationFailed);

  // The signed message is the 64 raw signature bytes followed by the comment, so a 20-byte comment
  // gives 84 bytes. This ties the comment to this one signature.
  std::string global(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(), bytes_of(global), global.size(), key->key.data()) != 0)
    return check_error(kVerificationFailed);
  return {};
}

Outcome<std::shared_ptr<VerifiedPackage>> verify_package(std::string package, std::string_view signature,
                                                         std::string_view public_key) {
  // The check reads a view of the same string that is moved afterwards, so the bytes kept are
  // exactly the bytes checked.
  if (auto ok = verify_update_signature(package, signature, public_key); !ok) return std::unexpected(ok.error());
  // std::make_shared cannot reach the private constructor; this function can, as a friend.
  return std::shared_ptr<VerifiedPackage>(new VerifiedPackage(std::move(package)));
}

}  // namespace updater_plugin
