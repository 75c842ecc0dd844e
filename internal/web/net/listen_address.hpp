#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "internal/errors/error.hpp"

namespace web::net {

struct ListenAddress {
  std::string host;  // empty: all interfaces
  std::string port;  // a number or a service name
};

// Splits "host:port", "[v6]:port" or ":port"; an empty text means ":80".
std::variant<ListenAddress, errors::Error> ParseListenAddress(std::string_view addr);

}  // namespace web::net
