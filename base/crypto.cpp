/*
 * Wraps OpenSSL's EVP interface for MD5, SHA-1 and AES-256-CBC, and its random generator. Each
 * digest goes through start_digest, feed and finish in that order, whether the bytes come at once,
 * from a file or in pieces through Md5. A digest step that the library refuses panics, while
 * cipher and random failures go back to the caller as an empty optional or false. Both AES
 * functions share run_cipher and differ only in its direction flag.
 */
#include "base/crypto.hpp"

#include "base/panic.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

namespace launcher {
namespace {

// Digests and ciphers run on run-time threads, which go on running while the
// process exits: the crypto library must not tear itself down under them.
const bool kCryptoStaysUp = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

constexpr std::size_t kFileChunk = 64 * 1024;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A digest context set up for `md`; a library that cannot give one ends the caller.
DigestContext start_digest(const EVP_MD* md, const char* name) {
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) panic(std::string(name) + " is not available");
  return ctx;
}

void feed(EVP_MD_CTX* ctx, std::string_view bytes, const char* name) {
  if (EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) panic(std::string(name) + " is not available");
}

// Ends the digest and returns its raw bytes, not hex. The context must be initialised again before
// it takes more input, as Md5::hex does.
std::string finish(EVP_MD_CTX* ctx, const char* name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) panic(std::string(name) + " is not available");
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// Runs the cipher over `input`; answers nothing when the library refuses (for
// decryption: a wrong length or wrong padding).
std::optional<std::string> run_cipher(std::string_view input, std::string_view key, std::string_view iv,
                                      bool encrypt) {
  // OpenSSL gets bare pointers and reads 32 and 16 bytes from them whatever the views hold, so the
  // sizes must be checked first.
  if (key.size() != kAesKeyBytes || iv.size() != kAesBlockBytes) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes_of(key), bytes_of(iv), encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // The spare block leaves room for padding, which is 1 to 16 bytes: 16 bytes of plain text
  // encrypt to 32. The string is cut to the real length at the end.
  std::string out(input.size() + kAesBlockBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  std::size_t total = 0;
  // EVP lengths are int: feed large inputs in pieces.
  constexpr std::size_t kPiece = 1 << 30;
  for (std::size_t off = 0; off < input.size(); off += kPiece) {
    auto n = std::min(kPiece, input.size() - off);
    if (EVP_CipherUpdate(ctx.get(), dst + total, &written, bytes_of(input.substr(off)), static_cast<int>(n)) != 1) {
      return std::nullopt;
    }
    total += static_cast<std::size_t>(written);
  }
  // Encryption writes its padded last block here; decryption checks and strips the padding here,
  // so a wrong key or damaged input usually shows only at this step.
  if (EVP_CipherFinal_ex(ctx.get(), dst + total, &written) != 1) return std::nullopt;
  total += static_cast<std::size_t>(written);
  out.resize(total);
  return out;
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xAF gives 10 and
  // 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

std::string md5_hex(std::string_view bytes) {
  auto ctx = start_digest(EVP_md5(), "MD5");
  feed(ctx.get(), bytes, "MD5");
  return to_hex(finish(ctx.get(), "MD5"));
}

std::string file_md5_hex(const std::string& path) {
  auto ctx = start_digest(EVP_md5(), "MD5");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::vector<char> buffer(kFileChunk);
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // A signal interrupted the read before any data came, so it is tried again rather than taken
      // as the end.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of file, or a failed read: the digest covers what came before
      feed(ctx.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), "MD5");
    }
    ::close(fd);
  }
  return to_hex(finish(ctx.get(), "MD5"));
}

// The context is kept as a bare pointer, which leaves OpenSSL's types out of the header; the
// destructor frees it.
Md5::Md5() : ctx_(start_digest(EVP_md5(), "MD5").release()) {}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// The source is left with a null context, which its destructor accepts and which update and hex
// replace with a fresh digest.
Md5::Md5(Md5&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

// Swapping hands the old context to the other object, whose destructor frees it; self-assignment
// changes nothing.
Md5& Md5::operator=(Md5&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Md5::update(std::string_view bytes) {
  if (!ctx_) ctx_ = start_digest(EVP_md5(), "MD5").release();
  feed(static_cast<EVP_MD_CTX*>(ctx_), bytes, "MD5");
}

std::string Md5::hex() {
  if (!ctx_) ctx_ = start_digest(EVP_md5(), "MD5").release();
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  auto out = to_hex(finish(ctx, "MD5"));
  // Starting again on the same context makes the object ready for the next run of bytes without a
  // new allocation.
  if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) panic("MD5 is not available");
  return out;
}

Sha1Digest sha1(std::string_view bytes) {
  auto ctx = start_digest(EVP_sha1(), "SHA-1");
  feed(ctx.get(), bytes, "SHA-1");
  auto digest = finish(ctx.get(), "SHA-1");
  Sha1Digest out{};
  std::copy_n(digest.begin(), std::min(digest.size(), out.size()), out.begin());
  return out;
}

bool random_bytes(std::span<std::uint8_t> out) {
  return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::optional<std::string> aes_256_cbc_encrypt(std::string_view plain, std::string_view key, std::string_view iv) {
  return run_cipher(plain, key, iv, true);
}

std::optional<std::string> aes_256_cbc_decrypt(std::string_view cipher, std::string_view key, std::string_view iv) {
  return run_cipher(cipher, key, iv, false);
}

}  // namespace launcher
