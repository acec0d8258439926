// Bytes that do not repeat in any useful way (they neither compress nor match
// a back-reference), the same for the same seed.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace testing_support {

inline std::string noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(count, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

}  // namespace testing_support
