#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "internal/db/pool.hpp"
#include "internal/env/duration.hpp"
#include "internal/errors/error.hpp"

namespace db {

// How long New waits for the database to answer before giving up.
inline constexpr std::chrono::seconds kCheckTimeout{5};

// The process's pool over dsn with its three limits, proven reachable: a
// connection is opened and the empty statement ";" sent, within
// kCheckTimeout; on failure, the error carries the cause. Dropping the
// failed pool holds nothing up: it starts no thread, and a cancel request
// still on its way (to a server that never answers) lives on its own
// detached thread.
errors::Result<std::shared_ptr<Pool>> New(const std::string& dsn, std::int64_t maxOpenConns,
                                          std::int64_t maxIdleConns, env::Duration maxIdleTime);

}  // namespace db
