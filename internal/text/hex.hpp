#pragma once

#include <charconv>

namespace text {

// The value of one hex digit, either case; -1 for any other byte.
inline int HexValue(char c) {
  int value = 0;
  auto [end, ec] = std::from_chars(&c, &c + 1, value, 16);
  return ec == std::errc() && end == &c + 1 ? value : -1;
}

inline bool IsHex(char c) {
  return HexValue(c) >= 0;
}

}  // namespace text
