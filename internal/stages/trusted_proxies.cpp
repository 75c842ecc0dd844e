#include "internal/stages/trusted_proxies.hpp"

#include <boost/asio/ip/network_v4.hpp>
#include <cstring>
#include <string>

#include "internal/text/decimal.hpp"
#include "internal/text/trim.hpp"

namespace stages {

namespace asio = boost::asio;

namespace {

// One list serves both families: IPv4 is held in its mapped IPv6 form
// (::ffff:a.b.c.d), its prefix 96 bits longer.
asio::ip::address_v6 AsV6(const asio::ip::address& addr) {
  return addr.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4()) : addr.to_v6();
}

}  // namespace

std::optional<asio::ip::address> ParseIP(std::string_view text) {
  // The library reads a C string: a NUL would hide the rest. A zone names an
  // interface of whichever machine wrote the text.
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf ||
      text.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(buf, ec);
  if (ec) return std::nullopt;
  return addr;
}

errors::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies trusted;
  auto invalid = [](std::string_view entry) {
    return errors::Error(errors::Errc::kInvalidSetting,
                         "invalid address or range \"" + std::string(entry) + "\"");
  };
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = text::Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      trusted.any_ = true;
      continue;
    }
    std::size_t slash = entry.find('/');
    if (slash == std::string_view::npos) {
      auto addr = ParseIP(entry);
      if (!addr) return invalid(entry);
      trusted.ranges_.emplace_back(AsV6(*addr), 128);
      continue;
    }
    // The library reads the prefix length with atoi, which wraps a long one
    // into range; and it takes zones and NULs as ParseIP does not.
    if (!ParseIP(entry.substr(0, slash)) ||
        !text::ParseDecimal<unsigned>(entry.substr(slash + 1))) {
      return invalid(entry);
    }
    boost::system::error_code ec;
    if (entry.find(':') == std::string_view::npos) {
      auto net = asio::ip::make_network_v4(std::string(entry), ec);
      if (ec) return invalid(entry);
      trusted.ranges_.emplace_back(asio::ip::make_address_v6(asio::ip::v4_mapped, net.address()),
                                   net.prefix_length() + 96);
    } else {
      auto net = asio::ip::make_network_v6(std::string(entry), ec);
      if (ec) return invalid(entry);
      trusted.ranges_.push_back(net);
    }
    trusted.ranges_.back() = trusted.ranges_.back().canonical();
  }
  return trusted;
}

TrustedProxies TrustedProxies::Default() {
  return Parse(kDefault).value();
}

bool TrustedProxies::Contains(std::string_view remote_addr) const {
  if (any_) return true;
  if (ranges_.empty()) return false;
  std::string_view host = remote_addr;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (std::size_t colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);  // "a.b.c.d:port"
  }
  if (std::size_t zone = host.find('%'); zone != std::string_view::npos)
    host = host.substr(0, zone);
  auto addr = ParseIP(host);
  if (!addr) return false;
  asio::ip::address_v6 v6 = AsV6(*addr);
  for (const auto& range : ranges_) {
    if (asio::ip::network_v6(v6, range.prefix_length()).canonical() == range) return true;
  }
  return false;
}

}  // namespace stages
