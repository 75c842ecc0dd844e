#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace env {

// A signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// Reads the duration text ("300ms", "1h30m", "-1.5s", "0"). Returns nullopt
// for anything else, including totals beyond the 64-bit nanosecond range.
std::optional<Duration> ParseDuration(std::string_view text);

// The longest text FormatDuration can produce ("-2562047h47m16.854775808s").
inline constexpr std::size_t kMaxDurationText = 32;

// Writes the duration text ("0s", "1.5µs", "300ms", "1m30s", "1h0m0s") into
// out, which must hold kMaxDurationText bytes, and returns its length. Does
// not allocate, for use on the request path.
std::size_t FormatDuration(Duration d, char* out);

std::string FormatDuration(Duration d);

}  // namespace env
