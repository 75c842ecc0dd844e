// Whatever parses prints back to a text that parses to the same value, and
// every 64-bit value prints to such a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/env/duration.hpp"

namespace {

void RoundTrip(env::Duration d) {
  char buf[env::kMaxDurationText];
  std::size_t n = env::FormatDuration(d, buf);
  if (n == 0 || n > env::kMaxDurationText) std::abort();
  std::string text(buf, n);
  if (env::FormatDuration(d) != text) std::abort();
  auto back = env::ParseDuration(text);
  if (!back || *back != d) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto d = env::ParseDuration(text)) {
    RoundTrip(*d);
    // A sign in front negates an unsigned text (its magnitude is in range).
    if (!text.empty() && text[0] != '-' && text[0] != '+') {
      auto neg = env::ParseDuration("-" + text);
      auto pos = env::ParseDuration("+" + text);
      if (!neg || neg->count() != -d->count() || !pos || *pos != *d) std::abort();
    }
  }
  if (size >= sizeof(std::int64_t)) {
    std::int64_t v;
    std::memcpy(&v, data, sizeof v);
    RoundTrip(env::Duration{v});
  }
  return 0;
}
