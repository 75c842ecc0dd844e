#pragma once

#include <string_view>

#include "internal/stages/trusted_proxies.hpp"
#include "internal/web/handler.hpp"

namespace stages {

// Takes the client's address from the first non-empty of "True-Client-IP",
// "X-Real-IP" and "X-Forwarded-For" (the text before its first comma, not
// trimmed), and makes it the remote address when it is an IPv4 or IPv6
// address. Otherwise the connection's "ip:port" stays. The headers are read
// only on connections from a trusted proxy; from anyone else they are
// ignored, since a client could name any address.
web::Stage resolveClientAddressFrom(TrustedProxies trusted);

// The stage with the default trusted proxies (TrustedProxies::kDefault).
web::Handler resolveClientAddress(web::Handler next);

}  // namespace stages
