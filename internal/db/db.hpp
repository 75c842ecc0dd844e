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

// The pool over dsn with its three limits; nothing connects yet.
std::shared_ptr<Pool> NewPool(const std::string& dsn, std::int64_t maxOpenConns,
                              std::int64_t maxIdleConns, env::Duration maxIdleTime);

// Proves the database reachable through the pool: a connection is opened
// and the empty statement ";" sent, within kCheckTimeout. The error carries
// the cause; empty on success.
errors::Error Check(Pool& pool);

// NewPool and Check together: on failure the pool is dropped.
std::pair<std::shared_ptr<Pool>, errors::Error> New(const std::string& dsn,
                                                    std::int64_t maxOpenConns,
                                                    std::int64_t maxIdleConns,
                                                    env::Duration maxIdleTime);

}  // namespace db
