#pragma once

#include <chrono>
#include <string_view>

#include "internal/web/route_info.hpp"

namespace web {

// Told about every answered request, for figures. Called on the worker
// threads, once per request: implementations must be thread-safe and cheap.
class Observer {
 public:
  virtual ~Observer() = default;
  // route: the one the router dispatched to, or nullptr when none matched.
  // took: from the end of the request's header to the end of its handler.
  virtual void Observe(const RouteInfo* route, std::string_view method, int status,
                       std::chrono::nanoseconds took) = 0;
};

}  // namespace web
