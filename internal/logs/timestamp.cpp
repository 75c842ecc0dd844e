#include "internal/logs/timestamp.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace logs {

void WriteTimestamp(char* out) {
  thread_local std::time_t cached_second = -1;
  thread_local char cached[kTimestampLength + 1];

  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d ",
                  (tm.tm_year + 1900) % 10000, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached_second = now;
  }
  std::memcpy(out, cached, kTimestampLength);
}

}  // namespace logs
