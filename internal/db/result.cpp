/*
 * Manages the lifetime of an owned libpq result and reads its values.
 */
#include "internal/db/result.hpp"

namespace db {

Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

Result::~Result() {
  if (result_ != nullptr) PQclear(result_);
}

std::string_view Result::Value(int row, int column) const {
  // The view points into the PGresult, so it dies with it.
  return {PQgetvalue(result_, row, column),
          static_cast<std::size_t>(PQgetlength(result_, row, column))};
}

}  // namespace db
