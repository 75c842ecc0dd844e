#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <functional>
#include <vector>

#include "internal/db/pool.hpp"

namespace metrics {

// The database pool's figures, read from the pool at scrape time.
class PoolMetrics final : public prometheus::Collectable {
 public:
  explicit PoolMetrics(std::function<db::PoolStats()> stats) : stats_(std::move(stats)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::function<db::PoolStats()> stats_;
};

}  // namespace metrics
