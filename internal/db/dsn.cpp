#include "internal/db/dsn.hpp"

#include <algorithm>
#include <optional>

#include "internal/text/char_set.hpp"
#include "internal/text/fold.hpp"
#include "internal/text/percent.hpp"

namespace db {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr std::string_view kPasswordWord = "password";

// Where the first "password" in t[begin, end), in any case, ends; or npos.
std::size_t PasswordWordEnd(std::string_view t, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i + kPasswordWord.size() <= end; ++i) {
    if (text::EqualFold(t.substr(i, kPasswordWord.size()), kPasswordWord)) {
      return i + kPasswordWord.size();
    }
  }
  return npos;
}

// Any spelling of "password" inside a key: such a value is hidden even when
// it is then refused, since its author meant it as a password.
bool NamesPassword(std::string_view key) {
  return PasswordWordEnd(key, 0, key.size()) != npos;
}

std::size_t Find(std::string_view t, char c, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (t[i] == c) return i;
  }
  return npos;
}

// Percent-decoding as PostgreSQL URLs use it; the parts end up in C strings.
std::optional<std::string> PercentDecode(std::string_view s) {
  return text::PercentDecode(s, text::EscapedNul::kRefuse);
}

// The client's connection options: only one of these after "&" ends a
// password value in a URL query, so a raw "&" may be part of the password.
constexpr std::string_view kOptionNames[] = {"application_name",
                                             "channel_binding",
                                             "client_encoding",
                                             "connect_timeout",
                                             "datestyle",
                                             "dbname",
                                             "extra_float_digits",
                                             "fallback_application_name",
                                             "geqo",
                                             "gssencmode",
                                             "gsslib",
                                             "host",
                                             "hostaddr",
                                             "keepalives",
                                             "keepalives_count",
                                             "keepalives_idle",
                                             "keepalives_interval",
                                             "krbsrvname",
                                             "load_balance_hosts",
                                             "options",
                                             "passfile",
                                             "password",
                                             "port",
                                             "replication",
                                             "require_auth",
                                             "requirepeer",
                                             "requiressl",
                                             "service",
                                             "ssl",
                                             "ssl_max_protocol_version",
                                             "ssl_min_protocol_version",
                                             "sslcert",
                                             "sslcompression",
                                             "sslcrl",
                                             "sslcrldir",
                                             "sslkey",
                                             "sslmode",
                                             "sslpassword",
                                             "sslrootcert",
                                             "sslsni",
                                             "statement_cache",
                                             "target_session_attrs",
                                             "tcp_user_timeout",
                                             "timezone",
                                             "user"};

// Whether a known option name and "=" start at t[p].
bool StartsOption(std::string_view t, std::size_t p, std::size_t end) {
  constexpr std::size_t kLongestName = 32;
  std::size_t eq = Find(t, '=', p, std::min(end, p + kLongestName));
  if (eq == npos) return false;
  std::string_view name = t.substr(p, eq - p);
  return std::any_of(std::begin(kOptionNames), std::end(kOptionNames),
                     [&](std::string_view option) { return text::EqualFold(name, option); });
}

bool IsURL(std::string_view s) {
  return s.starts_with("postgres://") || s.starts_with("postgresql://");
}

// What one reading collects; the first fault wins.
struct Reading {
  ReadResult result;

  void Fail(std::string message) {
    if (!result.err) result.err = errors::Error(errors::Errc::kInvalidSetting, std::move(message));
  }
  void Hide(std::size_t begin, std::size_t end) {
    if (begin < end) result.secrets.push_back({begin, end});
  }
  bool Failed() const { return static_cast<bool>(result.err); }
};

std::string BadEscape(std::string_view what) {
  return "invalid percent-encoded " + std::string(what) + " in connection URL";
}

// A byte that may appear in a host name as written in a URL; anything else
// suggests that the URL was cut in the wrong place.
bool IsHostByte(char c) {
  return text::IsAlnum(c) || c == '.' || c == '-' || c == '_' || c == '~' || c == '%' ||
         static_cast<unsigned char>(c) >= 0x80;
}

void ReadHosts(std::string_view list, Reading& r) {
  std::string hosts, ports;
  bool any_host = false, any_port = false;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    std::size_t comma = list.find(',', start);
    std::string_view entry = list.substr(start, comma == npos ? npos : comma - start);
    std::string_view host = entry, port;
    if (!entry.empty() && entry.front() == '[') {
      std::size_t close = entry.find(']');
      if (close == npos) {
        return r.Fail("missing \"]\" after an IPv6 host address in connection URL");
      }
      host = entry.substr(1, close - 1);
      std::string_view after = entry.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') {
          return r.Fail("unexpected text after an IPv6 host address in connection URL");
        }
        port = after.substr(1);
      }
      if (!std::all_of(host.begin(), host.end(), [](char c) { return IsHostByte(c) || c == ':'; }))
        return r.Fail("invalid host in connection URL");
    } else {
      if (std::size_t colon = entry.find(':'); colon != npos) {
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
      }
      // Not echoed: a host that does not parse may be a piece of password.
      if (!std::all_of(host.begin(), host.end(), IsHostByte))
        return r.Fail("invalid host in connection URL");
    }
    if (!text::AllDigits(port)) return r.Fail("invalid port in connection URL");
    auto decoded = PercentDecode(host);
    if (!decoded) return r.Fail(BadEscape("host"));
    if (!first) {
      hosts += ',';
      ports += ',';
    }
    hosts += *decoded;
    ports += port;
    any_host = any_host || !decoded->empty();
    any_port = any_port || !port.empty();
    if (comma == npos) break;
    start = comma + 1;
  }
  if (any_host) r.result.settings["host"] = hosts;
  if (any_port) r.result.settings["port"] = ports;
}

// Sets key=value, refusing a password under any name but "password". The
// parser's messages never quote the text: what they would quote may be
// part of a password that a fault made unreadable.
void Set(Reading& r, std::string key, std::string value) {
  if (key != kPasswordWord && NamesPassword(key)) {
    r.Fail("only \"password\" may name a password in a connection string");
  }
  r.result.settings[std::move(key)] = std::move(value);
}

void ReadQuery(std::string_view t, std::size_t begin, std::size_t end, Reading& r) {
  std::size_t i = begin;
  for (int index = 1; i < end; ++index) {
    std::size_t amp = Find(t, '&', i, end);
    if (amp == npos) amp = end;
    if (amp == i) {
      i = amp + 1;
      continue;
    }
    std::size_t eq = Find(t, '=', i, amp);
    if (eq == npos) {
      // Only the position: a stray word may be part of a password.
      r.Fail("missing \"=\" in query parameter " + std::to_string(index) + " of connection URL");
      i = amp + 1;
      continue;
    }
    auto key = PercentDecode(t.substr(i, eq - i));
    std::size_t value_end = amp;
    if (key && NamesPassword(*key)) {
      value_end = end;
      for (std::size_t a = Find(t, '&', eq + 1, end); a != npos; a = Find(t, '&', a + 1, end)) {
        if (StartsOption(t, a + 1, end)) {
          value_end = a;
          break;
        }
      }
      r.Hide(eq + 1, value_end);
    }
    auto value = PercentDecode(t.substr(eq + 1, value_end - eq - 1));
    if (!key || !value) {
      r.Fail(BadEscape("query parameter"));
    } else {
      Set(r, std::move(*key), std::move(*value));
    }
    i = value_end + 1;
  }
}

// A URL whose scheme and "://" end just before t[begin], up to t[end].
Reading ReadURL(std::string_view t, std::size_t begin, std::size_t end) {
  Reading r;
  std::size_t query = Find(t, '?', begin, end);
  if (query == npos) query = end;
  std::size_t at = npos;
  for (std::size_t i = begin; i < query; ++i) {
    if (t[i] == '@') at = i;
  }
  std::size_t host_start = begin;
  if (at != npos) {
    std::size_t colon = Find(t, ':', begin, at);
    std::size_t user_end = colon == npos ? at : colon;
    auto user = PercentDecode(t.substr(begin, user_end - begin));
    if (!user) r.Fail(BadEscape("user name"));
    if (user && !user->empty()) r.result.settings["user"] = *user;
    if (colon != npos) {
      r.Hide(colon + 1, at);
      auto password = PercentDecode(t.substr(colon + 1, at - colon - 1));
      if (!password) r.Fail(BadEscape("password"));
      if (password) r.result.settings["password"] = *password;
    }
    host_start = at + 1;
  }
  std::size_t slash = Find(t, '/', host_start, query);
  std::size_t host_end = slash == npos ? query : slash;
  ReadHosts(t.substr(host_start, host_end - host_start), r);
  if (slash != npos) {
    auto dbname = PercentDecode(t.substr(slash + 1, query - slash - 1));
    if (!dbname) r.Fail(BadEscape("database name"));
    if (dbname && !dbname->empty()) r.result.settings["dbname"] = *dbname;
  }
  if (query < end) ReadQuery(t, query + 1, end, r);

  if (r.Failed()) {
    // The URL was not what its author meant, so where its password ends is
    // a guess: hide from the first place one may start (after a ":", the
    // word "password", or the query) to the end.
    std::size_t from = Find(t, ':', begin, end);
    if (from != npos) ++from;
    from = std::min(from, PasswordWordEnd(t, begin, end));
    if (query < end) from = std::min(from, query + 1);
    if (from != npos) r.Hide(from, end);
  }
  return r;
}

// The secrets of a URL written inside t[begin, end) after any "scheme://".
std::vector<Span> URLSecretsInside(std::string_view t, std::size_t begin, std::size_t end) {
  std::size_t p = t.substr(begin, end - begin).find("://");
  if (p == npos) return {};
  return ReadURL(t, begin + p + 3, end).result.secrets;
}

ReadResult Read(std::string_view dsn, bool expand_dbname);

void ReadKeywords(std::string_view t, bool expand_dbname, Reading& r) {
  const std::size_t end = t.size();
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < end && IsSpace(t[i])) ++i;
  };
  for (;;) {
    skip_space();
    if (i == end) break;
    std::size_t key_start = i;
    while (i < end && t[i] != '=' && !IsSpace(t[i])) ++i;
    std::string key(t.substr(key_start, i - key_start));
    const bool password = NamesPassword(key);
    if (key.find("://") != npos) {
      // A URL where a keyword belongs: the author probably meant a URL.
      for (Span s : URLSecretsInside(t, key_start, i)) r.Hide(s.begin, s.end);
      r.Fail("unexpected URL at offset " + std::to_string(key_start) + " of connection string");
    }
    skip_space();
    if (i == end || t[i] != '=') {
      // Only the position: a stray word may be part of a password. Reading
      // on still finds the pairs a reader of the log would see; after a
      // password keyword, the rest may be its value.
      r.Fail("missing \"=\" after the keyword at offset " + std::to_string(key_start) +
             " of connection string");
      if (password) return r.Hide(i, end);
      continue;
    }
    ++i;
    skip_space();

    // The value, with where in t each of its bytes is written (escape
    // included), so a secret inside it maps back onto the text.
    const std::size_t value_start = i;
    std::string value;
    std::vector<Span> at;
    auto take = [&](std::size_t from) {
      value.push_back(t[i++]);
      at.push_back({from, i});
    };
    const bool quoted = i < end && t[i] == '\'';
    bool closed = !quoted;
    if (quoted) {
      ++i;
      while (i < end) {
        if (t[i] == '\\' && i + 1 < end) {
          ++i;
          take(i - 1);
        } else if (t[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          take(i);
        }
      }
    } else {
      while (i < end && !IsSpace(t[i])) {
        std::size_t from = i;
        if (t[i] == '\\' && i + 1 < end) ++i;
        take(from);
      }
    }
    const std::size_t value_end = i;
    const bool glued = quoted && closed && i < end && !IsSpace(t[i]);
    if (!closed) r.Fail("unterminated quoted string in connection string");
    if (glued) {
      r.Fail("missing space after the quoted value at offset " + std::to_string(value_start) +
             " of connection string");
    }
    if (key.empty()) r.Fail("missing keyword before \"=\" in connection string");

    if (password) {
      // Where a quoted password with text glued to it ('it''s') or no
      // closing quote ends is a guess: everything from it on is hidden.
      if (!closed || glued) return r.Hide(value_start, end);
      r.Hide(value_start, value_end);
      Set(r, std::move(key), std::move(value));
      continue;
    }
    if (expand_dbname && key == "dbname" && (value.find('=') != npos || IsURL(value))) {
      ReadResult inner = Read(value, false);
      for (Span s : inner.secrets) {
        if (s.begin < s.end && s.end <= at.size()) r.Hide(at[s.begin].begin, at[s.end - 1].end);
      }
      if (inner.err) r.Fail("in the connection string of dbname: " + inner.err.Message());
      r.result.settings.erase("dbname");
      for (auto& [k, v] : inner.settings) r.result.settings[k] = std::move(v);
      continue;
    }
    if (std::vector<Span> inside = URLSecretsInside(t, value_start, value_end); !inside.empty()) {
      // Refused rather than used: this value may be printed where the
      // password in it would show.
      for (Span s : inside) r.Hide(s.begin, s.end);
      r.Fail("URL with a password in the value at offset " + std::to_string(value_start) +
             " of connection string");
    }
    Set(r, std::move(key), std::move(value));
  }
}

ReadResult Read(std::string_view dsn, bool expand_dbname) {
  for (std::string_view scheme : {"postgres://", "postgresql://"}) {
    if (dsn.starts_with(scheme)) return ReadURL(dsn, scheme.size(), dsn.size()).result;
  }
  Reading r;
  ReadKeywords(dsn, expand_dbname, r);
  return std::move(r.result);
}

}  // namespace

ReadResult ReadDSN(std::string_view dsn) {
  return Read(dsn, true);
}

errors::Result<Settings> ParseDSN(std::string_view dsn) {
  ReadResult r = ReadDSN(dsn);
  if (r.err) return std::move(r.err);
  return std::move(r.settings);
}

}  // namespace db
