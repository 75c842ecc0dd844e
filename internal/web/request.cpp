/*
 * Spells the parsed HTTP version as text, and fills and clears the request's scope.
 */
#include "internal/web/request.hpp"

#include <algorithm>
#include <cstring>

namespace web {

std::string_view Request::Proto() const {
  if (data_->version_major == 1 && data_->version_minor == 1) return "HTTP/1.1";
  if (data_->version_major == 1 && data_->version_minor == 0) return "HTTP/1.0";
  // Another minor version, such as 1.2, is also reported as 1.1.
  return "HTTP/1.1";
}

void RequestScope::SetClientAddr(std::string_view addr) {
  // Longer addresses are cut short; the stored length alone marks the end, without a terminator.
  client_addr_len_ = std::min(addr.size(), kMaxClientAddr);
  std::memcpy(client_addr_, addr.data(), client_addr_len_);
}

void RequestScope::Reset() {
  request_id = {};
  deadline = {};
  path_values.Reset();
  client_addr_len_ = 0;
}

}  // namespace web
