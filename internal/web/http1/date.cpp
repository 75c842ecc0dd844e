#include "internal/web/http1/date.hpp"

namespace web::http1 {

std::string_view Date::Value() {
  std::time_t now = std::time(nullptr);
  if (now != second_) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len_ = std::strftime(text_, sizeof text_, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    second_ = now;
  }
  return {text_, len_};
}

}  // namespace web::http1
