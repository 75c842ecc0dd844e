#pragma once

#include <charconv>

namespace text {

// Hex digits by value, for writing escapes: lower case where the project
// chooses (log escapes), upper case where URIs recommend it.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of one hex digit, either case; -1 for any other byte.
inline int HexValue(char c) {
  // Room past the digit: GCC 12 warns of a read past a one-byte array.
  const char digit[2] = {c, '\0'};
  int value = 0;
  auto [end, ec] = std::from_chars(digit, digit + 1, value, 16);
  return ec == std::errc() && end == digit + 1 ? value : -1;
}

inline bool IsHex(char c) {
  return HexValue(c) >= 0;
}

}  // namespace text
