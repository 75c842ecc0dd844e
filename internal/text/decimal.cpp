/*
 * Parses signed decimals through ParseDecimal and writes unsigned ones with zero padding and no
 * terminating null.
 */
#include "internal/text/decimal.hpp"

#include <cstring>

namespace text {

std::optional<std::int64_t> ParseInt(std::string_view s) {
  // from_chars takes "-" but not "+".
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Otherwise "+-5" would pass as -5.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  return ParseDecimal<std::int64_t>(s);
}

char* WriteDecimal(char* out, std::uint64_t value, int min_digits) {
  char digits[kMaxDecimalDigits];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  auto n = static_cast<int>(end - digits);
  if (n < min_digits) {
    // For 7 with min_digits 3, two zeros go first, giving 007.
    std::memset(out, '0', static_cast<std::size_t>(min_digits - n));
    out += min_digits - n;
  }
  std::memcpy(out, digits, static_cast<std::size_t>(n));
  return out + n;
}

}  // namespace text
