#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/text/hex.hpp"

namespace text {

// Escaping of outside text (request fields, server messages, failure texts,
// settings) for the two logs, so that a piece of it can neither end the line
// it is written on (in a terminal or a log viewer), nor steer a terminal, nor
// reorder the line on screen:
// - control bytes (0x00-0x1f, 0x7f) and bytes that are not valid UTF-8
//   become "\xNN";
// - so does each byte of the C1 controls, which some terminals act upon, of
//   U+2028 and U+2029, which some viewers break lines at, and of the
//   bidirectional embeddings, overrides and isolates (U+202A-U+202E,
//   U+2066-U+2069);
// - with Quotes::kEscape, '\' and '"' get a backslash too, so that a field
//   cannot be mistaken for the line's own quoting and every escape reads one
//   way. The request log quotes its fields; the process log keeps them, so
//   that its plain ASCII messages read as they were written.
// Other valid UTF-8 passes unchanged and stays readable.
enum class Quotes { kKeep, kEscape };

namespace detail {

// Bytes that cannot pass as they are, as a table: the scan over request
// fields is the busiest loop of the request log. Bytes from 0x80 are looked
// at more closely (Utf8Length).
constexpr std::array<bool, 256> StopBytes(bool quotes) {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 0x20; ++c) stop[c] = true;
  for (int c = 0x7f; c < 0x100; ++c) stop[c] = true;
  stop['\\'] = stop['"'] = quotes;
  return stop;
}
inline constexpr std::array<bool, 256> kStopKeepQuotes = StopBytes(false);
inline constexpr std::array<bool, 256> kStopEscapeQuotes = StopBytes(true);

// The length of the well-formed UTF-8 sequence at p, or 0 when there is none
// (a stray or overlong byte, a surrogate, beyond U+10FFFF, cut short) or it
// encodes a character that is escaped all the same.
std::size_t Utf8Length(const unsigned char* p, const unsigned char* end);

}  // namespace detail

// Hands the escaped form of in to out, piece by piece: out(std::string_view)
// gets the longest runs that pass unchanged and each escape.
template <class Out>
void Escape(std::string_view in, Quotes quotes, Out&& out) {
  const auto& stop =
      quotes == Quotes::kEscape ? detail::kStopEscapeQuotes : detail::kStopKeepQuotes;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  const auto* run = p;
  while (p < end) {
    if (!stop[*p]) {
      ++p;
      continue;
    }
    if (*p >= 0x80) {
      if (std::size_t n = detail::Utf8Length(p, end); n != 0) {
        p += n;
        continue;
      }
    }
    if (p > run) out(std::string_view(reinterpret_cast<const char*>(run), p - run));
    unsigned char c = *p++;
    run = p;
    if (c == '\\' || c == '"') {
      const char escaped[2] = {'\\', static_cast<char>(c)};
      out(std::string_view(escaped, 2));
    } else {
      const char escaped[4] = {'\\', 'x', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xf]};
      out(std::string_view(escaped, 4));
    }
  }
  if (p > run) out(std::string_view(reinterpret_cast<const char*>(run), p - run));
}

// The escaped form of in appended to out.
void AppendEscaped(std::string& out, std::string_view in, Quotes quotes = Quotes::kKeep);
// The escaped form of in.
std::string Escaped(std::string_view in, Quotes quotes = Quotes::kKeep);

}  // namespace text
