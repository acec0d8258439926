/*
 * Encrypts and decrypts byte strings under one fixed key and initialisation vector, whose lengths
 * are checked at compile time.
 */
#include "app/encryptor.hpp"

#include "app/report.hpp"
#include "base/crypto.hpp"
#include "base/panic.hpp"
#include "launcher/build_settings.hpp"

#include <optional>

namespace launcher {
namespace {

// The - 1 leaves out the closing NUL that sizeof counts.
static_assert(sizeof(build::kAesKey) - 1 == kAesKeyBytes, "the AES-256 key has 32 bytes");
static_assert(sizeof(build::kAesIv) - 1 == kAesBlockBytes, "the CBC initialisation vector has 16 bytes");

constexpr std::string_view kKey{build::kAesKey, sizeof(build::kAesKey) - 1};
constexpr std::string_view kIv{build::kAesIv, sizeof(build::kAesIv) - 1};

}  // namespace

std::string encrypt_bytes(std::string_view plain) {
  auto out = aes_256_cbc_encrypt(plain, kKey, kIv);
  if (!out) panic("AES-256-CBC encryption is not available");
  return std::move(*out);
}

std::string decrypt_bytes(std::string_view cipher) {
  std::optional<std::string> out;
  // Padded ciphertext is one or more whole blocks, so other lengths never reach the cipher: 20
  // bytes leave 20 % 16 = 4, out stays empty and the input comes back.
  if (!cipher.empty() && cipher.size() % kAesBlockBytes == 0) out = aes_256_cbc_decrypt(cipher, kKey, kIv);
  if (!out) {
    log_and_report("launcher_lib::encryptor", "解密失败 UnpadError");
    return std::string(cipher);
  }
  return std::move(*out);
}

}  // namespace launcher
