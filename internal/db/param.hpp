#pragma once

#include <optional>
#include <string>

namespace db {

// A statement parameter in PostgreSQL's text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;

}  // namespace db
