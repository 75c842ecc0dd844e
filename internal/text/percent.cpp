#include "internal/text/percent.hpp"

#include <boost/url/pct_string_view.hpp>

namespace text {

std::optional<std::string> PercentDecode(std::string_view s, EscapedNul nul) {
  auto escaped = boost::urls::make_pct_string_view(s);
  if (!escaped) return std::nullopt;
  // In a well-formed string every "%" starts an escape, so "%00" is one.
  if (nul == EscapedNul::kRefuse && s.find("%00") != std::string_view::npos) return std::nullopt;
  return escaped->decode();
}

}  // namespace text
