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

// Loads ".env" from the working directory into the environment. On failure
// it logs "Error loading .env file" and exits the process with status 1.
errors::Error LoadEnv();

}  // namespace env
