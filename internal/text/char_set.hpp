#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace text {

// ASCII character classes, the same in every locale: grammars here (HTTP,
// URLs, settings) are defined over ASCII, and <cctype> follows the locale.
constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr bool IsLower(char c) {
  return c >= 'a' && c <= 'z';
}
constexpr bool IsAlpha(char c) {
  return IsUpper(c) || IsLower(c);
}
constexpr bool IsAlnum(char c) {
  return IsAlpha(c) || IsDigit(c);
}

// Whether every byte of s is an ASCII digit; true for empty s.
constexpr bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), IsDigit);
}

// A set of bytes for table lookups in grammars: letters and digits plus the
// given punctuation, built at compile time.
constexpr std::array<bool, 256> AlnumAnd(std::string_view punctuation) {
  std::array<bool, 256> set{};
  for (int c = 0; c < 256; ++c) set[c] = IsAlnum(static_cast<char>(c));
  for (unsigned char c : punctuation) set[c] = true;
  return set;
}

}  // namespace text
