#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cmd/api/runtime.hpp"
#include "internal/db/pool.hpp"
#include "internal/env/duration.hpp"
#include "internal/errors/error.hpp"
#include "internal/metrics/http_metrics.hpp"
#include "internal/stages/trusted_proxies.hpp"
#include "internal/storage/storage.hpp"
#include "internal/web/handler.hpp"
#include "internal/web/router.hpp"

struct dbConfig {
  std::string dsn;
  std::int64_t maxOpenConns = 0;
  std::int64_t maxIdleConns = 0;
  env::Duration maxIdleTime{0};
};

struct config {
  std::string addr;
  dbConfig db;
  // Peers whose proxy headers may set the client address; none by default.
  stages::TrustedProxies trustedProxies;
  // Where GET /metrics is served; empty: nowhere.
  std::string metricsAddr;
  // How long a drain on SIGTERM or SIGINT may take; 0: none, the signal
  // ends the process at once.
  env::Duration shutdownGrace{0};
  // Request bytes all connections together may hold between reads; 0: no
  // limit.
  std::int64_t requestMemoryLimit = 64 << 20;
};

// The settings' fallbacks where the environment gives none.
struct ConfigDefaults {
  std::string addr = ":8080";
  std::string dsn = "postgres://admin@localhost/social?sslmode=disable";
};

// The settings from the environment: a variable that is absent or does not
// parse takes its fallback, except TRUSTED_PROXIES, whose fault is the error
// ("TRUSTED_PROXIES: ..."), since the default trusts more peers than a list
// the operator got wrong may have meant to.
errors::Result<config> LoadConfig(const ConfigDefaults& defaults = {});

// The request stages, outermost first, on a router of their own: the log
// line shows the id and the resolved address, and the 500 and 504 set
// inside it.
std::shared_ptr<web::Router> StagedRouter(const config& config);

// Routes another program adds to the service's (a benchmark, a tool): v1 is
// the /v1 router, with the service's routes already on it; top is the router
// /v1 is mounted on, behind the request stages, where a router of the
// program's own can be mounted under another prefix.
using ExtraRoutes = std::function<void(web::Router& top, web::Router& v1)>;

// The service as built at start-up: read-only once serving starts.
struct application {
  struct config config;  // "struct": the member shares the type's name
  storage::Storage storage;
  // Read at scrape time; may be null.
  std::shared_ptr<db::Pool> pool;
  // The API's request figures, when config.metricsAddr is set; mount
  // resolves its routes' counters.
  std::shared_ptr<metrics::HttpMetrics> httpMetrics;

  // The request handler: the request stages, then the /v1 routes, then
  // whatever extra adds.
  web::Handler mount(const ExtraRoutes& extra = {}) const;
  // Serves on config.addr, and the metrics on config.metricsAddr when set,
  // on the runtime's threads, signals taken on its control loop; returns
  // only when serving fails, with the runtime stopped.
  errors::Error run(Runtime& runtime, web::Handler handler) const;

  void healthCheckHandler(web::ResponseWriter& w, const web::Request& r) const;
};
