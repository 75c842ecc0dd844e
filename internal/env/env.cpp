/*
 * Reads settings from the process environment on each call, with no cache, so values from the file
 * reach only lookups made after LoadEnv.
 */
#include "internal/env/env.hpp"

#include <cstdlib>

#include "internal/env/envfile.hpp"
#include "internal/text/decimal.hpp"

namespace env {

namespace {

// The variable's value, or nullptr when it is absent.
const char* Lookup(const std::string& key) {
  return std::getenv(key.c_str());
}

}  // namespace

std::string GetString(const std::string& key, std::string_view fallback) {
  const char* value = Lookup(key);
  // Copied at once, since a later setenv may invalidate getenv's pointer.
  return value != nullptr ? std::string(value) : std::string(fallback);
}

std::int64_t GetInt(const std::string& key, std::int64_t fallback) {
  const char* value = Lookup(key);
  if (value == nullptr) return fallback;
  return text::ParseInt(value).value_or(fallback);
}

Duration GetDuration(const std::string& key, Duration fallback) {
  const char* value = Lookup(key);
  if (value == nullptr) return fallback;
  // "30" has no unit and gives the fallback, but a bare "0" parses as zero.
  return ParseDuration(value).value_or(fallback);
}

// Ends in setenv, so call it before other threads read the environment.
errors::Error LoadEnv() {
  return loadEnvFile(".env");
}

}  // namespace env
