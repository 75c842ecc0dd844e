/*
 * Writes and reads the array literal that carries a list of strings to and from the database. The
 * decoder undoes what the encoder writes, and also takes the unquoted elements the server uses for
 * plain words.
 */
#include "internal/storage/text_array.hpp"

namespace storage {

std::string EncodeTextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::optional<std::vector<std::string>> DecodeTextArray(std::string_view s) {
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::vector<std::string> out;
  // "{}" is the empty list, while {""} holds one empty string. {a,} fails below, because a comma
  // calls for another element.
  if (s.empty()) return out;
  std::size_t i = 0;
  for (;;) {
    std::string item;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '\\') {
          if (i == s.size()) return std::nullopt;
          item += s[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          item += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      std::size_t start = i;
      while (i < s.size() && s[i] != ',') {
        if (s[i] == '{' || s[i] == '}' || s[i] == '"' || s[i] == '\\') return std::nullopt;
        ++i;
      }
      item = std::string(s.substr(start, i - start));
      // An empty string or the word NULL comes quoted when it is text, so bare it is malformed or
      // a NULL element.
      if (item.empty() || item == "NULL") return std::nullopt;
    }
    out.push_back(std::move(item));
    if (i == s.size()) return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace storage
