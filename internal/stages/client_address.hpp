#pragma once

#include <string_view>

#include "internal/web/handler.hpp"

namespace stages {

// Takes the client's address from the first non-empty of "True-Client-IP",
// "X-Real-IP" and "X-Forwarded-For" (the text before its first comma, not
// trimmed), and makes it the remote address when it is an IPv4 or IPv6
// address. Otherwise the connection's "ip:port" stays.
web::Handler resolveClientAddress(web::Handler next);

// Plain IPv4 dotted-decimal or IPv6 text. An IPv6 zone ("fe80::1%eth0") is
// refused: it names an interface of the machine that wrote the header.
bool IsIPAddress(std::string_view text);

}  // namespace stages
