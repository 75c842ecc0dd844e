#include "internal/web/http1/target.hpp"

#include <algorithm>
#include <array>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "internal/text/char_set.hpp"
#include "internal/text/fold.hpp"
#include "internal/text/percent.hpp"

namespace web::http1 {

namespace {

// Bytes a path keeps unescaped in its standard encoding: unreserved, and
// the delimiters that mean the same escaped or not in a path.
constexpr boost::urls::grammar::lut_chars kKeptInPaths =
    boost::urls::unreserved_chars + "$&+,/:;=@";

// Scheme characters after the first, which is a letter.
constexpr std::array<bool, 256> kSchemeChars = text::AlnumAnd("+-.");

std::optional<std::string> RoutingPath(std::string_view raw) {
  if (raw.empty()) return std::string("/");
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  auto decoded = text::PercentDecode(raw);
  if (!decoded) return std::nullopt;
  if (EscapePath(*decoded) == raw) return decoded;
  return std::string(raw);
}

}  // namespace

std::string EscapePath(std::string_view path) {
  return boost::urls::encode(path, kKeptInPaths);
}

std::optional<ParsedTarget> ParseRequestTarget(std::string_view method, std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target == "*") return ParsedTarget{"*", {}};

  if (target.front() == '/') {
    auto path = RoutingPath(target.substr(0, target.find('?')));
    if (!path) return std::nullopt;
    return ParsedTarget{std::move(*path), {}};
  }

  // Absolute form: scheme "://" authority [path] ["?" query].
  std::size_t colon = target.find("://");
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view scheme = target.substr(0, colon);
    bool scheme_ok =
        text::IsAlpha(scheme.front()) && std::all_of(scheme.begin() + 1, scheme.end(), [](char c) {
          return kSchemeChars[static_cast<unsigned char>(c)];
        });
    if (scheme_ok) {
      std::string_view rest = target.substr(colon + 3);
      std::size_t end = rest.find_first_of("/?");
      std::string_view authority = rest.substr(0, end);
      std::string_view after =
          end == std::string_view::npos ? std::string_view() : rest.substr(end);
      if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
      }
      // An "http" or "https" URI names a host; one without is invalid, and
      // no Host field stands in for it.
      if ((text::EqualFold(scheme, "http") || text::EqualFold(scheme, "https")) &&
          authority.substr(0, authority.find(':')).empty()) {
        return std::nullopt;
      }
      auto path = RoutingPath(after.substr(0, after.find('?')));
      if (!path) return std::nullopt;
      return ParsedTarget{std::move(*path), authority};
    }
  }

  // Authority form, only for CONNECT.
  if (method == "CONNECT" && target.find('/') == std::string_view::npos) {
    return ParsedTarget{"/", target};
  }
  return std::nullopt;
}

}  // namespace web::http1
