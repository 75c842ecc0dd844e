#pragma once

#include <ctime>

#include "internal/text/clock_text.hpp"

namespace web::http1 {

// Writes a second in IMF-fixdate, as the Date response field gives it.
std::size_t FormatDate(std::time_t second, char* out);

// The current time in IMF-fixdate, formatted at most once per second. One
// per worker thread.
class Date : public text::ClockText {
 public:
  Date() : ClockText(FormatDate) {}
};

}  // namespace web::http1
