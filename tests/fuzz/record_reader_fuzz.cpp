// Fuzz target of the strict record reader: any input either reads (and then
// writes back a text that reads to the same text again) or is refused with an
// error text made of the reader's own words, never of the input.
#include "app/login/records_schema.hpp"
#include "base/json_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool own_words(const std::string& error) {
  if (error.empty()) return false;
  for (unsigned char c : error) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" `_(),:.-").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

template <class T>
void check(std::string_view input) {
  using namespace launcher::json;
  T value{};
  std::string error;
  if (!read_value(input, type_of<T>(), &value, &error)) {
    if (!own_words(error)) std::abort();
    return;
  }
  std::string text;
  if (!write_value(type_of<T>(), &value, text)) return;  // a text that is not UTF-8 cannot be written
  T again{};
  if (!read_value(text, type_of<T>(), &again, &error)) std::abort();
  std::string text2;
  if (!write_value(type_of<T>(), &again, text2) || text2 != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check<launcher::ApiResponse<launcher::UserLoginData>>(input);
  check<launcher::ApiResponse<launcher::QrDataStatus>>(input);
  check<launcher::ApiResponse<launcher::QrData>>(input);
  check<launcher::ApiResponse<launcher::SmsCodeData>>(input);
  return 0;
}
