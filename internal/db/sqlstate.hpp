#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/is_error_code_enum.hpp>
#include <string>
#include <string_view>
#include <type_traits>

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
  kInvalidSqlStatementName = PackSqlstate("26000"),
  kDuplicatePreparedStatement = PackSqlstate("42P05"),
  kInvalidParameterValue = PackSqlstate("22023"),
  kActiveSqlTransaction = PackSqlstate("25001"),
  kQueryCanceled = PackSqlstate("57014"),
  kTooManyConnections = PackSqlstate("53300"),
  kFeatureNotSupported = PackSqlstate("0A000"),
};

// The category of the codes the database server reports; an error's message
// is the SQLSTATE itself.
class SqlstateCategory final : public boost::system::error_category {
 public:
  constexpr SqlstateCategory() : boost::system::error_category(0x5e1f'0001'e770'0002ULL) {}
  const char* name() const noexcept override { return "sqlstate"; }
  std::string message(int value) const override { return "SQLSTATE " + UnpackSqlstate(value); }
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
