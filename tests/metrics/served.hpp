#pragma once

#include <memory>
#include <string>

#include "internal/metrics/http_metrics.hpp"
#include "tests/support/live_server.hpp"

namespace testkit {

// The API side and the metrics side as the service wires them: a router
// with a route or two whose figures the metrics listener shows.
class Instrumented {
 public:
  Instrumented();
  int ApiPort() { return api_->Port(); }
  int MetricsPort() { return metrics_->Port(); }
  std::string Scrape();

 private:
  std::shared_ptr<metrics::HttpMetrics> figures_ = std::make_shared<metrics::HttpMetrics>();
  std::unique_ptr<LiveServer> api_;
  std::unique_ptr<LiveServer> metrics_;
};

}  // namespace testkit
