/*
 * Creates a registry holding one gauge, set to the time of the call, so it should be called early
 * in start-up.
 */
#include "internal/metrics/process_metrics.hpp"

#include <prometheus/gauge.h>

namespace metrics {

std::shared_ptr<prometheus::Registry> NewProcessRegistry() {
  auto registry = std::make_shared<prometheus::Registry>();
  prometheus::BuildGauge()
      .Name("process_start_time_seconds")
      .Help("Start time of the process since the Unix epoch, in seconds.")
      .Register(*registry)
      .Add({})
      .SetToCurrentTime();
  return registry;
}

}  // namespace metrics
