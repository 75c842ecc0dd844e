/*
 * Formats a second as GMT text into out, which must hold text::ClockText::kCapacity bytes.
 */
#include "internal/web/http1/date.hpp"

namespace web::http1 {

std::size_t FormatDate(std::time_t second, char* out) {
  std::tm tm{};
  gmtime_r(&second, &tm);
  return std::strftime(out, text::ClockText::kCapacity, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

}  // namespace web::http1
