#include "internal/stages/trusted_proxies.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <string>

namespace stages {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads an IPv4 or IPv6 address into the 16-byte form; is_v4 tells which.
bool ParseAddress(std::string_view text, std::array<unsigned char, 16>& out, bool& is_v4) {
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) {
    return false;
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (text.find(':') != std::string_view::npos) {
    is_v4 = false;
    return ::inet_pton(AF_INET6, buf, out.data()) == 1;
  }
  is_v4 = true;
  out.fill(0);
  out[10] = out[11] = 0xff;
  return ::inet_pton(AF_INET, buf, out.data() + 12) == 1;
}

bool Matches(const std::array<unsigned char, 16>& addr, const std::array<unsigned char, 16>& prefix,
             int bits) {
  int whole = bits / 8;
  if (std::memcmp(addr.data(), prefix.data(), static_cast<std::size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (addr[whole] & mask) == (prefix[whole] & mask);
}

}  // namespace

std::pair<TrustedProxies, errors::Error> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies trusted;
  auto invalid = [](std::string_view entry) {
    return std::pair(TrustedProxies(),
                     errors::Error("invalid address or range \"" + std::string(entry) + "\""));
  };
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      trusted.any_ = true;
      continue;
    }
    std::size_t slash = entry.find('/');
    Range range{};
    bool is_v4 = false;
    if (!ParseAddress(entry.substr(0, slash), range.prefix, is_v4)) return invalid(entry);
    int max_bits = is_v4 ? 32 : 128;
    int bits = max_bits;
    if (slash != std::string_view::npos) {
      std::string_view digits = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || bits < 0 ||
          bits > max_bits) {
        return invalid(entry);
      }
    }
    range.bits = is_v4 ? bits + 96 : bits;
    trusted.ranges_.push_back(range);
  }
  return {std::move(trusted), errors::Error()};
}

TrustedProxies TrustedProxies::Default() {
  return Parse(kDefault).first;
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
  std::array<unsigned char, 16> addr{};
  bool is_v4 = false;
  if (!ParseAddress(host, addr, is_v4)) return false;
  for (const auto& range : ranges_) {
    if (Matches(addr, range.prefix, range.bits)) return true;
  }
  return false;
}

}  // namespace stages
