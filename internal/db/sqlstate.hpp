#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/is_error_code_enum.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/errors/condition.hpp"

namespace db {

// A five-character SQLSTATE as one number: each character (0-9, A-Z) a digit
// in base 36, the first the most significant. Zero is no code; "00000"
// (successful completion) is never an error.
constexpr int PackSqlstate(std::string_view code) {
  if (code.size() != 5) return 0;
  int value = 0;
  for (char c : code) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : -1;
    if (digit < 0) return 0;
    value = value * 36 + digit;
  }
  return value;
}

// The five characters of a packed SQLSTATE; empty for zero.
inline std::string UnpackSqlstate(int value) {
  if (value <= 0) return {};
  std::string out(5, '0');
  for (int i = 4; i >= 0; --i, value /= 36) {
    int digit = value % 36;
    out[i] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
  }
  return out;
}

// The SQLSTATE codes the service decides on. Any other code the server
// reports is a value of the same category (PackSqlstate).
enum class Sqlstate {
  kUniqueViolation = PackSqlstate("23505"),
  kForeignKeyViolation = PackSqlstate("23503"),
  kInvalidSqlStatementName = PackSqlstate("26000"),
  kDuplicatePreparedStatement = PackSqlstate("42P05"),
  kInvalidParameterValue = PackSqlstate("22023"),
  kActiveSqlTransaction = PackSqlstate("25001"),
  kQueryCanceled = PackSqlstate("57014"),
  kTooManyConnections = PackSqlstate("53300"),
  kAdminShutdown = PackSqlstate("57P01"),
  kCrashShutdown = PackSqlstate("57P02"),
  kCannotConnectNow = PackSqlstate("57P03"),
  kFeatureNotSupported = PackSqlstate("0A000"),
};

// The category of the codes the database server reports; an error's message
// is the SQLSTATE itself. Not final: a server error that names its constraint
// has a category of this id that also holds the names (error_fields.hpp).
class SqlstateCategory : public boost::system::error_category {
 public:
  constexpr SqlstateCategory() : boost::system::error_category(0x5e1f'0001'e770'0003ULL) {}
  const char* name() const noexcept override { return "sqlstate"; }
  std::string message(int value) const override { return "SQLSTATE " + UnpackSqlstate(value); }
  // The server out of reach or refusing sessions for now: worth another try
  // later. A cancelled statement (57014) is left to the caller, which knows
  // whether its deadline or its client ended it.
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    constexpr int kClassWidth = 36 * 36 * 36;  // the last three characters
    switch (static_cast<Sqlstate>(value)) {
      case Sqlstate::kTooManyConnections:
      case Sqlstate::kAdminShutdown:
      case Sqlstate::kCrashShutdown:
      case Sqlstate::kCannotConnectNow:
        return errors::Condition::kUnavailable;
      default:
        break;
    }
    // Class 08: connection exceptions.
    if (value / kClassWidth == PackSqlstate("08000") / kClassWidth) {
      return errors::Condition::kUnavailable;
    }
    return boost::system::error_category::default_error_condition(value);
  }
};

inline const boost::system::error_category& SqlstateCategoryInstance() {
  static const SqlstateCategory kCategory;
  return kCategory;
}

inline boost::system::error_code make_error_code(Sqlstate e) {
  return {static_cast<int>(e), SqlstateCategoryInstance()};
}

// The code of a server's SQLSTATE text ("23505"); none for a malformed one.
inline boost::system::error_code SqlstateCode(std::string_view code) {
  int value = PackSqlstate(code);
  if (value == 0) return {};
  return {value, SqlstateCategoryInstance()};
}

// The five characters of a server's code ("23505"), for printing; empty for
// a code of any other category.
inline std::string SqlstateText(const boost::system::error_code& code) {
  if (code.category() != SqlstateCategoryInstance()) return {};
  return UnpackSqlstate(code.value());
}

}  // namespace db

template <>
struct boost::system::is_error_code_enum<db::Sqlstate> : std::true_type {};
