#pragma once

#include <array>
#include <string_view>

namespace text {

// A set of bytes for table lookups in grammars: letters and digits plus the
// given punctuation, built at compile time.
constexpr std::array<bool, 256> AlnumAnd(std::string_view punctuation) {
  std::array<bool, 256> set{};
  for (int c = '0'; c <= '9'; ++c) set[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) set[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) set[c] = true;
  for (unsigned char c : punctuation) set[c] = true;
  return set;
}

}  // namespace text
