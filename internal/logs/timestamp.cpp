/*
 * Renders the current second as local-time text through a per-thread cache, so threads share no
 * buffer.
 */
#include "internal/logs/timestamp.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "internal/text/clock_text.hpp"

namespace logs {

namespace {

std::size_t FormatLocalTime(std::time_t second, char* out) {
  std::tm tm{};
  localtime_r(&second, &tm);
  // The year is taken modulo 10000 to keep it to four digits; the extra byte is for snprintf's
  // terminating null.
  std::snprintf(out, kTimestampLength + 1, "%04d/%02d/%02d %02d:%02d:%02d ",
                (tm.tm_year + 1900) % 10000, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return kTimestampLength;
}

}  // namespace

void WriteTimestamp(char* out) {
  thread_local constinit text::ClockText clock(FormatLocalTime);
  std::memcpy(out, clock.Value().data(), kTimestampLength);
}

}  // namespace logs
