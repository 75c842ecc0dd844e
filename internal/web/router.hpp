#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/web/handler.hpp"
#include "internal/web/route_info.hpp"

namespace web {

// The nine methods the router knows; any other is answered 405 without Allow.
bool IsKnownMethod(std::string_view method);

// Routes requests by method and exact path, after an ordered list of stages.
//
// Paths match segment by segment, case-sensitively; a trailing slash makes a
// different path and the query plays no part. A router mounted under a
// prefix owns the prefix itself, the prefix with "/", and every path below
// it, and matches the rest of the path ("/" when nothing follows).
//
// Outcomes when no route matches: a method outside the nine known ones gets
// 405 on any path; a known method on a path registered for other methods gets
// 405 with "Allow"; anything else gets 404 "404 page not found".
//
// A router is built on one thread before serving and only read afterwards.
class Router : public std::enable_shared_from_this<Router> {
 public:
  static std::shared_ptr<Router> New();

  // Stages wrap everything the router dispatches, the first outermost. They
  // must all be added before the first route or mount.
  void Use(Stage stage);

  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler) {
    Handle("GET", pattern, std::move(handler));
  }
  void Mount(std::string_view prefix, std::shared_ptr<Router> sub);

  void ServeHTTP(ResponseWriter& w, const Request& r) const;

  // A handler that serves through this router and keeps it alive.
  Handler AsHandler();

  // Every route, those of mounted routers included with their prefixes, in
  // a fixed order; each one's index is its place here. Call once all routes
  // are added.
  std::vector<const RouteInfo*> Routes();

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
    std::unique_ptr<RouteInfo> info;
  };
  struct MountPoint {
    std::string prefix;
    std::shared_ptr<Router> router;
  };

  Router() = default;
  void BuildChain();
  void Dispatch(ResponseWriter& w, const Request& r) const;
  void CollectRoutes(const std::string& prefix, std::vector<const RouteInfo*>& out);

  std::vector<Stage> stages_;
  std::vector<Route> routes_;
  std::vector<MountPoint> mounts_;
  Handler chain_;
};

// The standard answers of the router.
void NotFound(ResponseWriter& w, const Request& r);
void MethodNotAllowed(ResponseWriter& w, const Request& r);

}  // namespace web
