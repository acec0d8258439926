// Base64 on the tests' side (of minisign's signature and key files), so that
// tests do not check the launcher with its own decoder's counterpart.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace testing_support {

inline std::string base64_text(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace testing_support
