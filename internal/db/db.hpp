#pragma once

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

// Creates the pool over dsn with its three limits and proves the database
// reachable: a connection is opened and the empty statement ";" sent, within
// kCheckTimeout. On failure the pool is dropped and the error carries the
// cause; on success the error is empty.
std::pair<std::shared_ptr<Pool>, errors::Error> New(const std::string& dsn,
                                                    std::int64_t maxOpenConns,
                                                    std::int64_t maxIdleConns,
                                                    env::Duration maxIdleTime);

}  // namespace db
