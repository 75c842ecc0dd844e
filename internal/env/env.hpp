#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/env/duration.hpp"
#include "internal/errors/error.hpp"

namespace env {

// The variable's value when it is present, even when empty; else fallback.
std::string GetString(const std::string& key, std::string_view fallback);

// The variable's value when it is a whole base-10 signed 64-bit integer
// (optional sign, ASCII digits, nothing else); else fallback.
std::int64_t GetInt(const std::string& key, std::int64_t fallback);

// The variable's value when it is a whole duration text; else fallback.
Duration GetDuration(const std::string& key, Duration fallback);

// Loads ".env" from the working directory into the environment (see
// loadEnvFile); on failure nothing is applied and the cause is returned.
errors::Error LoadEnv();

}  // namespace env
