#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace storage {

// An instant together with the UTC offset it was given in.
struct Timestamp {
  std::chrono::sys_time<std::chrono::microseconds> instant{};
  std::chrono::seconds offset{0};

  bool operator==(const Timestamp&) const = default;
};

// Reads PostgreSQL's text form of a timestamptz under DateStyle ISO
// ("2025-01-02 15:04:05.123456+01", "+05:30", "+00:09:21"). Dates outside
// years 1 to 9999 and infinities are rejected.
std::optional<Timestamp> ParseTimestamptz(std::string_view text);

// RFC 3339 with the offset ("2025-01-02T15:04:05.123456+01:00"); trailing
// zeros of the fraction are dropped. An offset with seconds is shown to the
// minute, with the local time adjusted so the instant stays exact.
std::string FormatRFC3339(const Timestamp& t);

}  // namespace storage
