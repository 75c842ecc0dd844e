#pragma once

#include <string_view>

namespace db {

// SQLSTATE codes the service decides on; errors::Error::SqlState() holds
// the server's code of a failed statement.
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kInvalidStatementName = "26000";
inline constexpr std::string_view kQueryCanceled = "57014";
inline constexpr std::string_view kFeatureNotSupported = "0A000";

}  // namespace db
