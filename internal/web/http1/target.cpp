#include "internal/web/http1/target.hpp"

#include "internal/text/char_set.hpp"
#include "internal/text/fold.hpp"
#include "internal/text/hex.hpp"
#include "internal/text/percent.hpp"

namespace web::http1 {

namespace {

bool KeepsUnescaped(unsigned char c) {
  if (text::IsAlnum(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> RoutingPath(std::string_view raw) {
  if (raw.empty()) return std::string("/");
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  auto decoded = text::PercentDecode(raw);
  if (!decoded) return std::nullopt;
  if (EscapePath(*decoded) == raw) return decoded;
  return std::string(raw);
}

bool IsSchemeChar(char c, bool first) {
  if (text::IsAlpha(c)) return true;
  if (first) return false;
  return text::IsDigit(c) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (KeepsUnescaped(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(text::kUpperHexDigits[c >> 4]);
      out.push_back(text::kUpperHexDigits[c & 15]);
    }
  }
  return out;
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
    bool scheme_ok = true;
    for (std::size_t i = 0; i < colon; ++i)
      scheme_ok = scheme_ok && IsSchemeChar(target[i], i == 0);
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
      std::string_view scheme = target.substr(0, colon);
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
