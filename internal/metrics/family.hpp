#pragma once

#include <prometheus/metric_family.h>

#include <string>

namespace metrics {

// A family with its name, help and type, for Collect to add samples to.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type);

// A family of one sample without labels: a counter or a gauge, by type.
prometheus::MetricFamily OneSampleFamily(std::string name, std::string help,
                                         prometheus::MetricType type, double value);

}  // namespace metrics
