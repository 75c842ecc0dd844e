#pragma once

#include <prometheus/registry.h>

#include <memory>

namespace metrics {

// A registry with the process's own figures: its start time, set now.
std::shared_ptr<prometheus::Registry> NewProcessRegistry();

}  // namespace metrics
