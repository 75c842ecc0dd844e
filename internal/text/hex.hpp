#pragma once

#include <charconv>

namespace text {

// Hex digits by value, in lower case as the log escapes write them.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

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
