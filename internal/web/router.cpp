/*
 * Checks and stores routes and mounts at start-up, then finds the handler for each request. The
 * first Handle or Mount freezes the stages into chain_, whose innermost handler is Dispatch, and
 * ServeHTTP enters there. Dispatch tries the router's own routes, then a 405 when only the method
 * was wrong, and only then the mounts, so an own route hides a mounted one on the same path. A
 * mounted router runs its own chain on the shortened path.
 */
#include "internal/web/router.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace web {

namespace {

// A method's place here is also its bit in Route::method_bit: "GET" is at 2, so its bit is 1u << 2
// = 4.
constexpr std::array<std::string_view, 9> kMethods = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                      "PATCH",   "POST",   "PUT", "TRACE"};

// The method's place in kMethods, or -1.
int MethodIndex(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return static_cast<int>(i);
  }
  return -1;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

[[noreturn]] void RefusePattern(std::string_view pattern, const char* why) {
  throw std::invalid_argument("router: pattern \"" + std::string(pattern) + "\": " + why);
}

}  // namespace

bool IsKnownMethod(std::string_view method) {
  return MethodIndex(method) >= 0;
}

std::shared_ptr<Router> Router::New() {
  return std::shared_ptr<Router>(new Router());
}

// A set chain_ means a route or mount was already added; a stage pushed after that would never be
// wrapped in.
void Router::Use(Stage stage) {
  if (chain_) throw std::logic_error("router: all stages must be added before routes");
  stages_.push_back(std::move(stage));
}

// Does nothing after the first call. The innermost handler captures this, so the router must stay
// at one address, which New ensures by creating it behind a shared_ptr.
void Router::BuildChain() {
  if (chain_) return;
  Handler h = [this](ResponseWriter& w, const Request& r) { Dispatch(w, r); };
  // Wrapped from last to first: stages A, B give B(Dispatch), then A(B(Dispatch)), so A sees the
  // request first.
  for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) h = (*it)(std::move(h));
  chain_ = std::move(h);
}

// Needs a pattern that begins with "/", which Handle has checked. "/users/{id}" gives the literal
// "users" and a segment with param 0, and params holds "id". A trailing slash gives an empty
// literal as the last segment.
void Router::ParsePattern(std::string_view pattern, Route& route) {
  std::vector<Segment> segments;
  bool has_param = false;
  std::size_t at = 1;  // past the leading "/"
  while (true) {
    std::size_t end = pattern.find('/', at);
    std::string_view text = pattern.substr(at, end == std::string_view::npos ? end : end - at);
    Segment segment;
    if (text.find_first_of("{}") == std::string_view::npos) {
      segment.literal = text;
    } else {
      if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
        RefusePattern(pattern, "a parameter must be a whole segment, \"{name}\"");
      }
      std::string_view name = text.substr(1, text.size() - 2);
      if (name.empty()) RefusePattern(pattern, "a parameter needs a name");
      // This also refuses braces inside the segment: "{a}{b}" passes the check of its ends, but
      // its name reads "a}{b".
      for (char c : name) {
        if (!IsNameChar(c)) RefusePattern(pattern, "a parameter's name is letters, digits and _");
      }
      for (const auto& other : route.params) {
        if (other == name) RefusePattern(pattern, "a parameter's name is used twice");
      }
      // Checked before adding, so param stays below kMax and MatchSegments can't write past the
      // values PathValues holds.
      if (route.params.size() == PathValues::kMax) RefusePattern(pattern, "too many parameters");
      segment.param = static_cast<int>(route.params.size());
      route.params.emplace_back(name);
      has_param = true;
    }
    segments.push_back(std::move(segment));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // Segments are kept only for patterns with a parameter; when they are empty, Match, SameShape
  // and Dispatch compare whole paths.
  if (has_param) route.segments = std::move(segments);
}

// "/users/{id}" and "/users/{name}" have the same shape, while "/users/me" and "/users/{id}" do
// not, although both match "/users/me".
bool Router::SameShape(const Route& a, const Route& b) {
  if (a.segments.empty() || b.segments.empty()) {
    return a.segments.empty() && b.segments.empty() && a.pattern == b.pattern;
  }
  if (a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const Segment& x = a.segments[i];
    const Segment& y = b.segments[i];
    if ((x.param < 0) != (y.param < 0)) return false;
    if (x.param < 0 && x.literal != y.literal) return false;
  }
  return true;
}

bool Router::MoreSpecific(const Route& a, const Route& b) {
  // Both matched one path, so they have as many segments.
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    bool a_literal = a.segments[i].param < 0;
    if (a_literal != (b.segments[i].param < 0)) return a_literal;
  }
  // Two routes of one method don't get here for the same path: equal parameter places and a common
  // path would mean the same shape, which Handle refuses.
  return false;
}

bool Router::Route::MatchSegments(std::string_view path, std::string_view* values) const {
  if (path.empty() || path.front() != '/') return false;
  std::size_t at = 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::size_t end = path.find('/', at);
    bool last = i + 1 == segments.size();
    // The path's last segment must coincide with the pattern's, which refuses shorter and longer
    // paths alike.
    if (last != (end == std::string_view::npos)) return false;
    std::string_view text = path.substr(at, last ? std::string_view::npos : end - at);
    const Segment& segment = segments[i];
    if (segment.param < 0) {
      if (text != segment.literal) return false;
    } else {
      if (text.empty()) return false;
      // The value views path, not a copy. A later segment may still fail after this write, so
      // Dispatch first matches with null and takes values only for the winner.
      if (values != nullptr) values[segment.param] = text;
    }
    // After the last segment end is npos and this wraps to 0, but the loop ends before at is used
    // again.
    at = end + 1;
  }
  return true;
}

// All checks come before BuildChain and push_back, so a refused pattern leaves the routes as they
// were and doesn't close the list of stages.
void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("router: a pattern must begin with '/'");
  }
  int method_index = MethodIndex(method);
  if (method_index < 0) throw std::invalid_argument("router: unknown method");
  Route route{std::string(method), std::string(pattern), std::move(handler), nullptr, {}, {}};
  route.method_bit = 1u << method_index;
  ParsePattern(pattern, route);
  for (const auto& other : routes_) {
    if (other.method == route.method && SameShape(other, route)) {
      throw std::invalid_argument("router: " + route.method + " " + route.pattern +
                                  " matches the same paths as " + other.pattern);
    }
  }
  BuildChain();
  // Held by pointer, so the address given to requests and by Routes survives routes_ growing. The
  // pattern lacks mount prefixes until CollectRoutes runs.
  route.info = std::make_unique<RouteInfo>(RouteInfo{std::string(method), std::string(pattern)});
  routes_.push_back(std::move(route));
}

// Since the prefix can't end with "/", what Dispatch cuts off leaves either nothing or a path
// starting with "/". A bare "/" is refused too.
void Router::Mount(std::string_view prefix, std::shared_ptr<Router> sub) {
  if (prefix.empty() || prefix.front() != '/' || prefix.back() == '/') {
    throw std::invalid_argument("router: a mount prefix must begin and not end with '/'");
  }
  if (prefix.find_first_of("{}") != std::string_view::npos) {
    throw std::invalid_argument("router: a mount prefix takes no parameters");
  }
  BuildChain();
  mounts_.push_back(MountPoint{std::string(prefix), std::move(sub)});
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  // Without a route or mount there is no chain, so the stages don't run and Dispatch gives the 404
  // or 405 itself.
  if (chain_) {
    chain_(w, r);
  } else {
    Dispatch(w, r);
  }
}

Handler Router::AsHandler() {
  auto self = shared_from_this();
  return [self](ResponseWriter& w, const Request& r) { self->ServeHTTP(w, r); };
}

std::vector<const RouteInfo*> Router::Routes() {
  std::vector<const RouteInfo*> out;
  CollectRoutes("", out);
  return out;
}

void Router::CollectRoutes(const std::string& prefix, std::vector<const RouteInfo*>& out) {
  for (auto& route : routes_) {
    // Built from route.pattern, not from the info's own, so calling Routes again doesn't add the
    // prefix twice.
    route.info->pattern = prefix + route.pattern;
    route.info->index = out.size();
    out.push_back(route.info.get());
  }
  for (auto& mount : mounts_) mount.router->CollectRoutes(prefix + mount.prefix, out);
}

void Router::Dispatch(ResponseWriter& w, const Request& r) const {
  if (!IsKnownMethod(r.Method())) {
    MethodNotAllowed(w, r);
    return;
  }
  std::string_view path = r.RoutePath();
  if (path.empty()) path = "/";

  // The most specific route for the method. A literal pattern is the most
  // specific there is, so it is served at once, at the cost of one
  // comparison; a route with parameters may yet lose to a later one, and
  // its values are taken once it has won, straight into the request's scope.
  const Route* best = nullptr;
  bool path_matched = false;
  for (const auto& route : routes_) {
    if (route.segments.empty()) {
      if (route.pattern != path) continue;
      path_matched = true;
      if (route.method != r.Method()) continue;
      r.Scope().path_values.Bind({});
      r.SetRoute(route.info.get());
      route.handler(w, r);
      return;
    }
    if (!route.MatchSegments(path, nullptr)) continue;
    path_matched = true;
    if (route.method != r.Method()) continue;
    if (best == nullptr || MoreSpecific(route, *best)) best = &route;
  }
  if (best != nullptr) {
    best->MatchSegments(path, r.Scope().path_values.Bind(best->params));
    r.SetRoute(best->info.get());
    best->handler(w, r);
    return;
  }
  if (path_matched) {
    std::string allow;
    std::uint32_t listed = 0;  // method bits
    for (const auto& route : routes_) {
      if (!route.Match(path, nullptr)) continue;
      // GET "/users/me" and GET "/users/{id}" both match "/users/me"; the bit keeps GET from being
      // listed twice.
      if ((listed & route.method_bit) != 0) continue;
      listed |= route.method_bit;
      if (!allow.empty()) allow += ", ";
      allow += route.method;
    }
    w.Header().Set("Allow", allow);
    MethodNotAllowed(w, r);
    return;
  }

  for (const auto& mount : mounts_) {
    std::string_view prefix = mount.prefix;
    if (path.substr(0, prefix.size()) != prefix) continue;
    // Under "/v1", "/v1/users" leaves "/users", "/v1" leaves nothing and "/v1x" leaves "x".
    std::string_view rest = path.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') continue;  // "/v1x" is not under "/v1"
    Request inner = r;
    inner.SetRoutePath(rest.empty() ? std::string_view("/") : rest);
    mount.router->ServeHTTP(w, inner);
    // The first mount that fits gives the final answer, even a 404, so a mount at "/v1" hides one
    // at "/v1/admin" added later.
    return;
  }
  NotFound(w, r);
}

// The headers are set before WriteHeader, because later changes are ignored.
void NotFound(ResponseWriter& w, const Request& r) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void MethodNotAllowed(ResponseWriter& w, const Request& r) {
  w.WriteHeader(405);
}

}  // namespace web
