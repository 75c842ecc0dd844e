/*
 * Formats the current time as an HTTP date and reuses the text until the second changes.
 */
#include "internal/web/http_date.hpp"

namespace web {

std::string_view HttpDate::Value() {
  std::time_t now = std::time(nullptr);
  if (now != second_) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len_ = std::strftime(text_, sizeof text_, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    second_ = now;
  }
  return {text_, len_};
}

}  // namespace web
