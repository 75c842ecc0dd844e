#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/context/deadline.hpp"

namespace web {

// The values the "{name}" segments of the route a request matched took, by
// name. The values view the request's path and the names the router's
// route, both of which outlive the request's handling, so setting them
// copies a few views and allocates nothing.
class PathValues {
 public:
  // The most parameters a route may have; the router refuses more.
  static constexpr std::size_t kMax = 8;

  // The value of the parameter called name; empty when there is none.
  std::string_view Get(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (names_[i] == name) return values_[i];
    }
    return {};
  }
  // Takes names (at most kMax) as the parameters' and returns the room
  // for their values, values[i] for names[i], which the caller fills.
  std::string_view* Bind(std::span<const std::string> names) {
    names_ = names.data();
    count_ = names.size();
    return values_.data();
  }
  void Reset() { count_ = 0; }

 private:
  const std::string* names_ = nullptr;
  std::size_t count_ = 0;
  std::array<std::string_view, kMax> values_;
};

// What the stages and the router learn about one request while it is
// handled, as typed fields. It lives with the request in its slot
// (RequestData), so filling it costs no allocation, and is reset with the
// slot before each request: no request sees what an earlier one on the
// connection left. Every copy of a Request shares it.
struct RequestScope {
  // Room for "[IPv6%zone]:port".
  static constexpr std::size_t kMaxClientAddr = 72;
  // Room for an identifier the server makes up.
  static constexpr std::size_t kMaxGeneratedID = 96;

  // The request's identifier; empty until assignRequestID sets it. It views
  // the request's own header field or generated_id.
  std::string_view request_id;
  char generated_id[kMaxGeneratedID];

  // When the request must be answered; none until limitRequestTime sets it.
  // The request's context carries the same deadline to every wait.
  context::Deadline deadline;

  // Set by the router when it dispatches to a route; Request::PathValue
  // reads them.
  PathValues path_values;

  // "ip:port" as the connection gave it, or the address resolveClientAddress
  // found for the client.
  std::string_view ClientAddr() const { return {client_addr_, client_addr_len_}; }
  // Copied; longer addresses are cut to kMaxClientAddr bytes.
  void SetClientAddr(std::string_view addr);

  void Reset();

 private:
  std::size_t client_addr_len_ = 0;
  char client_addr_[kMaxClientAddr];
};

}  // namespace web
