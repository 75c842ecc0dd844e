// Any bytes end in a map or a failure: no crash, hang or runaway growth.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/env/envfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = env::parseEnvFile(text);
  if (const env::EnvMap* values = parsed ? &*parsed : nullptr) {
    std::size_t total = 0;
    for (const auto& [key, value] : *values) {
      // Lines split at LF, so no key can hold one.
      if (key.find('\n') != std::string_view::npos) std::abort();
      total += key.size() + value.size();
    }
    // References may add at most their cap on top of the file's own bytes.
    if (total > size + (std::size_t{16} << 20)) std::abort();
  }
  return 0;
}
