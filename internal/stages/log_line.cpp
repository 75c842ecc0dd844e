#include "internal/stages/log_line.hpp"

#include <cstring>

namespace stages {

namespace {

// Bytes that must not reach the log as they are, as a table: the scan over
// request fields is the busiest loop of the request log.
constexpr auto kNeedsEscape = [] {
  struct Table {
    bool escape[256] = {};
  } t;
  for (int c = 0; c < 0x20; ++c) t.escape[c] = true;
  t.escape[0x7f] = t.escape[static_cast<unsigned char>('\\')] =
      t.escape[static_cast<unsigned char>('"')] = true;
  return t;
}();

inline bool NeedsEscape(unsigned char c) {
  return kNeedsEscape.escape[c];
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
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < min_digits && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
  char* out = Grow(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
}

}  // namespace stages
