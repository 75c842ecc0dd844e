#pragma once

#include <string_view>

#include "internal/text/char_set.hpp"

namespace text {

// ASCII case folding, the same in every locale: HTTP field names, codings,
// URL schemes and connection options ignore the case of ASCII letters only.
constexpr char ToLower(char c) {
  return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a and b are equal but for the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// Whether s starts with prefix but for the case of ASCII letters.
constexpr bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace text
