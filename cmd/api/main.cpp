#include <chrono>
#include <cstdlib>

#include "cmd/api/api.hpp"
#include "cmd/api/dsn_mask.hpp"
#include "internal/env/env.hpp"
#include "internal/logs/line_writer.hpp"

using namespace std::chrono_literals;

namespace {
constexpr const char* kDefaultDSN = "postgres://admin@localhost/social?sslmode=disable";
}

int main() {
  env::LoadEnv();

  config cfg;
  cfg.addr = env::GetString("ADDR", ":8080");
  cfg.db.dsn = env::GetString("DB_DSN", kDefaultDSN);
  cfg.db.maxOpenConns = env::GetInt("DB_MAX_OPEN_CONNS", 30);
  cfg.db.maxIdleConns = env::GetInt("DB_MAX_IDLE_CONNS", 30);
  cfg.db.maxIdleTime = env::GetDuration("DB_MAX_IDLE_TIME", 15min);

  auto& log = logs::Process();
  log.Printf("DB_DSN: %s", MaskDSNPassword(cfg.db.dsn).c_str());
  log.Printf("DB_MAX_OPEN_CONNS: %lld", static_cast<long long>(cfg.db.maxOpenConns));
  log.Printf("DB_MAX_IDLE_CONNS: %lld", static_cast<long long>(cfg.db.maxIdleConns));
  log.Printf("DB_MAX_IDLE_TIME: %s", env::FormatDuration(cfg.db.maxIdleTime).c_str());

  // Database pool and stores: opened and checked here, before serving.

  application app{cfg};
  web::Handler handler = app.mount();
  errors::Error err = app.run(handler);
  log.Write(err.Message());
  return 1;
}
