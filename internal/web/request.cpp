#include "internal/web/request.hpp"

#include <algorithm>
#include <cstring>

namespace web {

std::string_view Request::Proto() const {
  if (data_->version_major == 1 && data_->version_minor == 1) return "HTTP/1.1";
  if (data_->version_major == 1 && data_->version_minor == 0) return "HTTP/1.0";
  return "HTTP/1.1";
}

void Request::SetRemoteAddr(std::string_view addr) {
  remote_len_ = std::min(addr.size(), kMaxRemoteAddr);
  std::memcpy(remote_addr_, addr.data(), remote_len_);
}

}  // namespace web
