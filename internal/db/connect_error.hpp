#pragma once

#include <string_view>

#include "internal/db/options.hpp"
#include "internal/errors/error.hpp"

namespace db {

// The error of a failed connection attempt: where it was going (host, port,
// user, database) and why. Never the password, nor any other option: those
// four are all read outside the parts of the connection string that the log
// masks.
errors::Error ConnectError(const Options& options, std::string_view cause);

}  // namespace db
