#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/is_error_code_enum.hpp>
#include <boost/system/result.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/errors/condition.hpp"

namespace errors {

// The service's own conditions. The database server's conditions are
// db::Sqlstate codes; the system's are errno values in the system category.
enum class Errc {
  // The context's deadline passed, or it was cancelled: the messages are the
  // context's own texts.
  kDeadlineExceeded = 1,
  kCanceled,
  // A pooled connection that can no longer be used.
  kBadConnection,
  // The database could not be reached or refused the connection.
  kConnectFailed,
  // A statement the client refused to send, or whose answer it could not
  // read.
  kStatementFailed,
  // The database answered a statement with something other than expected.
  kUnexpectedAnswer,
  // A statement reached the server, and no answer came back to tell whether
  // it committed: it may have, but never after its deadline.
  kOutcomeUnknown,
  // The offload's queue is full, or the offload has stopped.
  kOffloadQueueFull,
  kOffloadStopped,
  // A password could not be hashed.
  kHashingFailed,
  // An address that cannot be listened on, or a listener that failed.
  kListenFailed,
  kAcceptFailed,
  // A setting (environment file, connection string, option, variable) that
  // cannot be used.
  kInvalidSetting,
};

class ErrcCategory final : public boost::system::error_category {
 public:
  // A fixed id: the category compares equal across shared objects.
  constexpr ErrcCategory() : boost::system::error_category(0x5e1f'0001'e770'0001ULL) {}
  const char* name() const noexcept override { return "api"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kDeadlineExceeded:
        return "context deadline exceeded";
      case Errc::kCanceled:
        return "context canceled";
      case Errc::kBadConnection:
        return "driver: bad connection";
      case Errc::kConnectFailed:
        return "failed to connect";
      case Errc::kStatementFailed:
        return "statement failed";
      case Errc::kUnexpectedAnswer:
        return "unexpected answer from the database";
      case Errc::kOutcomeUnknown:
        return "statement outcome unknown";
      case Errc::kOffloadQueueFull:
        return "offload queue full";
      case Errc::kOffloadStopped:
        return "offload stopped";
      case Errc::kHashingFailed:
        return "password hashing failed";
      case Errc::kListenFailed:
        return "listen failed";
      case Errc::kAcceptFailed:
        return "accept failed";
      case Errc::kInvalidSetting:
        return "invalid setting";
    }
    return "unknown error " + std::to_string(value);
  }
  // An outcome unknown stays unmapped: whether it may be tried again depends
  // on whether the statement can run twice, which only its caller knows.
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<Errc>(value)) {
      case Errc::kDeadlineExceeded:
        return Condition::kTimeout;
      case Errc::kCanceled:
        return Condition::kCanceled;
      case Errc::kOffloadQueueFull:
      case Errc::kOffloadStopped:
      case Errc::kConnectFailed:
      case Errc::kBadConnection:
        return Condition::kUnavailable;
      default:
        return boost::system::error_category::default_error_condition(value);
    }
  }
};

inline const boost::system::error_category& Category() {
  static const ErrcCategory kCategory;
  return kCategory;
}

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

}  // namespace errors

template <>
struct boost::system::is_error_code_enum<errors::Errc> : std::true_type {};

namespace errors {

// An operation's failure: a code in a category, which callers decide on
// (err.Code() == errors::Condition::kConflict, or a layer's own code where
// they must tell its cases apart), and the message meant for a log line. A
// default-constructed Error means success.
class Error {
 public:
  Error() = default;
  Error(boost::system::error_code code, std::string message)
      : code_(code), message_(std::move(message)) {}
  // The code's own message; no code is success.
  explicit Error(boost::system::error_code code)
      : Error(code, code.failed() ? code.message() : std::string()) {}
  template <class E, class = std::enable_if_t<boost::system::is_error_code_enum<E>::value>>
  Error(E code, std::string message) : Error(make_error_code(code), std::move(message)) {}
  template <class E, class = std::enable_if_t<boost::system::is_error_code_enum<E>::value>>
  explicit Error(E code) : Error(boost::system::error_code(make_error_code(code))) {}

  explicit operator bool() const { return code_.failed(); }
  const boost::system::error_code& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  // The same failure in other words, with the same code: a store adds what
  // it was doing.
  Error Wrap(std::string_view prefix) const { return Error(code_, std::string(prefix) + message_); }

 private:
  boost::system::error_code code_;
  std::string message_;
};

// A success is cheap to make and to copy: what a failure carries besides its
// message (a database error's constraint) is in its code's category.
static_assert(sizeof(Error) == sizeof(boost::system::error_code) + sizeof(std::string));

// What a result's value() throws when it holds an error.
[[noreturn]] inline void throw_exception_from_error(const Error& e,
                                                    const boost::source_location& loc) {
  boost::throw_exception(boost::system::system_error(e.Code(), e.Message()), loc);
}

// A value, or the failure that stopped it.
template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace errors
