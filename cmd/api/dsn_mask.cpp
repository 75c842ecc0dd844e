#include "cmd/api/dsn_mask.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

// The connection string is read the way the PostgreSQL client reads it, so a
// well-formed string keeps everything but its password as written. Where the
// string is malformed enough that the client's reading may not be what its
// author meant, the mask errs on the side of hiding more: from the password's
// start to the end of the string.

namespace {

constexpr std::string_view kMask = "xxxxx";
constexpr std::size_t npos = std::string_view::npos;

// Whitespace as the client's keyword parser sees it (C isspace).
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

bool equalsNoCase(std::string_view s, std::string_view word) {
  return s.size() == word.size() && startsWithNoCase(s, word);
}

constexpr std::string_view kPasswordWord = "password";

// Where the first "password" in t[begin, end), in any case, ends; or npos.
std::size_t findPasswordWord(std::string_view t, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i + kPasswordWord.size() <= end; ++i) {
    if (startsWithNoCase(t.substr(i), kPasswordWord)) return i + kPasswordWord.size();
  }
  return npos;
}

// Any spelling of "password" inside a key counts: the mask would rather hide
// a value the client ignores than show one it uses.
bool namesPassword(std::string_view key) {
  return findPasswordWord(key, 0, key.size()) != npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::size_t findIn(std::string_view t, char c, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (t[i] == c) return i;
  }
  return npos;
}

bool containsIn(std::string_view t, std::string_view what, std::size_t begin, std::size_t end) {
  return t.substr(begin, end - begin).find(what) != npos;
}

// Replacements of byte ranges of the original text; a range without text of
// its own is a password and becomes the mask.
class Edits {
 public:
  explicit Edits(std::string_view text) : text_(text) {}

  void Mask(std::size_t begin, std::size_t end) {
    if (begin < end) edits_.push_back({begin, end, std::string(kMask)});
  }
  void Replace(std::size_t begin, std::size_t end, std::string text) {
    edits_.push_back({begin, end, std::move(text)});
  }

  std::string Apply() {
    std::sort(edits_.begin(), edits_.end(),
              [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string out;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < edits_.size();) {
      Edit e = edits_[i++];
      // Overlapping edits, or touching masks, collapse into one mask.
      while (i < edits_.size() &&
             (edits_[i].begin < e.end ||
              (edits_[i].begin == e.end && e.text == kMask && edits_[i].text == kMask))) {
        e.end = std::max(e.end, edits_[i].end);
        e.text = kMask;
        ++i;
      }
      out.append(text_.substr(pos, e.begin - pos));
      out += e.text;
      pos = e.end;
    }
    out.append(text_.substr(pos));
    return out;
  }

 private:
  struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string text;
  };
  std::string_view text_;
  std::vector<Edit> edits_;
};

bool isHostChar(char c) {
  return isAlnum(c) || c == '.' || c == '-' || c == '_' || c == '~' || c == '%';
}

// host[:port] items separated by ",", a host possibly an IPv6 address in
// brackets, a port all digits. Anything else suggests that a password with
// "/" or "@" in it broke the URL apart.
bool plainHostList(std::string_view hosts) {
  std::size_t i = 0;
  while (true) {
    if (i < hosts.size() && hosts[i] == '[') {
      ++i;
      while (i < hosts.size() && hosts[i] != ']') {
        if (!isAlnum(hosts[i]) && hosts[i] != ':' && hosts[i] != '.' && hosts[i] != '%') {
          return false;
        }
        ++i;
      }
      if (i == hosts.size()) return false;
      ++i;
    } else {
      while (i < hosts.size() && isHostChar(hosts[i])) ++i;
    }
    if (i < hosts.size() && hosts[i] == ':') {
      ++i;
      while (i < hosts.size() && hosts[i] >= '0' && hosts[i] <= '9') ++i;
    }
    if (i == hosts.size()) return true;
    if (hosts[i] != ',') return false;
    ++i;
  }
}

// The client's connection options, the only names that end a password value
// in a URL query (a raw "&" may be part of the password itself).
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
                                             "target_session_attrs",
                                             "tcp_user_timeout",
                                             "timezone",
                                             "user"};

// Whether a known option name and "=" start at p.
bool startsOption(std::string_view t, std::size_t p, std::size_t end) {
  constexpr std::size_t kLongestName = 32;
  std::size_t eq = findIn(t, '=', p, std::min(end, p + kLongestName));
  if (eq == npos) return false;
  std::string_view name = t.substr(p, eq - p);
  for (std::string_view option : kOptionNames) {
    if (equalsNoCase(name, option)) return true;
  }
  return false;
}

// Masks password parameters of the query t[begin, end). A password value runs
// to the next "&" that starts a known option, so a raw "&" inside it stays
// hidden. Returns whether some parameter lacked its "=".
bool maskQuery(std::string_view t, std::size_t begin, std::size_t end, Edits& edits) {
  bool malformed = false;
  std::size_t i = begin;
  while (i < end) {
    std::size_t amp = findIn(t, '&', i, end);
    if (amp == npos) amp = end;
    std::size_t eq = findIn(t, '=', i, amp);
    if (eq == npos) {
      malformed = malformed || amp > i;
      i = amp + 1;
      continue;
    }
    if (!namesPassword(percentDecode(t.substr(i, eq - i)))) {
      i = amp + 1;
      continue;
    }
    std::size_t valueEnd = end;
    for (std::size_t a = findIn(t, '&', eq + 1, end); a != npos; a = findIn(t, '&', a + 1, end)) {
      if (startsOption(t, a + 1, end)) {
        valueEnd = a;
        break;
      }
    }
    edits.Mask(eq + 1, valueEnd);
    i = valueEnd + 1;
  }
  return malformed;
}

// Masks a URL whose scheme and "://" end just before begin, up to end:
// [user[:password]@]hosts[/dbname][?query].
void maskURL(std::string_view t, std::size_t begin, std::size_t end, Edits& edits) {
  std::size_t slash = findIn(t, '/', begin, end);
  if (slash == npos) slash = end;
  // The user information ends at the first "@" before the first "/". A second
  // "@" there, or a "?" inside it, means a password with raw "@" or "?" (or
  // a query the client took for user information): odd.
  bool odd = false;
  std::size_t hostStart = begin;
  std::size_t at = findIn(t, '@', begin, slash);
  if (at != npos) {
    std::size_t colon = findIn(t, ':', begin, at);
    if (colon != npos) edits.Mask(colon + 1, at);
    hostStart = at + 1;
    odd = findIn(t, '@', hostStart, slash) != npos || findIn(t, '?', begin, at) != npos;
  }

  std::size_t hostEnd = hostStart;
  while (hostEnd < end && t[hostEnd] != '/' && t[hostEnd] != '?') ++hostEnd;
  odd = odd || !plainHostList(t.substr(hostStart, hostEnd - hostStart));
  std::size_t pathEnd = hostEnd;
  if (hostEnd < end && t[hostEnd] == '/') {
    pathEnd = findIn(t, '?', hostEnd, end);
    if (pathEnd == npos) pathEnd = end;
    odd = odd || findIn(t, '@', hostEnd, pathEnd) != npos;
  }
  if (pathEnd < end) odd = maskQuery(t, pathEnd + 1, end, edits) || odd;

  if (odd) {
    // From the first ":" (a password after a user name) or the first
    // "password" word, whichever comes first, to the end.
    std::size_t from = findIn(t, ':', begin, end);
    if (from != npos) ++from;
    std::size_t word = findPasswordWord(t, begin, end);
    if (word != npos) from = std::min(from, word);
    if (from != npos) edits.Mask(from, end);
  }
}

// A token holding "scheme://" is masked as a URL, whatever its scheme.
void maskURLInside(std::string_view t, std::size_t begin, std::size_t end, Edits& edits) {
  std::size_t p = t.substr(begin, end - begin).find("://");
  if (p != npos) maskURL(t, begin + p + 3, end, edits);
}

// The client reads a URL only with these exact prefixes; anything else is the
// keyword form, where a token holding "://" is still masked as a URL.
bool isURL(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

std::string maskDSN(std::string_view dsn, bool expandDBName);

// Re-quotes a value for the keyword form when it needs quoting.
std::string quoteValue(std::string_view v) {
  bool plain = !v.empty() && v.front() != '\'';
  for (char c : v) plain = plain && !isSpace(c) && c != '\\';
  if (plain) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// keyword = value pairs separated by whitespace; a value is either quoted in
// single quotes or runs to the next whitespace, both with backslash escapes.
void maskKeywords(std::string_view t, Edits& edits, bool expandDBName) {
  std::size_t i = 0;
  const std::size_t end = t.size();
  while (i < end) {
    if (isSpace(t[i])) {
      ++i;
      continue;
    }
    std::size_t keyStart = i;
    while (i < end && t[i] != '=' && !isSpace(t[i])) ++i;
    std::string_view key = t.substr(keyStart, i - keyStart);
    if (key.find("://") != npos) maskURLInside(t, keyStart, i, edits);
    bool password = namesPassword(key);
    while (i < end && isSpace(t[i])) ++i;
    if (i == end || t[i] != '=') {
      // The client stops at a keyword without "="; reading on still finds the
      // pairs a reader of the log would see. A password keyword hides the rest.
      if (password) {
        edits.Mask(i, end);
        return;
      }
      continue;
    }
    ++i;
    while (i < end && isSpace(t[i])) ++i;

    std::size_t valueStart = i;
    std::string value;
    bool quoted = i < end && t[i] == '\'';
    bool terminated = true;
    if (quoted) {
      ++i;
      while (true) {
        if (i == end) {
          terminated = false;
          break;
        }
        if (t[i] == '\\') {
          if (++i < end) value += t[i++];
          continue;
        }
        if (t[i] == '\'') {
          ++i;
          break;
        }
        value += t[i++];
      }
    } else {
      while (i < end && !isSpace(t[i])) {
        if (t[i] == '\\') {
          if (++i < end) value += t[i++];
          continue;
        }
        value += t[i++];
      }
    }
    std::size_t valueEnd = i;

    if (password) {
      // A quoted password with text glued to it ('it''s') or no closing quote:
      // where it ends is a guess, so everything from it on is hidden.
      if (!terminated || (quoted && i < end && !isSpace(t[i]))) {
        edits.Mask(valueStart, end);
        return;
      }
      edits.Mask(valueStart, valueEnd);
      continue;
    }
    // A dbname holding a whole connection string is read as one.
    if (expandDBName && equalsNoCase(key, "dbname") && (value.find('=') != npos || isURL(value))) {
      std::string masked = maskDSN(value, false);
      if (masked != value) edits.Replace(valueStart, valueEnd, quoteValue(masked));
      continue;
    }
    if (containsIn(t, "://", valueStart, valueEnd)) maskURLInside(t, valueStart, valueEnd, edits);
  }
}

std::string maskDSN(std::string_view dsn, bool expandDBName) {
  Edits edits(dsn);
  if (isURL(dsn)) {
    maskURL(dsn, dsn.find("://") + 3, dsn.size(), edits);
  } else {
    maskKeywords(dsn, edits, expandDBName);
  }
  return edits.Apply();
}

}  // namespace

std::string MaskDSNPassword(std::string_view dsn) {
  return maskDSN(dsn, true);
}
