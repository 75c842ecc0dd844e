// ParseInt against the standard library's reader, given the strict grammar:
// an optional sign, ASCII digits only, within the 64-bit range.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/text/char_set.hpp"
#include "internal/text/decimal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto got = text::ParseInt(input);

  std::string_view digits = input;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool grammar = !digits.empty() && text::AllDigits(digits);
  if (!grammar) {
    if (got) std::abort();
    return 0;
  }
  // from_chars takes "-" but not "+".
  std::string_view plain = input[0] == '+' ? input.substr(1) : input;
  std::int64_t want = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), want, 10);
  if (ec == std::errc::result_out_of_range) {
    if (got) std::abort();
    return 0;
  }
  if (ec != std::errc() || end != plain.data() + plain.size() || !got || *got != want) std::abort();
  return 0;
}
