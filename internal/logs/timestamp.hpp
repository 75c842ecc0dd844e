#pragma once

#include <cstddef>

namespace logs {

inline constexpr std::size_t kTimestampLength = 20;  // "2025/01/02 15:04:05 "

// Writes the current local time as "YYYY/MM/DD HH:MM:SS " into out, which
// must hold kTimestampLength bytes. The text is computed once per second per
// thread, since converting to local time is comparatively slow.
void WriteTimestamp(char* out);

}  // namespace logs
