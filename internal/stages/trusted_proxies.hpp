#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.hpp"

namespace stages {

// Plain IPv4 dotted-decimal or IPv6 text; nullopt for anything else. An
// IPv6 zone ("fe80::1%eth0") is refused: it names an interface of the machine
// that wrote the text.
std::optional<boost::asio::ip::address> ParseIP(std::string_view text);

// The peers whose proxy headers are believed: only a proxy the operator runs
// may say who the client is, or any client could put any address in the log.
class TrustedProxies {
 public:
  // Loopback and the private ranges (10/8, 172.16/12, 192.168/16, fc00::/7),
  // where a service's own proxies usually are.
  static constexpr std::string_view kDefault =
      "127.0.0.0/8,::1/128,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7";

  // A comma-separated list of addresses and CIDR ranges, IPv4 or IPv6, with
  // optional spaces; "*" trusts every peer, an empty list none. An entry that
  // does not parse is an error naming it, never skipped: a list read wrongly
  // would trust peers the operator did not name, or fail to trust theirs.
  static errors::Result<TrustedProxies> Parse(std::string_view list);
  static TrustedProxies Default();

  // Trusts no peer.
  TrustedProxies() = default;

  // Whether the connection's address ("ip:port", "[ip]:port" or a bare ip)
  // is a trusted peer.
  bool Contains(std::string_view remote_addr) const;

 private:
  bool any_ = false;
  std::vector<boost::asio::ip::network_v6> ranges_;  // IPv4 as ::ffff:a.b.c.d
};

}  // namespace stages
