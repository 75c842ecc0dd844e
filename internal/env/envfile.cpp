#include "internal/env/envfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "internal/text/char_set.hpp"
#include "internal/text/trim.hpp"

extern char** environ;

namespace env {

namespace {

// A line may hold this many bytes with its line break; a last line without a
// break must stay below it.
constexpr std::size_t kMaxLine = 65536;

// References copy earlier values, so a small file could otherwise grow
// exponentially (each line doubling the last). The bytes they insert over the
// whole file are capped; past the cap the file fails like any bad file.
constexpr std::size_t kMaxReferenceBytes = std::size_t{16} << 20;

// The byte length of the Unicode white-space character at s[i], or 0. Only
// well-formed UTF-8 encodings count: an invalid or overlong sequence is an
// ordinary non-space character, so a line holding one is neither blank nor a
// comment.
std::size_t UnicodeSpaceAt(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  switch (byte(0)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xC2:  // U+0085 next line, U+00A0 no-break space
      return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680 ogham space mark
      return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (byte(1) == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        unsigned char b = byte(2);
        return (b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF ? 3 : 0;
      }
      return byte(1) == 0x81 && byte(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:                                            // U+3000 ideographic space
      return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Blank (only white space) or a comment (first non-space character "#").
bool SkipLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t n = UnicodeSpaceAt(line, i);
    if (n == 0) break;
    i += n;
  }
  return i == line.size() || line[i] == '#';
}

// Drops an unquoted "#" and what follows, keeping a "#" inside quotes: the
// segments between "#" are walked with a quote state that a segment holding
// exactly one quote character of either kind opens or closes.
std::string RemoveComment(std::string_view line) {
  std::string kept;
  bool open = false;
  bool keep_empty = true;
  auto keep = [&](std::string_view segment) {
    if (!keep_empty) kept += '#';
    kept.append(segment);
    keep_empty = false;
  };
  std::size_t start = 0;
  while (true) {
    std::size_t end = line.find('#', start);
    std::string_view segment =
        line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t doubles = 0;
    std::size_t singles = 0;
    for (char c : segment) {
      doubles += c == '"';
      singles += c == '\'';
    }
    if (doubles == 1 || singles == 1) {
      if (open) {
        keep(segment);
        open = false;
      } else {
        open = true;
      }
    }
    if (keep_empty || open) keep(segment);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return kept;
}

constexpr std::string_view kKeySpace = " \t\r\n\f";

bool IsKeySpace(char c) {
  return kKeySpace.find(c) != std::string_view::npos;
}

// Leading white space, an optional "export" with white space after it, and
// trailing white space are not part of the key ("export =1" has an empty key).
std::string_view ParseKey(std::string_view s) {
  s = text::TrimLeft(s, kKeySpace);
  constexpr std::string_view kExport = "export";
  if (s.size() > kExport.size() && s.starts_with(kExport) && IsKeySpace(s[kExport.size()])) {
    s = text::TrimLeft(s.substr(kExport.size()), kKeySpace);
  }
  return text::TrimRight(s, kKeySpace);
}

bool IsNameChar(char c) {
  return text::IsUpper(c) || text::IsDigit(c) || c == '_';
}

// Expands references against the lines read so far. A reference is an
// optional backslash, "$", an optional "(", an optional "{", a name of
// [A-Z0-9_]*, and an optional "}", each part taken when present.
//
// "$(" is never command substitution: the "(" is just an optional part of the
// reference, so "$(NAME)" gives NAME's value followed by ")", "$(" without a
// name stays as written, and "\$(NAME)" gives "$(NAME)".
//
// Inserted values are not scanned again. Returns false when the inserted bytes
// exceed what is left of budget.
bool ExpandReferences(std::string_view v, const EnvMap& known, std::size_t& budget,
                      std::string& out) {
  out.clear();
  out.reserve(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t start = i;
    bool escaped = v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$';
    if (!escaped && v[i] != '$') {
      out += v[i++];
      continue;
    }
    std::size_t k = escaped ? i + 2 : i + 1;
    if (k < v.size() && v[k] == '(') ++k;
    if (k < v.size() && v[k] == '{') ++k;
    std::size_t name_start = k;
    while (k < v.size() && IsNameChar(v[k])) ++k;
    std::string_view name = v.substr(name_start, k - name_start);
    if (k < v.size() && v[k] == '}') ++k;

    if (escaped) {
      out.append(v.substr(start + 1, k - start - 1));
    } else if (!name.empty()) {
      auto found = known.find(std::string(name));
      if (found != known.end()) {
        if (found->second.size() > budget) return false;
        budget -= found->second.size();
        out += found->second;
      }
    } else {
      out.append(v.substr(start, k - start));
    }
    i = k;
  }
  return true;
}

// Inside double quotes: "\n" and "\r" become LF and CR (other pairs stay),
// then a backslash before anything but "$" is dropped, keeping what follows.
std::string UnescapeDoubleQuoted(std::string_view v) {
  std::string pairs;
  pairs.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char next = v[++i];
      if (next == 'n') {
        pairs += '\n';
      } else if (next == 'r') {
        pairs += '\r';
      } else {
        pairs += '\\';
        pairs += next;
      }
    } else {
      pairs += v[i];
    }
  }
  std::string out;
  out.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i] == '\\' && i + 1 < pairs.size() && pairs[i + 1] != '$') ++i;
    out += pairs[i];
  }
  return out;
}

bool ParseValue(std::string_view v, const EnvMap& known, std::size_t& budget, std::string& out) {
  v = text::Trim(v, " ");
  if (v.size() < 2) {
    out.assign(v);
    return true;
  }
  if (v.front() == '\'' && v.back() == '\'') {
    out.assign(v.substr(1, v.size() - 2));
    return true;
  }
  if (v.front() == '"' && v.back() == '"') {
    std::string inner = UnescapeDoubleQuoted(v.substr(1, v.size() - 2));
    return ExpandReferences(inner, known, budget, out);
  }
  return ExpandReferences(v, known, budget, out);
}

// The system's code, and its text after what was being done.
errors::Error SystemError(int code, const std::string& doing) {
  return errors::Error(boost::system::error_code(code, boost::system::system_category()),
                       doing + std::strerror(code));
}

errors::Error LineError(std::size_t number, const char* what) {
  return errors::Error(errors::Errc::kInvalidSetting,
                       "line " + std::to_string(number) + ": " + what);
}

// Reads the whole file; a line that grows past the limit stops the read early
// so an endless line (a device, say) cannot exhaust memory.
errors::Error ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError(errno, "open " + path + ": ");
  out.clear();
  std::size_t line_start = 0;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return SystemError(err, "read " + path + ": ");
    }
    if (n == 0) break;
    std::string_view got(chunk, static_cast<std::size_t>(n));
    std::size_t last_break = got.rfind('\n');
    if (last_break != std::string_view::npos) line_start = out.size() + last_break + 1;
    out.append(got);
    if (out.size() - line_start > kMaxLine) {
      ::close(fd);
      return errors::Error(errors::Errc::kInvalidSetting, "read " + path + ": line too long");
    }
  }
  ::close(fd);
  return {};
}

void ApplyEnv(const EnvMap& values) {
  // Only what is present when applying starts counts, even an empty value.
  std::set<std::string, std::less<>> present;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    present.emplace(text.substr(0, text.find('=')));
  }
  for (const auto& [key, value] : values) {
    if (present.contains(key)) continue;
    // The platform cannot hold these; they are skipped, not an error.
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      continue;
    }
    ::setenv(key.c_str(), value.c_str(), 1);  // a refused key is skipped too
  }
}

}  // namespace

errors::Result<EnvMap> parseEnvFile(std::string_view text) {
  EnvMap values;
  std::size_t budget = kMaxReferenceBytes;
  std::string value;
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++number;
    std::size_t lf = text.find('\n', pos);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = text.substr(pos);
      if (line.size() >= kMaxLine) return LineError(number, "line too long");
      pos = text.size();
    } else {
      if (lf - pos + 1 > kMaxLine) return LineError(number, "line too long");
      line = text.substr(pos, lf - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = lf + 1;
    }

    if (SkipLine(line)) continue;
    std::string uncommented;
    if (line.find('#') != std::string_view::npos) {
      uncommented = RemoveComment(line);
      line = uncommented;
    }

    std::size_t eq = line.find('=');
    std::size_t colon = line.find(':');
    std::size_t sep = colon != std::string_view::npos && colon < eq ? colon : eq;
    if (sep == std::string_view::npos) return LineError(number, "no \"=\" or \":\"");

    std::string_view key = ParseKey(line.substr(0, sep));
    if (!ParseValue(line.substr(sep + 1), values, budget, value)) {
      return LineError(number, "references expand too far");
    }
    values.insert_or_assign(std::string(key), value);
  }
  return values;
}

errors::Error loadEnvFile(const std::string& path) {
  std::string text;
  if (errors::Error err = ReadFile(path, text)) return err;
  auto parsed = parseEnvFile(text);
  if (!parsed) return parsed.error();
  ApplyEnv(*parsed);
  return {};
}

}  // namespace env
