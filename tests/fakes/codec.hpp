// The fakes' own gzip and MD5, so that tests do not check the launcher with
// its own code.
#pragma once

#include <string>

namespace fakes {

// Gzip (RFC 1952) of the bytes.
std::string gzip_bytes(const std::string& bytes);
// MD5 as 32 lower-case hex characters.
std::string md5_hex_of(const std::string& bytes);

}  // namespace fakes
