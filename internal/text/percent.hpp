#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// Whether an escape may decode to a NUL byte: text handed on to C APIs must
// not hold one.
enum class EscapedNul { kAllow, kRefuse };

// Decodes "%XX" escapes (hex digits of either case); "+" stays a plus sign.
// nullopt when an escape is malformed, or decodes to NUL where refused.
std::optional<std::string> PercentDecode(std::string_view s, EscapedNul nul = EscapedNul::kAllow);

}  // namespace text
