#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace text {

// The whole of s as a decimal T: ASCII digits, with a leading "-" only for a
// signed T; nullopt for anything else or out of T's range.
template <class T>
std::optional<T> ParseDecimal(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A whole signed 64-bit decimal with an optional "+" or "-" sign, as settings
// are written.
std::optional<std::int64_t> ParseInt(std::string_view s);

// Longest text WriteDecimal writes without padding.
inline constexpr int kMaxDecimalDigits = 20;

// Writes value in decimal at out, with zeros in front up to min_digits, and
// returns the end; out has room for max(kMaxDecimalDigits, min_digits) bytes.
char* WriteDecimal(char* out, std::uint64_t value, int min_digits = 1);

}  // namespace text
