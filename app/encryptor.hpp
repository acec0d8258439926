// Protection of stored values and files (AES-256-CBC with PKCS#7 padding under
// the build's key and initialisation vector) and MD5 digests. Bytes travel in
// std::string.
#pragma once

#include <string>
#include <string_view>

namespace launcher {

// (n / 16 + 1) * 16 bytes of ciphertext for n bytes of input; cannot fail.
std::string encrypt_bytes(std::string_view plain);

// The plaintext; input that does not decrypt is logged, reported and handed back unchanged.
std::string decrypt_bytes(std::string_view cipher);

// 32 lower-case hex characters.
std::string md5_hex(std::string_view bytes);

// MD5 of a file's bytes; a file that cannot be opened gives the MD5 of no bytes.
std::string file_md5_hex(const std::string& path);

std::string to_hex(std::string_view bytes);

}  // namespace launcher
