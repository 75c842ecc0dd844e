#include "internal/stages/client_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace stages {

bool IsIPAddress(std::string_view text) {
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return false;
  // inet_pton reads up to a NUL; an embedded one would hide the rest.
  if (text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  unsigned char addr[sizeof(in6_addr)];
  if (text.find(':') != std::string_view::npos) return ::inet_pton(AF_INET6, buf, addr) == 1;
  return ::inet_pton(AF_INET, buf, addr) == 1;
}

web::Stage resolveClientAddressFrom(TrustedProxies trusted) {
  return [trusted = std::move(trusted)](web::Handler next) -> web::Handler {
    return [trusted, next = std::move(next)](web::ResponseWriter& w, const web::Request& r) {
      if (!trusted.Contains(r.RemoteAddr())) {
        next(w, r);
        return;
      }
      std::string_view ip = r.Header("True-Client-IP");
      if (ip.empty()) ip = r.Header("X-Real-IP");
      if (ip.empty()) {
        ip = r.Header("X-Forwarded-For");
        ip = ip.substr(0, ip.find(','));
      }
      if (!IsIPAddress(ip)) {
        next(w, r);
        return;
      }
      web::Request inner = r;
      inner.SetRemoteAddr(ip);
      next(w, inner);
    };
  };
}

web::Handler resolveClientAddress(web::Handler next) {
  return resolveClientAddressFrom(TrustedProxies::Default())(std::move(next));
}

}  // namespace stages
