#pragma once

#include <cstddef>
#include <string>

namespace web {

// A route as a whole: its method and its pattern with the prefixes of the
// routers it is mounted under ("/v1/health", "/v1/users/{id}"). The router
// marks the request with the route it dispatched to, so figures per route
// cost no lookup, and are labelled by pattern, never by a path a client
// chose: parameters cannot make new series.
struct RouteInfo {
  std::string method;
  std::string pattern;
  // Its place in the list Router::Routes returned; figures index by it.
  std::size_t index = 0;
};

}  // namespace web
