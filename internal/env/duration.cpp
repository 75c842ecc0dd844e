#include "internal/env/duration.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "internal/text/char_set.hpp"
#include "internal/text/decimal.hpp"

namespace env {

namespace {

using U128 = unsigned __int128;

// The magnitude of the most negative duration; positive totals stop one below.
constexpr U128 kMaxMagnitude = U128{1} << 63;

constexpr std::int64_t kMicrosecond = 1000;
constexpr std::int64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::int64_t kSecond = 1000 * kMillisecond;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

// Nanoseconds per unit, or 0 for a unit that is not one of ours.
std::int64_t UnitValue(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

// floor(unit * 0.<digits>) computed exactly, by long multiplication from the
// last digit, so a long fraction truncates instead of rounding.
std::int64_t FractionShare(std::string_view digits, std::int64_t unit) {
  std::int64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    carry = ((*it - '0') * unit + carry) / 10;
  }
  return carry;
}

// Writes v (at most 20 digits) so that it ends just before buf[w]; returns the
// new start.
int PutInt(char* buf, int w, std::uint64_t v) {
  char digits[text::kMaxDecimalDigits];
  auto n = static_cast<int>(text::WriteDecimal(digits, v) - digits);
  w -= n;
  std::memcpy(buf + w, digits, static_cast<std::size_t>(n));
  return w;
}

// Writes the last prec digits of v as a fraction (".5"), dropping trailing
// zeros and a bare point, and leaves the integer part in v.
int PutFraction(char* buf, int w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

}  // namespace

std::optional<Duration> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return std::nullopt;

  U128 total = 0;
  while (!s.empty()) {
    // The number: digits, optionally a point and more digits.
    std::size_t i = 0;
    U128 whole = 0;
    while (i < s.size() && text::IsDigit(s[i])) {
      // Stop accumulating once far beyond range; the check below rejects it.
      if (whole <= kMaxMagnitude) whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    bool has_whole = i > 0;
    std::string_view fraction;
    if (i < s.size() && s[i] == '.') {
      std::size_t start = ++i;
      while (i < s.size() && text::IsDigit(s[i])) ++i;
      fraction = s.substr(start, i - start);
    }
    if (!has_whole && fraction.empty()) return std::nullopt;

    // The unit: everything up to the next digit or point.
    std::size_t unit_start = i;
    while (i < s.size() && !text::IsDigit(s[i]) && s[i] != '.') ++i;
    std::int64_t unit = UnitValue(s.substr(unit_start, i - unit_start));
    if (unit == 0) return std::nullopt;

    if (whole > kMaxMagnitude / static_cast<U128>(unit)) return std::nullopt;
    total += whole * static_cast<U128>(unit);
    total += static_cast<U128>(FractionShare(fraction, unit));
    if (total > kMaxMagnitude) return std::nullopt;
    s.remove_prefix(i);
  }

  if (negative) {
    // -(2^63) is representable; build it without overflowing.
    return Duration{static_cast<std::int64_t>(-static_cast<std::uint64_t>(total))};
  }
  if (total > kMaxMagnitude - 1) return std::nullopt;
  return Duration{static_cast<std::int64_t>(total)};
}

std::size_t FormatDuration(Duration d, char* out) {
  char buf[kMaxDurationText];
  int w = static_cast<int>(sizeof buf);

  std::int64_t count = d.count();
  bool negative = count < 0;
  // Unsigned negation also gives the magnitude of the most negative value.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = -u;

  if (u < static_cast<std::uint64_t>(kSecond)) {
    if (u == 0) {
      std::memcpy(out, "0s", 2);
      return 2;
    }
    int prec = 0;
    buf[--w] = 's';
    if (u < static_cast<std::uint64_t>(kMicrosecond)) {
      buf[--w] = 'n';
    } else if (u < static_cast<std::uint64_t>(kMillisecond)) {
      prec = 3;
      // U+00B5, two bytes in UTF-8.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = PutFraction(buf, w, u, prec);
    w = PutInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = PutFraction(buf, w, u, 9);
    w = PutInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = PutInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = PutInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';

  std::size_t n = sizeof buf - static_cast<std::size_t>(w);
  std::memcpy(out, buf + w, n);
  return n;
}

std::string FormatDuration(Duration d) {
  char buf[kMaxDurationText];
  return std::string(buf, FormatDuration(d, buf));
}

}  // namespace env
