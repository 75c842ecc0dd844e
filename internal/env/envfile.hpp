#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/errors/error.hpp"

namespace env {

using EnvMap = std::map<std::string, std::string>;

// Parses the environment-file text into its key/value map, or fails: on a
// line longer than 65,536 bytes with its break, on a line with neither "="
// nor ":", or when references would copy more than 16 MiB in all.
errors::Result<EnvMap> parseEnvFile(std::string_view text);

// Reads and parses the file, then sets every key not already present in the
// environment. Nothing is applied when reading or parsing fails.
errors::Error loadEnvFile(const std::string& path);

}  // namespace env
