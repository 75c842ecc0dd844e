#pragma once

#include <cstddef>
#include <string_view>

#include "internal/context/deadline.hpp"

namespace web {

// What the stages learn about one request while it is handled, as typed
// fields. It lives with the request in its slot (RequestData), so filling it
// costs no allocation, and is reset with the slot before each request: no
// request sees what an earlier one on the connection left. Every copy of a
// Request shares it.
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
