/*
 * Reads RFC 3339 text strictly in one pass from left to right, and writes the canonical form.
 * parse_rfc3339 takes each part in turn from a Cursor, which holds the position, and checks the
 * ranges of date and time only after the whole text has been read, so a syntax error is reported
 * before an impossible date. The offset is stored beside the local date and time and is not
 * applied to them.
 */
#include "updater_plugin/rfc3339.hpp"

#include <fmt/format.h>

namespace updater_plugin {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `month` must be 1 to 12, since it indexes the table. February has 29 days in 2000 and 2024, but
// 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// peek and skip do not check for the end, so callers ask done() first; digits and expect check for
// themselves. The text is only viewed and must outlive the cursor.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  std::size_t pos() const { return i_; }
  char peek() const { return s_[i_]; }
  void skip() { ++i_; }

  // Exactly `n` digits.
  Outcome<int> digits(int n, std::string_view what) {
    // Callers ask for two or four digits, so the value stays at or below 9999 and cannot overflow.
    int value = 0;
    for (int k = 0; k < n; ++k) {
      if (done()) return fail(ErrorKind::Other, "premature end of input");
      if (!is_digit(s_[i_])) return fail(ErrorKind::Other, fmt::format("invalid characters in {}", what));
      value = value * 10 + (s_[i_] - '0');
      ++i_;
    }
    return value;
  }
  Outcome<void> expect(char c) {
    if (done()) return fail(ErrorKind::Other, "premature end of input");
    if (s_[i_] != c) return fail(ErrorKind::Other, fmt::format("input contains invalid characters (expected '{}')", c));
    ++i_;
    return {};
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Outcome<DateTime> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  DateTime d;
// These are macros because a failed part must return from parse_rfc3339 itself, which a helper
// function could not do.
#define TRY_SET(target, expr)                                   \
  do {                                                          \
    auto r_ = (expr);                                           \
    if (!r_) return std::unexpected(std::move(r_.error()));     \
    target = *r_;                                               \
  } while (0)
#define TRY(expr)                                               \
  do {                                                          \
    auto r_ = (expr);                                           \
    if (!r_) return std::unexpected(std::move(r_.error()));     \
  } while (0)
  TRY_SET(d.year, in.digits(4, "the year"));
  TRY(in.expect('-'));
  TRY_SET(d.month, in.digits(2, "the month"));
  TRY(in.expect('-'));
  TRY_SET(d.day, in.digits(2, "the day"));
  if (in.done()) return fail(ErrorKind::Other, "premature end of input");
  in.skip();   // "T", "t", a blank or any other one character
  TRY_SET(d.hour, in.digits(2, "the hour"));
  TRY(in.expect(':'));
  TRY_SET(d.minute, in.digits(2, "the minute"));
  TRY(in.expect(':'));
  TRY_SET(d.second, in.digits(2, "the second"));
  if (!in.done() && in.peek() == '.') {
    in.skip();
    int count = 0;
    std::uint32_t nanos = 0;
    while (!in.done() && is_digit(in.peek())) {
      // Nine digits, at most 999999999, fit into 32 bits. Further digits are consumed but cut off,
      // not rounded.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(in.peek() - '0');
      ++count;
      in.skip();
    }
    if (count == 0) return fail(ErrorKind::Other, "invalid characters in the fraction of a second");
    // Scales a short fraction up to nanoseconds: ".25" gives 25 after two digits, then seven
    // multiplications by ten make it 250000000.
    for (int k = count; k < 9; ++k) nanos *= 10;
    d.nanosecond = nanos;
  }
  if (in.done()) return fail(ErrorKind::Other, "premature end of input (no offset)");
  char zone = in.peek();
  if (zone == 'Z' || zone == 'z') {
    in.skip();
  } else if (zone == '+' || zone == '-') {
    in.skip();
    int hours = 0, minutes = 0;
    TRY_SET(hours, in.digits(2, "the offset"));
    TRY(in.expect(':'));
    TRY_SET(minutes, in.digits(2, "the offset"));
    if (hours >= 24 || minutes >= 60) return fail(ErrorKind::Other, "offset out of range");
    // "-05:30" becomes -(5 * 3600 + 30 * 60) = -19800. "-00:00" becomes 0 and is therefore written
    // back as "Z".
    d.offset_seconds = (zone == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  } else {
    return fail(ErrorKind::Other, "input contains invalid characters (expected an offset)");
  }
  if (!in.done()) return fail(ErrorKind::Other, "trailing input");
#undef TRY
#undef TRY_SET
  // The month is tested before days_in_month is called, which would otherwise index outside its
  // table. A leap second, written as 60, is refused.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 59)
    return fail(ErrorKind::Other, "input is out of range");
  return d;
}

Outcome<std::string> format_rfc3339(const DateTime& v) {
  if (v.year < 0 || v.year > 9999) return fail(ErrorKind::Other, "year out of range");
  // The written form has no place for seconds in the offset. The remainder of a negative offset is
  // negative or zero, so this test works for both signs.
  if (v.offset_seconds % 60 != 0) return fail(ErrorKind::Other, "offset with seconds");
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", v.year, v.month, v.day, v.hour, v.minute, v.second);
  if (v.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000", then "005". The
    // trimming stops because the value is not zero.
    std::string frac = fmt::format("{:09}", v.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (v.offset_seconds == 0) return out + "Z";
  // The sign is written separately because the hours may be zero: -1800 gives 0 hours and 30
  // minutes, written "-00:30".
  int off = v.offset_seconds < 0 ? -v.offset_seconds : v.offset_seconds;
  return out + fmt::format("{}{:02}:{:02}", v.offset_seconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
}

}  // namespace updater_plugin
