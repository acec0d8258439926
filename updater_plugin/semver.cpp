/*
 * Parses versions strictly and puts them in a total order. parse_semver works on one shrinking
 * view: number and dot cut off what they have read, so each step starts where the last one ended.
 * Pre-release and build metadata are checked by identifiers, kept as text, and split again when
 * compared. compare_semver goes from part to part, and the first difference decides.
 */
#include "updater_plugin/semver.hpp"

#include <fmt/format.h>

#include <vector>

namespace updater_plugin {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// An empty text does not count as numeric.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

// Empty pieces are kept: "a..b" gives three pieces and an empty text gives one. The check in
// identifiers relies on this to refuse them. The pieces are views into the given text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Removes the digits from `in` only on success. A lone "0" is valid, "01" is not.
Outcome<std::uint64_t> number(std::string_view& in, std::string_view what) {
  if (in.empty()) return fail(ErrorKind::Other, fmt::format("unexpected end of input while parsing {} version number", what));
  if (!is_digit(in[0]))
    return fail(ErrorKind::Other, fmt::format("unexpected character '{}' while parsing {} version number", in[0], what));
  std::size_t n = 0;
  while (n < in.size() && is_digit(in[n])) ++n;
  if (n > 1 && in[0] == '0') return fail(ErrorKind::Other, fmt::format("invalid leading zero in {} version number", what));
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto d = static_cast<std::uint64_t>(in[i] - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a final 5 still fits, giving the largest 64-bit value, while a 6 is
    // refused.
    if (value > (UINT64_MAX - d) / 10) return fail(ErrorKind::Other, fmt::format("value of {} version number exceeds u64::MAX", what));
    value = value * 10 + d;
  }
  in.remove_prefix(n);
  return value;
}

Outcome<void> dot(std::string_view& in, std::string_view after) {
  if (in.empty()) return fail(ErrorKind::Other, fmt::format("unexpected end of input after {} version number", after));
  if (in[0] != '.')
    return fail(ErrorKind::Other, fmt::format("unexpected character '{}' after {} version number", in[0], after));
  in.remove_prefix(1);
  return {};
}

// With `numeric_rule`, "01" is refused but "0" and "01a" pass, the latter because it is not all
// digits. Build metadata is checked without the rule, so "01" is allowed there.
Outcome<void> identifiers(std::string_view s, std::string_view what, bool numeric_rule) {
  for (auto id : split_dots(s)) {
    if (id.empty()) return fail(ErrorKind::Other, fmt::format("empty identifier segment in {}", what));
    for (char c : id) {
      if (!is_ident_char(c)) return fail(ErrorKind::Other, fmt::format("unexpected character '{}' in {}", c, what));
    }
    if (numeric_rule && id.size() > 1 && id[0] == '0' && all_digits(id))
      return fail(ErrorKind::Other, fmt::format("invalid leading zero in {} identifier", what));
  }
  return {};
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Compares digit texts without converting them, so their length is not limited by an integer type.
// It is right only without leading zeros: the longer number is then the larger, as "10" is above
// "9", and equal lengths compare digit by digit.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  if (auto c = a.size() <=> b.size(); c != 0) return c;
  return compare_bytes(a, b);
}

// A text of zeros alone becomes empty, which compare_numeric ranks below every other number.
std::string_view without_leading_zeros(std::string_view s) {
  while (s.size() > 0 && s[0] == '0') s.remove_prefix(1);
  return s;
}

// Pairwise over dot-separated identifiers; `numeric` compares two numeric ones.
template <class F>
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b, F numeric) {
  auto xs = split_dots(a);
  auto ys = split_dots(b);
  for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    const bool xn = all_digits(xs[i]);
    const bool yn = all_digits(ys[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      c = numeric(xs[i], ys[i]);
    } else if (xn != yn) {
      // A numeric identifier ranks below one that holds a letter or "-", so "1.0.0-9" comes before
      // "1.0.0-a".
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = compare_bytes(xs[i], ys[i]);
    }
    if (c != 0) return c;
  }
  // All shared positions are equal here, so the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return xs.size() <=> ys.size();
}

}  // namespace

std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

Outcome<SemVer> parse_semver(std::string_view text) {
  std::string_view in = text;
  if (in.empty()) return fail(ErrorKind::Other, "empty string, expected a semver version");
  SemVer v;
  auto major = number(in, "major");
  if (!major) return std::unexpected(major.error());
  if (auto d = dot(in, "major"); !d) return std::unexpected(d.error());
  auto minor = number(in, "minor");
  if (!minor) return std::unexpected(minor.error());
  if (auto d = dot(in, "minor"); !d) return std::unexpected(d.error());
  auto patch = number(in, "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!in.empty() && in[0] == '-') {
    in.remove_prefix(1);
    // Only "+" ends the pre-release, since "-" may be part of an identifier: "1.0.0-rc-1+5" gives
    // "rc-1" and leaves "+5" for the next step. Without a "+", the rest of the text is taken.
    auto end = in.find('+');
    auto pre = in.substr(0, end);
    if (auto ok = identifiers(pre, "pre-release", true); !ok) return std::unexpected(ok.error());
    v.pre = std::string(pre);
    in.remove_prefix(pre.size());
  }
  if (!in.empty() && in[0] == '+') {
    in.remove_prefix(1);
    // Everything left belongs to the build metadata, so a second "+" is refused here as an
    // unexpected character.
    if (auto ok = identifiers(in, "build metadata", false); !ok) return std::unexpected(ok.error());
    v.build = std::string(in);
    in = {};
  }
  if (!in.empty())
    return fail(ErrorKind::Other, fmt::format("unexpected character '{}' after patch version number", in[0]));
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre != b.pre) {
    // A missing pre-release must be handled before the identifiers are compared, because its empty
    // text would rank below "rc" there, while 1.0.0 has to rank above 1.0.0-rc.
    if (a.pre.empty()) return std::strong_ordering::greater;
    if (b.pre.empty()) return std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre, b.pre, compare_numeric); c != 0) return c;
  }
  if (a.build != b.build) {
    // Equal values with different zeros still need an order: "01" and "1" both strip to "1", then
    // the longer "01" ranks higher. "007" stays below "8", since value comes first.
    auto numeric = [](std::string_view x, std::string_view y) {
      if (auto c = compare_numeric(without_leading_zeros(x), without_leading_zeros(y)); c != 0) return c;
      return x.size() <=> y.size();
    };
    // The opposite of the pre-release rule: a version without build metadata ranks lower, so 1.0.0
    // comes before 1.0.0+1.
    if (a.build.empty()) return std::strong_ordering::less;
    if (b.build.empty()) return std::strong_ordering::greater;
    if (auto c = compare_identifiers(a.build, b.build, numeric); c != 0) return c;
  }
  return std::strong_ordering::equal;
}

}  // namespace updater_plugin
