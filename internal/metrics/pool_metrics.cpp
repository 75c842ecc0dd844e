/*
 * Turns the pool's statistics into one family per figure at each scrape. It keeps no values of its
 * own; the function given to the constructor supplies them, and must stay callable for as long as
 * this collector is scraped.
 */
#include "internal/metrics/pool_metrics.hpp"

#include <string>

#include "internal/metrics/family.hpp"

namespace metrics {

std::vector<prometheus::MetricFamily> PoolMetrics::Collect() const {
  // Read once, so that the figures of a scrape all come from the same call.
  db::PoolStats s = stats_();
  std::vector<prometheus::MetricFamily> out;
  auto add = [&](std::string name, std::string help, prometheus::MetricType type, double value) {
    out.push_back(OneSampleFamily(std::move(name), std::move(help), type, value));
  };
  using prometheus::MetricType;
  add("db_pool_connections_open", "Database connections open: idle, in use or being opened.",
      MetricType::Gauge, s.open);
  add("db_pool_connections_idle", "Database connections idle in the pool.", MetricType::Gauge,
      s.idle);
  add("db_pool_connections_in_use", "Database connections in use.", MetricType::Gauge, s.in_use);
  add("db_pool_waits_total", "Callers that waited for a database connection.", MetricType::Counter,
      static_cast<double>(s.wait_count));
  // The duration is converted to seconds as a double, which keeps fractions: 1500 ms is exported
  // as 1.5.
  add("db_pool_wait_seconds_total", "Time callers spent waiting for a database connection.",
      MetricType::Counter, std::chrono::duration<double>(s.wait_duration).count());
  add("db_pool_closed_idle_total", "Database connections closed for being idle too long.",
      MetricType::Counter, static_cast<double>(s.max_idle_time_closed));
  return out;
}

}  // namespace metrics
