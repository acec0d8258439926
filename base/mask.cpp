/*
 * Shortens a text to its first and last characters around fixed stars, whose number says nothing
 * of the hidden length.
 */
#include "base/mask.hpp"

#include "base/text.hpp"

namespace launcher {
namespace {

std::string keep_ends(std::string_view text, std::size_t min_chars, std::size_t head, std::size_t tail,
                      std::string_view middle) {
  auto chars = text::characters(text);
  // Every caller's min_chars exceeds head + tail, so the ends below neither overlap nor index
  // outside chars.
  if (chars.size() < min_chars) return "***";
  std::string out;
  for (std::size_t i = 0; i < head; ++i) out += chars[i];
  out += middle;
  for (std::size_t i = chars.size() - tail; i < chars.size(); ++i) out += chars[i];
  return out;
}

}  // namespace

std::string mask_sensitive(std::string_view text) { return keep_ends(text, 8, 3, 4, "****"); }

std::string mask_name(std::string_view text) { return keep_ends(text, 6, 3, 2, "***"); }

// At exactly 11 characters, 6 + 4 are kept and one is hidden.
std::string mask_id_card(std::string_view text) { return keep_ends(text, 11, 6, 4, "****"); }

}  // namespace launcher
