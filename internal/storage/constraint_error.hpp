#pragma once

#include <span>
#include <string_view>

#include "internal/db/sqlstate.hpp"
#include "internal/errors/error.hpp"
#include "internal/storage/errors.hpp"

namespace storage {

// A constraint of schema.sql that a store's statement breaks because of its
// caller's input, by the name PostgreSQL gives it, and the store's code for
// that.
struct ConstraintCode {
  db::Sqlstate sqlstate;
  std::string_view constraint;
  Errc code;
};

// err with the store's own code when the statement broke one of the
// constraints its store knows; any other error as it is. The message stays,
// for the log. Each statement passes its own: the same constraint broken by
// another statement (a user deleted under its posts) means something else.
errors::Error ConstraintError(errors::Error err, std::span<const ConstraintCode> known);

}  // namespace storage
