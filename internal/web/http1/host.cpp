#include "internal/web/http1/host.hpp"

#include <algorithm>
#include <array>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "internal/text/char_set.hpp"

namespace web::http1 {

namespace {

namespace urls = boost::urls;

constexpr std::array<bool, 256> kPlainNameChars = text::AlnumAnd("-.");

// A name or IPv4 address of letters, digits, "-" and ".": what nearly every
// client sends, checked with a table first, as this runs for every request
// and the general grammar takes several times as long.
bool IsPlainName(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return kPlainNameChars[static_cast<unsigned char>(c)]; });
}

// reg-name, which takes in IPv4 addresses too. Checked on its own rather
// than as an authority: the URL grammar takes a leading IPv4 address for
// the whole host, and refuses names such as "1.2.3.4~".
bool IsRegName(std::string_view name) {
  return IsPlainName(name) ||
         urls::grammar::parse(
             name, urls::pct_encoded_rule(urls::unreserved_chars + urls::sub_delim_chars))
             .has_value();
}

}  // namespace

bool IsValidHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty() && (port.front() != ':' || !text::AllDigits(port.substr(1)))) return false;
  if (name.empty() || name.front() != '[') return IsRegName(name);
  // IPv6 only: future IP literals and zones ("%25eth0") have no meaning to
  // this server.
  return urls::parse_ipv6_address(name.substr(1, name.size() - 2)).has_value();
}

}  // namespace web::http1
