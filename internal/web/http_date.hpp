#pragma once

#include <ctime>
#include <string_view>

namespace web {

// The "Date: ..." response header line in IMF-fixdate, CRLF included,
// formatted at most once per second. One per worker thread.
class HttpDate {
 public:
  std::string_view Line();

 private:
  std::time_t second_ = -1;
  char line_[48];
  std::size_t len_ = 0;
};

}  // namespace web
