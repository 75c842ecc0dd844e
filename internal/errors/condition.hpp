#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_condition.hpp>
#include <boost/system/is_error_condition_enum.hpp>
#include <string>
#include <type_traits>

namespace errors {

// What a failure means to whoever must answer for it, whatever layer it came
// from: each category says which of its codes are which (a store's "username
// taken" is a conflict, the offload's "queue full" a reason to come back
// later), so that code answering a client decides on these alone and never
// learns a layer's own codes.
//
//   if (err.Code() == errors::Condition::kConflict) ...
enum class Condition {
  // What was asked for does not exist.
  kNotFound = 1,
  // It clashes with what is stored (a name already taken).
  kConflict,
  // The input cannot be used as it is (a field out of range, a reference to
  // nothing).
  kInvalidInput,
  // The service cannot take it now, and may later: a full queue, a
  // database out of reach or out of connections.
  kUnavailable,
  // The request's deadline passed.
  kTimeout,
  // The request was cancelled: its client left, or the server is stopping.
  kCanceled,
};

class ConditionCategory final : public boost::system::error_category {
 public:
  // A fixed id: the category compares equal across shared objects.
  constexpr ConditionCategory() : boost::system::error_category(0x5e1f'0001'e770'0002ULL) {}
  const char* name() const noexcept override { return "api.condition"; }
  std::string message(int value) const override {
    switch (static_cast<Condition>(value)) {
      case Condition::kNotFound:
        return "not found";
      case Condition::kConflict:
        return "conflict";
      case Condition::kInvalidInput:
        return "invalid input";
      case Condition::kUnavailable:
        return "unavailable";
      case Condition::kTimeout:
        return "timeout";
      case Condition::kCanceled:
        return "canceled";
    }
    return "unknown condition " + std::to_string(value);
  }
};

inline const boost::system::error_category& ConditionCategoryRef() {
  static const ConditionCategory kCategory;
  return kCategory;
}

inline boost::system::error_condition make_error_condition(Condition c) {
  return {static_cast<int>(c), ConditionCategoryRef()};
}

}  // namespace errors

template <>
struct boost::system::is_error_condition_enum<errors::Condition> : std::true_type {};
