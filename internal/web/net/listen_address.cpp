/*
 * Splits a listen address purely as text, at its last colon; Listener::Listen later resolves the
 * port and checks its range.
 */
#include "internal/web/net/listen_address.hpp"

namespace web::net {

errors::Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  if (addr.empty()) return ListenAddress{"", "80"};
  auto missing_port = [&] {
    return errors::Error(errors::Errc::kListenFailed, "listen tcp " + std::string(addr) +
                                                          ": address " + std::string(addr) +
                                                          ": missing port in address");
  };
  // The last colon, since an IPv6 host has its own: "[::1]:80" splits into "[::1]" and "80".
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missing_port();
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // "[::1]" without a port splits inside the brackets, into "[:" and "1]", so the missing
    // bracket here means a missing port.
    if (host.back() != ']') return missing_port();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return errors::Error(errors::Errc::kListenFailed, "listen tcp " + std::string(addr) +
                                                          ": address " + std::string(addr) +
                                                          ": too many colons in address");
  }
  // Either part may be empty: ":" gives two empty strings.
  return ListenAddress{std::string(host), std::string(port)};
}

}  // namespace web::net
