#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/web/figures.hpp"
#include "internal/web/observer.hpp"
#include "internal/web/route_info.hpp"

namespace metrics {

// The HTTP figures: requests by method, route pattern and status class, their
// duration by route, and the server's connections and requests in flight.
//
// Each route's counters are made once, before serving (SetRoutes); a request
// then costs a few relaxed atomic additions on counters found by the route's
// index, with no label lookup. Requests no route matched count under the
// route "unmatched", by method (the nine HTTP knows, else "other"), so a
// client cannot make new series. The figures are turned into prometheus-cpp
// families at scrape time.
class HttpMetrics final : public web::Observer, public prometheus::Collectable {
 public:
  HttpMetrics();
  ~HttpMetrics() override;

  // Call once, before serving, with the router's Routes().
  void SetRoutes(const std::vector<const web::RouteInfo*>& routes);
  // The server's connections and requests in flight, read at scrape time.
  void SetFigures(std::function<web::ServerFigures()> figures);

  void Observe(const web::RouteInfo* route, std::string_view method, int status,
               std::chrono::nanoseconds took) override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  struct Series;
  Series& Find(const web::RouteInfo* route, std::string_view method) const;

  std::vector<std::unique_ptr<Series>> routes_;  // by RouteInfo::index
  std::vector<std::unique_ptr<Series>> unmatched_;
  std::function<web::ServerFigures()> figures_;
};

}  // namespace metrics
