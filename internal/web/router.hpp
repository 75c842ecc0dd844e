#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/web/handler.hpp"
#include "internal/web/route_info.hpp"

namespace web {

// The nine methods the router knows; any other is answered 405 without Allow.
bool IsKnownMethod(std::string_view method);

// Routes requests by method and path, after an ordered list of stages.
//
// A pattern is a path whose segments are literal text or a parameter,
// "{name}", which takes a whole segment ("/users/{id}/posts"); a name is
// ASCII letters, digits and "_", once per pattern, and a pattern has at most
// PathValues::kMax of them. Handlers read what a parameter matched with
// Request::PathValue: the segment as the request's path holds it, never
// empty and never holding "/".
//
// Paths match segment by segment, case-sensitively; a trailing slash makes a
// different path and the query plays no part. Where several patterns match
// a path for the request's method, the one with a literal segment where the
// others have a parameter wins, at the first segment they differ in
// ("/users/me" beats "/users/{id}"). Routes are tried before mounted
// routers. A router mounted under a prefix (literal segments only) owns the
// prefix itself, the prefix with "/", and every path below it, and matches
// the rest of the path ("/" when nothing follows).
//
// Outcomes when no route matches: a method outside the nine known ones gets
// 405 on any path; a known method on a path some route's pattern matches for
// other methods gets 405 with "Allow" naming those methods; anything else
// gets 404 "404 page not found".
//
// Mistakes in a pattern or prefix (a malformed or repeated parameter, a
// route added twice) throw std::invalid_argument when the route is added, so
// they stop the service at start-up. Matching allocates nothing, and a
// route without parameters costs one comparison of the whole path.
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
  void Post(std::string_view pattern, Handler handler) {
    Handle("POST", pattern, std::move(handler));
  }
  void Put(std::string_view pattern, Handler handler) {
    Handle("PUT", pattern, std::move(handler));
  }
  void Patch(std::string_view pattern, Handler handler) {
    Handle("PATCH", pattern, std::move(handler));
  }
  void Delete(std::string_view pattern, Handler handler) {
    Handle("DELETE", pattern, std::move(handler));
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
  struct Segment {
    std::string literal;
    int param = -1;  // the parameter's place among the route's, or -1
  };
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
    std::unique_ptr<RouteInfo> info;
    // Empty when the pattern has no parameter: then the whole path is
    // compared at once, as cheap as it gets.
    std::vector<Segment> segments;
    std::vector<std::string> params;  // the names, in the pattern's order
    std::uint32_t method_bit = 0;     // one bit per known method, for Allow

    // On a match, values[i] is what params[i] matched, unless values is
    // null.
    bool Match(std::string_view path, std::string_view* values) const {
      return segments.empty() ? path == pattern : MatchSegments(path, values);
    }
    bool MatchSegments(std::string_view path, std::string_view* values) const;
  };
  struct MountPoint {
    std::string prefix;
    std::shared_ptr<Router> router;
  };

  Router() = default;
  // Reads pattern into route's segments and params; throws when it is
  // malformed.
  static void ParsePattern(std::string_view pattern, Route& route);
  // Whether a matches exactly the paths b does, whatever its names.
  static bool SameShape(const Route& a, const Route& b);
  // For two routes with parameters that match the same path: whether a has
  // a literal segment where b has a parameter, at the first they differ in.
  static bool MoreSpecific(const Route& a, const Route& b);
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
