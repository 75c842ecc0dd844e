/*
 * Classifies bytes by lookup in a 256-entry table built at compile time.
 */
#include "internal/web/http1/token.hpp"

#include <array>

#include "internal/text/char_set.hpp"

namespace web::http1 {

namespace {

constexpr std::array<bool, 256> kTokenChar = text::AlnumAnd("!#$%&'*+-.^_`|~");

}  // namespace

bool IsTokenChar(unsigned char c) {
  return kTokenChar[c];
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  // As unsigned char, bytes from 0x80 up cannot become negative indexes.
  for (unsigned char c : s) {
    if (!kTokenChar[c]) return false;
  }
  return true;
}

}  // namespace web::http1
