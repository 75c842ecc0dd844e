#include "internal/db/dsn.hpp"

#include <cctype>
#include <optional>
#include <vector>

namespace db {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as PostgreSQL URLs use it: "+" stays a plus sign.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

errors::Error BadEscape(std::string_view what) {
  return errors::Error("invalid percent-encoded " + std::string(what) + " in connection URL");
}

std::pair<Settings, errors::Error> ParseURL(std::string_view rest) {
  Settings settings;
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  // User information ends at the last "@", so an unescaped "@" in a password
  // still reads as part of the password.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    if (!user) return {{}, BadEscape("user name")};
    if (!user->empty()) settings["user"] = *user;
    if (colon != std::string_view::npos) {
      auto password = PercentDecode(userinfo.substr(colon + 1));
      if (!password) return {{}, BadEscape("password")};
      settings["password"] = *password;
    }
  }

  std::string hosts, ports;
  bool any_host = false, any_port = false;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    std::size_t comma = authority.find(',', start);
    std::string_view entry = authority.substr(start, comma - start);
    std::string_view host = entry, port;
    if (!entry.empty() && entry.front() == '[') {
      std::size_t close = entry.find(']');
      if (close == std::string_view::npos) {
        return {{}, errors::Error("missing \"]\" after an IPv6 host address in connection URL")};
      }
      host = entry.substr(1, close - 1);
      std::string_view after = entry.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') {
          return {{},
                  errors::Error("unexpected text after an IPv6 host address in connection URL")};
        }
        port = after.substr(1);
      }
    } else if (std::size_t colon = entry.rfind(':'); colon != std::string_view::npos) {
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    auto decoded = PercentDecode(host);
    if (!decoded) return {{}, BadEscape("host")};
    if (!first) {
      hosts += ',';
      ports += ',';
    }
    hosts += *decoded;
    ports += port;
    any_host = any_host || !decoded->empty();
    any_port = any_port || !port.empty();
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (any_host) settings["host"] = hosts;
  if (any_port) settings["port"] = ports;

  if (!tail.empty() && tail.front() == '/') {
    std::size_t q = tail.find('?');
    auto dbname = PercentDecode(tail.substr(1, q == std::string_view::npos ? q : q - 1));
    if (!dbname) return {{}, BadEscape("database name")};
    if (!dbname->empty()) settings["dbname"] = *dbname;
    tail = q == std::string_view::npos ? std::string_view{} : tail.substr(q);
  }
  if (!tail.empty()) {
    std::string_view query = tail.substr(1);  // after "?"
    for (int index = 1; !query.empty(); ++index) {
      std::size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      if (pair.empty()) continue;
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        // Only the position: a stray word may be part of a password.
        return {{},
                errors::Error("missing \"=\" in query parameter " + std::to_string(index) +
                              " of connection URL")};
      }
      auto key = PercentDecode(pair.substr(0, eq));
      auto value = PercentDecode(pair.substr(eq + 1));
      if (!key || !value) return {{}, BadEscape("query parameter")};
      settings[*key] = *value;
    }
  }
  return {std::move(settings), errors::Error{}};
}

std::pair<Settings, errors::Error> ParseKeywords(std::string_view s) {
  Settings settings;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && IsSpace(s[i])) ++i;
  };
  for (;;) {
    skip_space();
    if (i == s.size()) break;
    std::size_t key_start = i;
    while (i < s.size() && s[i] != '=' && !IsSpace(s[i])) ++i;
    std::string key(s.substr(key_start, i - key_start));
    skip_space();
    if (i == s.size() || s[i] != '=') {
      // Only the position: a stray word may be part of a password.
      return {{},
              errors::Error("missing \"=\" after the keyword at offset " +
                            std::to_string(key_start) + " of connection string")};
    }
    ++i;
    skip_space();
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '\\' && i < s.size()) {
          value.push_back(s[i++]);
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) {
        return {{}, errors::Error("unterminated quoted string in connection string")};
      }
    } else {
      while (i < s.size() && !IsSpace(s[i])) {
        char c = s[i++];
        if (c == '\\' && i < s.size()) c = s[i++];
        value.push_back(c);
      }
    }
    if (key.empty())
      return {{}, errors::Error("missing keyword before \"=\" in connection string")};
    settings[key] = std::move(value);
  }
  return {std::move(settings), errors::Error{}};
}

}  // namespace

std::pair<Settings, errors::Error> ParseDSN(std::string_view dsn) {
  for (std::string_view scheme : {"postgres://", "postgresql://"}) {
    if (dsn.substr(0, scheme.size()) == scheme) return ParseURL(dsn.substr(scheme.size()));
  }
  return ParseKeywords(dsn);
}

}  // namespace db
