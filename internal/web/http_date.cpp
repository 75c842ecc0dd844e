#include "internal/web/http_date.hpp"

namespace web {

std::string_view HttpDate::Line() {
  std::time_t now = std::time(nullptr);
  if (now != second_) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len_ = std::strftime(line_, sizeof line_, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    second_ = now;
  }
  return {line_, len_};
}

}  // namespace web
