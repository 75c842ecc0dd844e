/*
 * Reads the settings, builds the request handler and runs the servers. The config from LoadConfig
 * goes into an application, mount puts the stages and routes together, and run serves the
 * resulting handler until serving ends. The handler holds the application's address, so the
 * application must stay in place while requests are served. httpMetrics, when present, is filled
 * in two steps: mount gives it the routes, and run gives it the server's figures.
 */
#include "cmd/api/api.hpp"

#include <chrono>
#include <optional>

#include "cmd/api/shutdown.hpp"
#include "internal/env/env.hpp"
#include "internal/logs/line_writer.hpp"
#include "internal/metrics/exposition.hpp"
#include "internal/metrics/pool_metrics.hpp"
#include "internal/metrics/process_metrics.hpp"
#include "internal/stages/client_address.hpp"
#include "internal/stages/limit_request_time.hpp"
#include "internal/stages/log_request.hpp"
#include "internal/stages/recover_failures.hpp"
#include "internal/stages/request_id.hpp"
#include "internal/web/server.hpp"

using namespace std::chrono_literals;

errors::Result<config> LoadConfig(const ConfigDefaults& defaults) {
  config cfg;
  cfg.addr = env::GetString("ADDR", defaults.addr);
  cfg.db.dsn = env::GetString("DB_DSN", defaults.dsn);
  cfg.db.maxOpenConns = env::GetInt("DB_MAX_OPEN_CONNS", 30);
  cfg.db.maxIdleConns = env::GetInt("DB_MAX_IDLE_CONNS", 30);
  cfg.db.maxIdleTime = env::GetDuration("DB_MAX_IDLE_TIME", 15min);
  cfg.metricsAddr = env::GetString("METRICS_ADDR", "");
  cfg.shutdownGrace = env::GetDuration("SHUTDOWN_GRACE", 0s);
  // The fallback is the field's own initial value, 64 << 20, which is 67108864 bytes.
  cfg.requestMemoryLimit = env::GetInt("REQUEST_MEMORY_LIMIT", cfg.requestMemoryLimit);
  auto trusted = stages::TrustedProxies::Parse(
      env::GetString("TRUSTED_PROXIES", stages::TrustedProxies::kDefault));
  if (!trusted) return trusted.error().Wrap("TRUSTED_PROXIES: ");
  cfg.trustedProxies = std::move(*trusted);
  return cfg;
}

std::shared_ptr<web::Router> StagedRouter(const config& config) {
  auto router = web::Router::New();
  router->Use(stages::assignRequestID);
  router->Use(stages::resolveClientAddressFrom(config.trustedProxies));
  router->Use(stages::logRequest);
  router->Use(stages::recoverFailures);
  router->Use(stages::limitRequestTime);
  return router;
}

web::Handler application::mount(const ExtraRoutes& extra) const {
  auto router = StagedRouter(config);

  auto v1 = web::Router::New();
  v1->Get("/health",
          [this](web::ResponseWriter& w, const web::Request& r) { healthCheckHandler(w, r); });
  router->Mount("/v1", v1);
  // Runs before the routes are collected below, so that the added ones reach httpMetrics too.
  if (extra) extra(*router, *v1);
  if (httpMetrics) httpMetrics->SetRoutes(router->Routes());
  return router->AsHandler();
}

errors::Error application::run(Runtime& runtime, web::Handler handler) const {
  web::ServerOptions options;
  options.addr = config.addr;
  options.observer = httpMetrics.get();
  // A negative setting would turn into a huge size_t, so it is passed as 0, which means no limit.
  options.request_memory_limit =
      config.requestMemoryLimit > 0 ? static_cast<std::size_t>(config.requestMemoryLimit) : 0;
  web::Server server(options, std::move(handler));

  // Bound before the line is written, so that a client reading it finds the
  // port open; a failure to listen is still reported after the line.
  errors::Error listen_error = server.Listen();
  logs::Process().Printf("Server Port: %s", config.addr.c_str());
  if (listen_error) return listen_error;

  // The metrics have a listener of their own, one thread, and no stages:
  // scrapes neither show in the request log nor count in the figures.
  std::optional<web::Server> metrics_server;
  // Whatever way this returns, the servers' loops end before the servers.
  struct Stopper {
    Runtime& runtime;
    // Locals are destroyed in reverse order: declared after both servers, this stops and joins
    // their threads while the servers still exist.
    ~Stopper() { runtime.Stop(); }
  } stopper{runtime};
  if (!config.metricsAddr.empty()) {
    std::vector<std::shared_ptr<prometheus::Collectable>> sources = {metrics::NewProcessRegistry()};
    if (httpMetrics) {
      httpMetrics->SetFigures([&server] { return server.Figures(); });
      sources.push_back(httpMetrics);
    }
    if (pool)
      sources.push_back(std::make_shared<metrics::PoolMetrics>([p = pool] { return p->Stats(); }));
    web::ServerOptions metrics_options;
    metrics_options.addr = config.metricsAddr;
    metrics_options.threads = 1;
    metrics_server.emplace(metrics_options, metrics::Endpoint(std::move(sources)));
    // A metrics port that cannot be bound ends run before the API serves a request.
    if (errors::Error err = metrics_server->Listen()) return err;
    logs::Process().Printf("Metrics Port: %s", config.metricsAddr.c_str());
    runtime.ServeInBackground(*metrics_server);
  }

  // The API server must come first: the drain looks at the first server's open connections to tell
  // that it can end early.
  std::vector<web::Server*> servers = {&server};
  if (metrics_server) servers.push_back(&*metrics_server);
  // Declared after stopper and so destroyed before it: the shutdown detaches while the control
  // loop still runs.
  GracefulShutdown shutdown(runtime.Control(), config.shutdownGrace, servers);
  return runtime.Serve(server);
}
