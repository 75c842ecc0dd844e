#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace errors {

// An operation's failure, returned beside its result. A default-constructed
// Error means success; any other carries a message meant for a log line.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  explicit operator bool() const { return failed_; }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
  bool failed_ = false;
};

}  // namespace errors
