/*
 * Translates a database error into a store's code by matching SQLSTATE and constraint name
 * together, so a different violation of the same constraint stays untranslated.
 */
#include "internal/storage/constraint_error.hpp"

#include "internal/db/error_fields.hpp"

namespace storage {

errors::Error ConstraintError(errors::Error err, std::span<const ConstraintCode> known) {
  std::string_view constraint = db::ErrorFields(err).constraint;
  if (constraint.empty()) return err;
  for (const ConstraintCode& k : known) {
    if (err.Code() == k.sqlstate && constraint == k.constraint) {
      return errors::Error(k.code, err.Message());
    }
  }
  return err;
}

}  // namespace storage
