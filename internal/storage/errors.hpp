#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/error_condition.hpp>
#include <boost/system/is_error_code_enum.hpp>
#include <string>
#include <type_traits>

#include "internal/errors/client_facing.hpp"
#include "internal/errors/condition.hpp"

namespace storage {

// What a store tells its caller about a request it cannot carry out, in its
// own words rather than the database's: which of the stored rules the input
// broke, or that nothing is stored under a key. Code answering a client
// decides on their conditions (err.Code() == errors::Condition::kConflict);
// code that must tell them apart, on the codes. Each is about what the
// client asked, so the client is told which (errors::ClientFacing).
enum class Errc {
  // Another user has this username, or this e-mail address.
  kUsernameTaken = 1,
  kEmailTaken,
  // A post's UserID names no user.
  kUnknownAuthor,
  // Nothing is stored under the id asked for.
  kNotFound,
};

class ErrcCategory final : public boost::system::error_category, public errors::ClientFacing {
 public:
  // A fixed id: the category compares equal across shared objects.
  constexpr ErrcCategory() : boost::system::error_category(0x5e1f'0001'e770'0004ULL) {}
  const char* name() const noexcept override { return "storage"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kUsernameTaken:
        return "username taken";
      case Errc::kEmailTaken:
        return "e-mail taken";
      case Errc::kUnknownAuthor:
        return "unknown author";
      case Errc::kNotFound:
        return "not found";
    }
    return "unknown storage error " + std::to_string(value);
  }
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<Errc>(value)) {
      case Errc::kUsernameTaken:
      case Errc::kEmailTaken:
        return errors::Condition::kConflict;
      case Errc::kUnknownAuthor:
        return errors::Condition::kInvalidInput;
      case Errc::kNotFound:
        return errors::Condition::kNotFound;
    }
    return boost::system::error_category::default_error_condition(value);
  }
  std::string ClientCode(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kUsernameTaken:
        return "username_taken";
      case Errc::kEmailTaken:
        return "email_taken";
      case Errc::kUnknownAuthor:
        return "unknown_user";
      case Errc::kNotFound:
        return "not_found";
    }
    return {};
  }
  std::string ClientMessage(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kUsernameTaken:
        return "this username is already taken";
      case Errc::kEmailTaken:
        return "this e-mail address is already taken";
      case Errc::kUnknownAuthor:
        return "no user has this id";
      case Errc::kNotFound:
        return "nothing has this id";
    }
    return {};
  }
};

inline const boost::system::error_category& Category() {
  static const ErrcCategory kCategory;
  return kCategory;
}

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

}  // namespace storage

template <>
struct boost::system::is_error_code_enum<storage::Errc> : std::true_type {};
