#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

// An operation's failure, returned beside its result. A default-constructed
// Error means success; any other carries a message meant for a log line and,
// when the database server reported it, the server's five-character SQLSTATE,
// so that callers decide on the code rather than on the text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}
  Error(std::string message, std::string_view sqlstate) : Error(std::move(message)) {
    if (sqlstate.size() == sizeof sqlstate_) sqlstate.copy(sqlstate_, sizeof sqlstate_);
  }

  explicit operator bool() const { return failed_; }
  const std::string& Message() const { return message_; }
  // The server's SQLSTATE ("23505"), or empty when the failure is not one
  // the server reported.
  std::string_view SqlState() const {
    return sqlstate_[0] != '\0' ? std::string_view(sqlstate_, sizeof sqlstate_)
                                : std::string_view();
  }
  // The same failure in other words: a store adds what it was doing.
  Error Wrap(std::string_view prefix) const {
    Error out(std::string(prefix) + message_);
    std::copy(std::begin(sqlstate_), std::end(sqlstate_), out.sqlstate_);
    return out;
  }

 private:
  std::string message_;
  char sqlstate_[5] = {};
  bool failed_ = false;
};

}  // namespace errors
