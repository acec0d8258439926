// Digests, AES and random bytes on the system's crypto library. Bytes travel
// in std::string; keys are given by the caller (the launcher's own come from
// its build settings).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace launcher {

// 32 lower-case hex characters.
std::string md5_hex(std::string_view bytes);

// MD5 of a file's bytes; a file that cannot be opened gives the MD5 of no bytes.
std::string file_md5_hex(const std::string& path);

// An MD5 digest over bytes that come in pieces (a file while it is written).
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&& other) noexcept;
  Md5& operator=(Md5&& other) noexcept;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(std::string_view bytes);
  // The digest of every byte given so far as 32 lower-case hex characters;
  // the digest then starts again from no bytes.
  std::string hex();

 private:
  void* ctx_ = nullptr;
};

using Sha1Digest = std::array<std::uint8_t, 20>;
Sha1Digest sha1(std::string_view bytes);

// Two lower-case hex characters per byte.
std::string to_hex(std::string_view bytes);

// Fills `out` from the system's random source; false when it has none to give.
bool random_bytes(std::span<std::uint8_t> out);

// AES-256-CBC with PKCS#7 padding under a 32-byte key and a 16-byte
// initialisation vector. Encryption gives (n / 16 + 1) * 16 bytes for n bytes
// and fails only when the library cannot run the cipher (or a key has the
// wrong length); decryption answers nothing for input that does not decrypt
// (a wrong length, wrong padding).
inline constexpr std::size_t kAesKeyBytes = 32;
inline constexpr std::size_t kAesBlockBytes = 16;
std::optional<std::string> aes_256_cbc_encrypt(std::string_view plain, std::string_view key, std::string_view iv);
std::optional<std::string> aes_256_cbc_decrypt(std::string_view cipher, std::string_view key, std::string_view iv);

}  // namespace launcher
