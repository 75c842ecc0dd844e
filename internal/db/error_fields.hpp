#pragma once

#include <boost/system/error_code.hpp>
#include <string_view>

#include "internal/errors/error.hpp"

namespace db {

// What the server said an error was about: the constraint a row broke, the
// table, the column. Each is empty when the server named none (a unique
// violation names no column, a NOT NULL violation no constraint). The texts
// live as long as the process.
struct ServerErrorFields {
  std::string_view constraint;
  std::string_view table;
  std::string_view column;

  bool operator==(const ServerErrorFields&) const = default;
};

// The fields the server gave with err; all empty for an error that did not
// come from the server, or whose server named nothing.
ServerErrorFields ErrorFields(const errors::Error& err);

// The code of a server's SQLSTATE together with its fields: equal to the
// plain code (== Sqlstate::kUniqueViolation, the same SqlstateText and
// conditions), and read back by ErrorFields. The plain code when the fields
// are all empty, not a SQLSTATE, or past the distinct sets kept (see the
// source).
boost::system::error_code SqlstateCodeWithFields(boost::system::error_code sqlstate,
                                                 const ServerErrorFields& fields);

}  // namespace db
