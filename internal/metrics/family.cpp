/*
 * Builds metric families by hand for collectors that read their figures at scrape time.
 */
#include "internal/metrics/family.hpp"

namespace metrics {

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  return family;
}

prometheus::MetricFamily OneSampleFamily(std::string name, std::string help,
                                         prometheus::MetricType type, double value) {
  prometheus::MetricFamily family = Family(std::move(name), std::move(help), type);
  // Only one value member is set: Counter fills the counter, and whatever other type is passed
  // fills the gauge, so histograms need Family.
  prometheus::ClientMetric sample;
  (type == prometheus::MetricType::Counter ? sample.counter.value : sample.gauge.value) = value;
  family.metric.push_back(std::move(sample));
  return family;
}

}  // namespace metrics
