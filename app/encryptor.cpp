#include "app/encryptor.hpp"

#include "app/panic.hpp"
#include "app/report.hpp"
#include "launcher/build_settings.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace launcher {
namespace {

// Digests and ciphers run on run-time threads, which go on running while the
// process exits: the crypto library must not tear itself down under them.
const bool kCryptoStaysUp = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

constexpr std::size_t kBlock = 16;
constexpr std::size_t kFileChunk = 64 * 1024;

static_assert(sizeof(build::kAesKey) - 1 == 32, "the AES-256 key has 32 bytes");
static_assert(sizeof(build::kAesIv) - 1 == kBlock, "the CBC initialisation vector has 16 bytes");

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const unsigned char* key_bytes() { return reinterpret_cast<const unsigned char*>(build::kAesKey); }
const unsigned char* iv_bytes() { return reinterpret_cast<const unsigned char*>(build::kAesIv); }

// Runs the cipher over `input`; answers nothing when the library refuses (for
// decryption: a wrong length or wrong padding).
std::optional<std::string> run_cipher(std::string_view input, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key_bytes(), iv_bytes(), encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  std::string out(input.size() + kBlock, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  std::size_t total = 0;
  // EVP lengths are int: feed large inputs in pieces.
  constexpr std::size_t kPiece = 1 << 30;
  for (std::size_t off = 0; off < input.size(); off += kPiece) {
    auto n = std::min(kPiece, input.size() - off);
    if (EVP_CipherUpdate(ctx.get(), dst + total, &written,
                         reinterpret_cast<const unsigned char*>(input.data() + off), static_cast<int>(n)) != 1) {
      return std::nullopt;
    }
    total += static_cast<std::size_t>(written);
  }
  if (EVP_CipherFinal_ex(ctx.get(), dst + total, &written) != 1) return std::nullopt;
  total += static_cast<std::size_t>(written);
  out.resize(total);
  return out;
}

}  // namespace

std::string encrypt_bytes(std::string_view plain) {
  auto out = run_cipher(plain, true);
  if (!out) panic("AES-256-CBC encryption is not available");
  return std::move(*out);
}

std::string decrypt_bytes(std::string_view cipher) {
  std::optional<std::string> out;
  if (!cipher.empty() && cipher.size() % kBlock == 0) out = run_cipher(cipher, false);
  if (!out) {
    log_and_report("launcher_lib::encryptor", "解密失败 UnpadError");
    return std::string(cipher);
  }
  return std::move(*out);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) panic("MD5 is not available");
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string file_md5_hex(const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) panic("MD5 is not available");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::vector<char> buffer(kFileChunk);
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of file, or a failed read: the digest covers what came before
      EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace launcher
