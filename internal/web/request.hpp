#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/context/context.hpp"
#include "internal/web/headers.hpp"
#include "internal/web/request_scope.hpp"
#include "internal/web/route_info.hpp"

namespace web {

// What the server parsed from one request, and the scope the stages fill
// while it is handled. It belongs to the connection's request slot (or to a
// test) and outlives every Request that points at it.
struct RequestData {
  std::string_view method;
  std::string_view target;  // the request target exactly as sent
  std::string path;         // the path routes are matched against
  std::string_view host;    // from the Host field, or the target's authority
  int version_major = 1;
  int version_minor = 1;
  RequestHeaders headers;
  std::string_view body;
  // The route the router dispatched to; set through a const Request, as
  // handlers see it, by the router alone.
  mutable const RouteInfo* route = nullptr;
  // Filled by the stages through a const Request, as handlers see it.
  mutable RequestScope scope;
};

// One request as handlers see it. Cheap to copy: stages pass on a copy with a
// different context or route path; the data and the scope are shared.
class Request {
 public:
  Request(const RequestData& data, std::string_view remote_addr,
          const context::Context& ctx = context::Context::Background())
      : data_(&data), ctx_(&ctx) {
    data.scope.SetClientAddr(remote_addr);
  }

  std::string_view Method() const { return data_->method; }
  std::string_view Target() const { return data_->target; }
  std::string_view Path() const { return data_->path; }
  std::string_view Host() const { return data_->host; }
  // "HTTP/1.1", "HTTP/1.0".
  std::string_view Proto() const;

  // The first value of a header field (names compare case-insensitively).
  std::string_view Header(std::string_view name) const { return data_->headers.Get(name); }
  const RequestHeaders& Headers() const { return data_->headers; }
  std::string_view Body() const { return data_->body; }

  // "ip:port" as the connection gave it, or the client's address as a
  // stage resolved it (RequestScope::ClientAddr).
  std::string_view RemoteAddr() const { return data_->scope.ClientAddr(); }

  // What the stages know about this request: its id, deadline, address.
  RequestScope& Scope() const { return data_->scope; }

  // The part of the path the current router matches: the whole path at the
  // top, the rest after the prefix inside a mounted router.
  std::string_view RoutePath() const { return route_path_.data() ? route_path_ : Path(); }
  void SetRoutePath(std::string_view path) { route_path_ = path; }

  // The value the "{name}" segment of the matched route took: the segment
  // as Path() holds it, a view valid while the request is handled. Empty
  // when the route has no such parameter or no route matched.
  std::string_view PathValue(std::string_view name) const {
    return data_->scope.path_values.Get(name);
  }

  // The route this request was dispatched to; nullptr before, or when no
  // route matched.
  const RouteInfo* Route() const { return data_->route; }
  void SetRoute(const RouteInfo* route) const { data_->route = route; }

  const context::Context& Context() const { return *ctx_; }
  // The context must outlive every use of this request.
  void SetContext(const context::Context& ctx) { ctx_ = &ctx; }

  static constexpr std::size_t kMaxRemoteAddr = RequestScope::kMaxClientAddr;

 private:
  const RequestData* data_;
  const context::Context* ctx_;
  std::string_view route_path_;
};

}  // namespace web
