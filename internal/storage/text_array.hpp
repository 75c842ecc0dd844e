#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

// The literal of a one-dimensional text[] holding these strings. Every
// element is double-quoted with '"' and '\' escaped, so no content (commas,
// braces, spaces, the word NULL) can change the array's shape.
std::string EncodeTextArray(const std::vector<std::string>& items);

// Reads the server's text form of a one-dimensional text[] ("{a,"b c"}").
// Fails on malformed text, nested arrays and NULL elements, which a list of
// strings cannot hold.
std::optional<std::vector<std::string>> DecodeTextArray(std::string_view text);

}  // namespace storage
