#pragma once

#include <string>
#include <thread>

#include "internal/metrics/http_metrics.hpp"
#include "internal/web/server.hpp"
#include "tests/support/loop_threads.hpp"

namespace metricstest {

// A real server on a loopback port, serving on a thread until destroyed.
class Served {
 public:
  Served(web::ServerOptions options, web::Handler handler)
      : server_((options.addr = "127.0.0.1:0", options), std::move(handler)) {
    ok_ = !server_.Listen();
    thread_ = std::thread([this] { server_.Serve(loops_.Starter()); });
  }
  ~Served() {
    server_.Stop();
    thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return server_.Port(); }
  web::Server& server() { return server_; }

 private:
  apitest::LoopThreads loops_;
  web::Server server_;
  bool ok_ = false;
  std::thread thread_;
};

// The API side and the metrics side as the service wires them: a router
// with a route or two whose figures the metrics listener shows.
class Instrumented {
 public:
  Instrumented();
  int api_port() { return api_->port(); }
  int metrics_port() { return metrics_->port(); }
  std::string Scrape();

 private:
  std::shared_ptr<metrics::HttpMetrics> figures_ = std::make_shared<metrics::HttpMetrics>();
  std::unique_ptr<Served> api_;
  std::unique_ptr<Served> metrics_;
};

}  // namespace metricstest
