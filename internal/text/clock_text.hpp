#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace text {

// The current time as text, formatted at most once per second: formatting,
// and above all the conversion to local time, costs far more than handing
// out the text again. Not shared between threads: one per thread.
class ClockText {
 public:
  static constexpr std::size_t kCapacity = 40;
  // Writes the text for a second into out (kCapacity bytes) and returns its
  // length.
  using Format = std::size_t (*)(std::time_t second, char* out);

  explicit constexpr ClockText(Format format) : format_(format) {}

  std::string_view Value() {
    std::time_t now = std::time(nullptr);
    if (now != second_) {
      len_ = format_(now, text_);
      second_ = now;
    }
    return {text_, len_};
  }

 private:
  Format format_;
  std::time_t second_ = -1;
  std::size_t len_ = 0;
  char text_[kCapacity]{};
};

}  // namespace text
