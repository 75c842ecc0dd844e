#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.hpp"

namespace web::net {

struct ListenAddress {
  std::string host;  // empty: all interfaces
  std::string port;  // a number or a service name
};

// Splits "host:port", "[v6]:port" or ":port"; an empty text means ":80".
errors::Result<ListenAddress> ParseListenAddress(std::string_view addr);

}  // namespace web::net
