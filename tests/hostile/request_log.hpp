#pragma once

// The api's request log as written so far, indexed by request id.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hostile {

class RequestLog {
 public:
  explicit RequestLog(std::string text);

  std::size_t Lines() const { return lines_.size(); }
  // Lines whose id, as logged (escaped), is id.
  int CountId(const std::string& id) const;
  // Lines holding text anywhere.
  int CountContaining(std::string_view text) const;
  // Lines that are not one whole, well-formed log line: the timestamp, the
  // quoted request, "from", the status, size and time. Empty when all are.
  std::vector<std::string> Malformed() const;
  // Bytes of the longest line.
  std::size_t LongestLine() const;

 private:
  std::string text_;
  std::vector<std::string_view> lines_;
  std::map<std::string, int, std::less<>> ids_;
  bool unterminated_ = false;
};

}  // namespace hostile
