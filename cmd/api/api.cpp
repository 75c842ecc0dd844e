#include "cmd/api/api.hpp"

#include <optional>

#include "cmd/api/shutdown.hpp"
#include "internal/logs/line_writer.hpp"
#include "internal/metrics/exposition.hpp"
#include "internal/metrics/pool_metrics.hpp"
#include "internal/metrics/process_metrics.hpp"
#include "internal/stages/client_address.hpp"
#include "internal/stages/limit_request_time.hpp"
#include "internal/stages/log_request.hpp"
#include "internal/stages/recover_failures.hpp"
#include "internal/stages/request_id.hpp"
#include "internal/web/router.hpp"
#include "internal/web/server.hpp"

web::Handler application::mount() const {
  auto router = web::Router::New();
  // Request stages, outermost first, before any route: the log line shows the
  // id and the resolved address, and the 500 and 504 set inside it.
  router->Use(stages::assignRequestID);
  router->Use(stages::resolveClientAddressFrom(config.trustedProxies));
  router->Use(stages::logRequest);
  router->Use(stages::recoverFailures);
  router->Use(stages::limitRequestTime);

  auto v1 = web::Router::New();
  v1->Get("/health",
          [this](web::ResponseWriter& w, const web::Request& r) { healthCheckHandler(w, r); });
  router->Mount("/v1", v1);
  if (httpMetrics) httpMetrics->SetRoutes(router->Routes());
  return router->AsHandler();
}

errors::Error application::run(Runtime& runtime, web::Handler handler) const {
  web::ServerOptions options;
  options.addr = config.addr;
  options.observer = httpMetrics.get();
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
    if (errors::Error err = metrics_server->Listen()) return err;
    logs::Process().Printf("Metrics Port: %s", config.metricsAddr.c_str());
    runtime.ServeInBackground(*metrics_server);
  }

  std::vector<web::Server*> servers = {&server};
  if (metrics_server) servers.push_back(&*metrics_server);
  GracefulShutdown shutdown(runtime.Control(), config.shutdownGrace, servers);
  return runtime.Serve(server);
}
