#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/error.hpp"

namespace db {

// Keyword → value settings read from a connection string.
using Settings = std::map<std::string, std::string, std::less<>>;

// Reads a connection string in either PostgreSQL form: a URL
// ("postgres://user:pass@host:port/dbname?key=value", "postgresql://" too),
// or whitespace-separated key=value pairs whose values may be single-quoted,
// with backslash escapes. An empty string yields no settings. Several hosts
// in a URL ("h1:5432,h2:5433") become comma-separated host and port lists.
std::pair<Settings, errors::Error> ParseDSN(std::string_view dsn);

}  // namespace db
