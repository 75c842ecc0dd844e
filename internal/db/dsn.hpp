#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.hpp"

namespace db {

// Keyword → value settings read from a connection string.
using Settings = std::map<std::string, std::string, std::less<>>;

// Bytes [begin, end) of a connection string.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A connection string as read: its settings, the bytes that must never be
// shown, and the first fault found (the settings are then not to be used).
struct ReadResult {
  Settings settings;
  // Every password as written, quotes and escapes included; after a fault
  // that leaves the string's meaning in doubt, everything from where a
  // password may start to the end. May overlap and come in any order.
  std::vector<Span> secrets;
  errors::Error err;
};

// The one reading of a connection string, used both to connect and to mask
// it for the log, so the log never shows less than what is hidden. Two forms:
//
// A URL, "postgres://" or "postgresql://" (exact case), then
// [user[:password]@]hosts[/dbname][?key=value&...]. The query starts at the
// first "?"; the user information ends at the last "@" before it, so a
// password may hold raw "@", "/" and ":" ("?" must be written %3F). Hosts
// are comma-separated host[:port] items, a host possibly "[IPv6]". A value
// of a key naming a password runs to the next "&" that starts a known
// option, so a raw "&" stays inside it. Parts are percent-decoded.
//
// Otherwise whitespace-separated key=value pairs whose values may be
// single-quoted, with backslash escapes. A dbname holding a connection
// string ("=" in it, or a URL) is read as one, one level deep, and replaces
// the dbname setting; a URL with a password in any other value is refused.
//
// Only "password" may name a password; "PASSWORD", "sslpassword" and the
// like are refused (and hidden). An empty string yields no settings.
ReadResult ReadDSN(std::string_view dsn);

// The settings of ReadDSN, or its fault.
errors::Result<Settings> ParseDSN(std::string_view dsn);

}  // namespace db
