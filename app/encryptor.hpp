// Protection of the launcher's stored values and files: AES-256-CBC with
// PKCS#7 padding under the build's key and initialisation vector (the digests
// and the cipher itself are base/crypto.hpp's). Bytes travel in std::string.
#pragma once

#include <string>
#include <string_view>

namespace launcher {

// (n / 16 + 1) * 16 bytes of ciphertext for n bytes of input; cannot fail.
std::string encrypt_bytes(std::string_view plain);

// The plaintext; input that does not decrypt is logged, reported and handed back unchanged.
std::string decrypt_bytes(std::string_view cipher);

}  // namespace launcher
