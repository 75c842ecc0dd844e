#include "internal/text/clock_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// Formatting happens at most once per second, however often the text is
// asked for, and the text is the formatter's.
TEST(ClockText, FormatsOncePerSecond) {
  static int calls = 0;
  calls = 0;
  text::ClockText clock([](std::time_t second, char* out) -> std::size_t {
    ++calls;
    std::string s = std::to_string(second);
    s.copy(out, s.size());
    return s.size();
  });
  auto start = std::chrono::system_clock::now();
  std::time_t first = std::time(nullptr);
  for (int i = 0; i < 10000; ++i) {
    std::string_view value = clock.Value();
    EXPECT_GE(std::stoll(std::string(value)), first);
  }
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - start)
          .count();
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, seconds + 2);
}

}  // namespace
