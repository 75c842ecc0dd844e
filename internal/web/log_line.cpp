/*
 * Builds the line in the inline array until an append would pass 1024 bytes, then keeps it in a
 * string until Clear.
 */
#include "internal/web/log_line.hpp"

#include <algorithm>
#include <cstring>

#include "internal/text/decimal.hpp"
#include "internal/text/escape.hpp"

namespace web {

// Room for n more bytes at the end of the line; the caller fills all of it.
char* LogLine::Grow(std::size_t n) {
  if (!spilled_) {
    if (size_ + n <= kInline) {
      char* at = inline_ + size_;
      size_ += n;
      return at;
    }
    // With 1000 bytes held and 100 more wanted, this reserves at least 2200, so the resize below
    // does not reallocate.
    overflow_.reserve(2 * (size_ + n));
    overflow_.assign(inline_, size_);
    spilled_ = true;
  }
  // Once spilled, size_ is no longer updated: the string's own size marks the end.
  std::size_t at = overflow_.size();
  overflow_.resize(at + n);
  return overflow_.data() + at;
}

void LogLine::Clear() {
  size_ = 0;
  if (spilled_) {
    // Swapping frees the heap block, which clear() would normally keep.
    std::string().swap(overflow_);
    spilled_ = false;
  }
}

void LogLine::Append(std::string_view text) {
  if (text.empty()) return;
  std::memcpy(Grow(text.size()), text.data(), text.size());
}

void LogLine::AppendEscaped(std::string_view text) {
  text::Escape(text, text::Quotes::kEscape, [this](std::string_view piece) { Append(piece); });
}

void LogLine::AppendDecimal(unsigned long long value, int min_digits) {
  char digits[24];
  char* end =
      text::WriteDecimal(digits, value, std::min(min_digits, static_cast<int>(sizeof digits)));
  Append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace web
