/*
 * Cuts given characters off the ends of a string view without copying, so a result points into the
 * caller's text and must not outlive it; a text of nothing but such characters gives an empty
 * view.
 */
#pragma once

#include <string_view>

namespace text {

// Optional white space as HTTP and the settings lists write it.
inline constexpr std::string_view kBlank = " \t";

inline std::string_view TrimLeft(std::string_view s, std::string_view chars = kBlank) {
  std::size_t first = s.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

inline std::string_view TrimRight(std::string_view s, std::string_view chars = kBlank) {
  std::size_t last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

inline std::string_view Trim(std::string_view s, std::string_view chars = kBlank) {
  return TrimRight(TrimLeft(s, chars), chars);
}

}  // namespace text
