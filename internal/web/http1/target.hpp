#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web::http1 {

struct ParsedTarget {
  // The path routes match: the decoded path, or the path as sent when its
  // escapes differ from the standard encoding ("/a%2Fb" stays escaped, so
  // it never matches "/a/b"). "/" when the target has no path.
  std::string path;
  // The authority of an absolute-form target ("http://host/x"), else empty.
  std::string_view host;
};

// Reads a request target: origin form ("/p?q"), absolute form
// ("http://h/p?q"), authority form for CONNECT ("h:443") and "*". Returns
// nullopt for anything else, for malformed percent escapes, and for an
// "http" or "https" target without a host ("http:///p").
std::optional<ParsedTarget> ParseRequestTarget(std::string_view method, std::string_view target);

// Percent-encodes a decoded path the standard way: everything but letters,
// digits, "-._~" and "$&+,/:;=@" is escaped, with upper-case hex digits.
std::string EscapePath(std::string_view path);

}  // namespace web::http1
