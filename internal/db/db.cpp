#include "internal/db/db.hpp"

namespace db {

std::shared_ptr<Pool> NewPool(const std::string& dsn, std::int64_t maxOpenConns,
                              std::int64_t maxIdleConns, env::Duration maxIdleTime) {
  auto pool = std::make_shared<Pool>(dsn);
  pool->SetMaxOpenConns(maxOpenConns);
  pool->SetMaxIdleConns(maxIdleConns);  // after the open limit, which caps it
  pool->SetConnMaxIdleTime(maxIdleTime);
  return pool;
}

errors::Error Check(Pool& pool) {
  context::WithDeadline ctx(context::Context::Background(), kCheckTimeout);
  return pool.Ping(ctx);
}

std::pair<std::shared_ptr<Pool>, errors::Error> New(const std::string& dsn,
                                                    std::int64_t maxOpenConns,
                                                    std::int64_t maxIdleConns,
                                                    env::Duration maxIdleTime) {
  auto pool = NewPool(dsn, maxOpenConns, maxIdleConns, maxIdleTime);
  if (auto err = Check(*pool)) return {nullptr, err};
  return {std::move(pool), errors::Error{}};
}

}  // namespace db
