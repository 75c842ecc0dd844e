#include "internal/stages/log_line.hpp"

#include <algorithm>
#include <cstring>

#include "internal/text/decimal.hpp"

namespace stages {

namespace {

// Bytes that must not reach the log as they are, as a table: the scan over
// request fields is the busiest loop of the request log. Bytes from 0x80 are
// looked at more closely: they pass when they form valid UTF-8.
constexpr auto kNeedsEscape = [] {
  struct Table {
    bool escape[256] = {};
  } t;
  for (int c = 0; c < 0x20; ++c) t.escape[c] = true;
  for (int c = 0x7f; c < 0x100; ++c) t.escape[c] = true;
  t.escape[static_cast<unsigned char>('\\')] = t.escape[static_cast<unsigned char>('"')] = true;
  return t;
}();

inline bool NeedsEscape(unsigned char c) {
  return kNeedsEscape.escape[c];
}

// Well-formed characters that are escaped all the same: C1 controls, which
// some terminals act upon; the line and paragraph separators, which some log
// viewers break lines at, so a field could forge a line of its own; and the
// bidirectional embeddings, overrides and isolates, which reorder what
// follows them on screen. Only looked at for bytes from 0x80, so ASCII text
// never pays for it.
struct CodePointRange {
  unsigned first;
  unsigned last;
};
constexpr CodePointRange kEscapedCodePoints[] = {
    {0x0080, 0x009f},  // C1 controls
    {0x2028, 0x202e},  // line and paragraph separators, LRE, RLE, PDF, LRO, RLO
    {0x2066, 0x2069},  // LRI, RLI, FSI, PDI
};

inline bool EscapedCodePoint(unsigned cp) {
  for (const auto& r : kEscapedCodePoints) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

// The length of the well-formed UTF-8 sequence at p, or 0 when there is none
// (a stray or overlong byte, a surrogate, beyond U+10FFFF, cut short) or it
// encodes a character that is escaped all the same (kEscapedCodePoints).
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

}  // namespace

// Room for n more bytes at the end of the line; the caller fills all of it.
char* LogLine::Grow(std::size_t n) {
  if (!spilled_) {
    if (size_ + n <= kInline) {
      char* at = inline_ + size_;
      size_ += n;
      return at;
    }
    overflow_.reserve(2 * (size_ + n));
    overflow_.assign(inline_, size_);
    spilled_ = true;
  }
  std::size_t at = overflow_.size();
  overflow_.resize(at + n);
  return overflow_.data() + at;
}

void LogLine::Append(std::string_view text) {
  if (text.empty()) return;
  std::memcpy(Grow(text.size()), text.data(), text.size());
}

void LogLine::AppendEscaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Copy the longest run that needs no escaping in one go.
    const auto* run = p;
    while (p < end && !NeedsEscape(*p)) ++p;
    if (p > run) {
      std::size_t n = static_cast<std::size_t>(p - run);
      std::memcpy(Grow(n), run, n);
    }
    if (p == end) break;
    if (*p >= 0x80) {
      if (std::size_t n = Utf8Length(p, end); n != 0) {
        std::memcpy(Grow(n), p, n);
        p += n;
        continue;
      }
    }
    unsigned char c = *p++;
    if (c == '\\' || c == '"') {
      char* out = Grow(2);
      out[0] = '\\';
      out[1] = static_cast<char>(c);
    } else {
      char* out = Grow(4);
      out[0] = '\\';
      out[1] = 'x';
      out[2] = kHex[c >> 4];
      out[3] = kHex[c & 0xf];
    }
  }
}

void LogLine::AppendDecimal(unsigned long long value, int min_digits) {
  char digits[24];
  char* end =
      text::WriteDecimal(digits, value, std::min(min_digits, static_cast<int>(sizeof digits)));
  Append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace stages
