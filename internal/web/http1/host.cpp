#include "internal/web/http1/host.hpp"

#include <array>
#include <boost/asio/ip/address_v6.hpp>
#include <string>

#include "internal/text/char_set.hpp"
#include "internal/text/hex.hpp"

namespace web::http1 {

namespace {

// unreserved / sub-delims; "%" is checked apart, as it starts an escape.
constexpr std::array<bool, 256> kRegName = text::AlnumAnd("-._~!$&'()*+,;=");

bool IsRegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kRegName[c]) continue;
    if (c != '%' || i + 2 >= s.size() || !text::IsHex(s[i + 1]) || !text::IsHex(s[i + 2]))
      return false;
    i += 2;
  }
  return true;
}

bool IsPort(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsValidHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return false;
    // Zones ("%25eth0") have no meaning to this server.
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
    return !ec && host.substr(1, close - 1).find('%') == std::string_view::npos;
  }
  std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && !IsPort(host.substr(colon + 1))) return false;
  return IsRegName(host.substr(0, colon));
}

}  // namespace web::http1
