#include "internal/web/router.hpp"

#include <array>
#include <stdexcept>

namespace web {

bool IsKnownMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};
  for (auto m : kMethods) {
    if (m == method) return true;
  }
  return false;
}

std::shared_ptr<Router> Router::New() {
  return std::shared_ptr<Router>(new Router());
}

void Router::Use(Stage stage) {
  if (chain_) throw std::logic_error("router: all stages must be added before routes");
  stages_.push_back(std::move(stage));
}

void Router::BuildChain() {
  if (chain_) return;
  Handler h = [this](ResponseWriter& w, const Request& r) { Dispatch(w, r); };
  for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) h = (*it)(std::move(h));
  chain_ = std::move(h);
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("router: a pattern must begin with '/'");
  }
  if (!IsKnownMethod(method)) throw std::invalid_argument("router: unknown method");
  BuildChain();
  auto info = std::make_unique<RouteInfo>(RouteInfo{std::string(method), std::string(pattern)});
  routes_.push_back(
      Route{std::string(method), std::string(pattern), std::move(handler), std::move(info)});
}

void Router::Mount(std::string_view prefix, std::shared_ptr<Router> sub) {
  if (prefix.empty() || prefix.front() != '/' || prefix.back() == '/') {
    throw std::invalid_argument("router: a mount prefix must begin and not end with '/'");
  }
  BuildChain();
  mounts_.push_back(MountPoint{std::string(prefix), std::move(sub)});
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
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

  const Route* same_path = nullptr;
  for (const auto& route : routes_) {
    if (route.pattern != path) continue;
    if (route.method == r.Method()) {
      r.SetRoute(route.info.get());
      route.handler(w, r);
      return;
    }
    same_path = &route;
  }
  if (same_path != nullptr) {
    std::string allow;
    for (const auto& route : routes_) {
      if (route.pattern != path) continue;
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
    std::string_view rest = path.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') continue;  // "/v1x" is not under "/v1"
    Request inner = r;
    inner.SetRoutePath(rest.empty() ? std::string_view("/") : rest);
    mount.router->ServeHTTP(w, inner);
    return;
  }
  NotFound(w, r);
}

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
