#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

// One request-log line under construction. Lines of ordinary size are built
// in place, so logging a request costs no heap allocation; a line that
// outgrows the inline room (a huge id or target) moves to a string.
class LogLine {
 public:
  static constexpr std::size_t kInline = 1024;

  void Append(std::string_view text);
  void Append(char c) { Append(std::string_view(&c, 1)); }
  // Text from the request, escaped as text::Escape does with its quotes:
  // a logged field can neither end the line, nor steer a terminal, nor
  // reorder the line on screen, nor be mistaken for the line's own quoting.
  void AppendEscaped(std::string_view text);
  void AppendDecimal(unsigned long long value, int min_digits = 1);

  std::string_view View() const {
    return spilled_ ? std::string_view(overflow_) : std::string_view(inline_, size_);
  }

  // Empties the line; a line that outgrew the inline room lets go of its
  // string, as such lines are rare.
  void Clear();

 private:
  char* Grow(std::size_t n);

  char inline_[kInline];
  std::size_t size_ = 0;
  bool spilled_ = false;
  std::string overflow_;
};

}  // namespace web
