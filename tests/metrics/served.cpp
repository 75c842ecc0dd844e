/*
 * Runs an API server and a metrics server in one process, joined by a shared figures object. The
 * API server reports to it as its observer, and the metrics endpoint exposes it beside the process
 * figures. Scrape reads that endpoint over HTTP.
 */
#include "tests/metrics/served.hpp"

#include "internal/metrics/exposition.hpp"
#include "internal/metrics/process_metrics.hpp"
#include "internal/task/wait.hpp"
#include "internal/web/router.hpp"
#include "tests/support/http_client.hpp"

namespace testkit {

Instrumented::Instrumented() {
  auto router = web::Router::New();
  auto v1 = web::Router::New();
  v1->Get("/health", [](web::ResponseWriter& w, const web::Request&) { w.Write("Good"); });
  v1->Get("/fail", [](web::ResponseWriter& w, const web::Request&) { w.WriteHeader(500); });
  v1->Get("/slow", [](web::ResponseWriter& w, const web::Request&) {
    task::SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    w.Write("slow");
  });
  router->Mount("/v1", v1);
  // Taken after the mount, so the patterns carry the /v1 prefix.
  figures_->SetRoutes(router->Routes());

  web::ServerOptions options;
  options.threads = 2;
  options.observer = figures_.get();
  api_ = std::make_unique<LiveServer>(options, router->AsHandler());
  // The callback reads api_, so it is set once that server exists.
  figures_->SetFigures([this] { return api_->Server().Figures(); });

  web::ServerOptions metrics_options;
  metrics_options.threads = 1;
  metrics_ = std::make_unique<LiveServer>(
      metrics_options, metrics::Endpoint({metrics::NewProcessRegistry(), figures_}));
}

std::string Instrumented::Scrape() {
  auto r = testkit::Get(MetricsPort(), "/metrics");
  return r && r->result_int() == 200 ? r->body() : std::string("scrape failed");
}

}  // namespace testkit
