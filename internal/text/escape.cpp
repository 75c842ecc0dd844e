#include "internal/text/escape.hpp"

namespace text {

namespace detail {

namespace {

// Well-formed characters that are escaped all the same. Only looked at for
// bytes from 0x80, so ASCII text never pays for it.
struct CodePointRange {
  unsigned first;
  unsigned last;
};
constexpr CodePointRange kEscapedCodePoints[] = {
    {0x0080, 0x009f},  // C1 controls
    {0x2028, 0x202e},  // line and paragraph separators, LRE, RLE, PDF, LRO, RLO
    {0x2066, 0x2069},  // LRI, RLI, FSI, PDI
};

bool EscapedCodePoint(unsigned cp) {
  for (const auto& r : kEscapedCodePoints) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

}  // namespace

std::size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  std::size_t n;
  unsigned min;
  unsigned cp;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (EscapedCodePoint(cp)) return 0;
  return n;
}

}  // namespace detail

void AppendEscaped(std::string& out, std::string_view in, Quotes quotes) {
  Escape(in, quotes, [&out](std::string_view piece) { out.append(piece); });
}

std::string Escaped(std::string_view in, Quotes quotes) {
  std::string out;
  out.reserve(in.size());
  AppendEscaped(out, in, quotes);
  return out;
}

}  // namespace text
