#pragma once

#include <ctime>
#include <string_view>

namespace web::http1 {

// The current time in IMF-fixdate, as the Date response field gives it,
// formatted at most once per second. One per worker thread.
class Date {
 public:
  std::string_view Value();

 private:
  std::time_t second_ = -1;
  char text_[40];
  std::size_t len_ = 0;
};

}  // namespace web::http1
