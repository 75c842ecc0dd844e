#include "internal/text/percent.hpp"

#include "internal/text/hex.hpp"

namespace text {

std::optional<std::string> PercentDecode(std::string_view s, EscapedNul nul) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0' && nul == EscapedNul::kRefuse) return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

}  // namespace text
