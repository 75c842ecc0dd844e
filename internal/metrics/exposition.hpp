#pragma once

#include <prometheus/collectable.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/web/handler.hpp"

namespace metrics {

// The text exposition of what the collectables hold now.
std::string Render(const std::vector<std::shared_ptr<prometheus::Collectable>>& sources);

// Serves GET /metrics with Render's text; anything else is 404. For the
// metrics listener, which has no stages and no request log.
web::Handler Endpoint(std::vector<std::shared_ptr<prometheus::Collectable>> sources);

}  // namespace metrics
