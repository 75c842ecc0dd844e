/*
 * Builds the shared pool and pings it once, returning either a pool that has answered or the
 * ping's error.
 */
#include "internal/db/db.hpp"

namespace db {

errors::Result<std::shared_ptr<Pool>> New(const std::string& dsn, std::int64_t maxOpenConns,
                                          std::int64_t maxIdleConns, env::Duration maxIdleTime) {
  auto pool = std::make_shared<Pool>(dsn, PoolOptions{.max_open_conns = maxOpenConns,
                                                      .max_idle_conns = maxIdleConns,
                                                      .max_idle_time = maxIdleTime});
  // Derived from Background, so no caller can cancel the check; the deadline bounds it.
  context::WithDeadline ctx(context::Context::Background(), kCheckTimeout);
  if (auto err = pool->Ping(ctx)) return err;
  return pool;
}

}  // namespace db
