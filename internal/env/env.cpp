#include "internal/env/env.hpp"

#include <cstdlib>

#include "internal/env/envfile.hpp"
#include "internal/logs/line_writer.hpp"

namespace env {

namespace {

// The variable's value, or nullptr when it is absent.
const char* lookup(const std::string& key) {
  return std::getenv(key.c_str());
}

}  // namespace

std::string GetString(const std::string& key, std::string_view fallback) {
  const char* value = lookup(key);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  // Accumulate the magnitude; the negative range is one larger.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return static_cast<std::int64_t>(-magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t GetInt(const std::string& key, std::int64_t fallback) {
  const char* value = lookup(key);
  if (value == nullptr) return fallback;
  return ParseInt(value).value_or(fallback);
}

Duration GetDuration(const std::string& key, Duration fallback) {
  const char* value = lookup(key);
  if (value == nullptr) return fallback;
  return ParseDuration(value).value_or(fallback);
}

errors::Error LoadEnv() {
  if (errors::Error err = loadEnvFile(".env")) {
    // The cause stays unprinted: the message is fixed.
    logs::Process().Write("Error loading .env file");
    std::exit(1);
  }
  return {};
}

}  // namespace env
