/*
 * Rewrites the client address in the request's scope for connections from trusted proxies, then
 * passes every request on.
 */
#include "internal/stages/client_address.hpp"

namespace stages {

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
      // The header is already chosen here: an unparsable True-Client-IP does not fall back to
      // X-Real-IP, and the connection's address stays.
      if (!ParseIP(ip)) {
        next(w, r);
        return;
      }
      r.Scope().SetClientAddr(ip);
      next(w, r);
    };
  };
}

web::Handler resolveClientAddress(web::Handler next) {
  return resolveClientAddressFrom(TrustedProxies::Default())(std::move(next));
}

}  // namespace stages
