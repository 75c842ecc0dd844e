#include "internal/db/error_fields.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/db/sqlstate.hpp"

namespace db {

namespace {

// A SQLSTATE category that also holds what its errors were about. It has the
// SQLSTATE category's id, so its codes compare equal to the plain ones, and
// an error that carries it stays a code and a message: nothing is added to
// errors::Error, which successes copy everywhere. Codes point at it, so it
// is never destroyed.
class FieldsCategory final : public SqlstateCategory {
 public:
  FieldsCategory(std::string constraint, std::string table, std::string column)
      : constraint_(std::move(constraint)), table_(std::move(table)), column_(std::move(column)) {}

  ServerErrorFields Fields() const { return {constraint_, table_, column_}; }

 private:
  const std::string constraint_, table_, column_;
};

// One category per distinct set of fields. The schema names few
// constraints, tables and columns, so few are ever made; the bound keeps a
// server that names ever new ones (temporary tables) from growing the set
// without end, at the price of their fields.
constexpr std::size_t kMaxCategories = 1024;

struct Categories {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<FieldsCategory>, std::less<>> by_fields;
};

Categories& TheCategories() {
  static auto* categories = new Categories;  // never destroyed: codes point into it
  return *categories;
}

}  // namespace

ServerErrorFields ErrorFields(const errors::Error& err) {
  const auto* category = dynamic_cast<const FieldsCategory*>(&err.Code().category());
  return category != nullptr ? category->Fields() : ServerErrorFields{};
}

boost::system::error_code SqlstateCodeWithFields(boost::system::error_code sqlstate,
                                                 const ServerErrorFields& fields) {
  if (sqlstate.category() != SqlstateCategoryInstance() || fields == ServerErrorFields{}) {
    return sqlstate;
  }
  // Names are C strings from libpq: a NUL cannot be part of one.
  std::string key;
  key.append(fields.constraint).append(1, '\0').append(fields.table).append(1, '\0');
  key.append(fields.column);
  auto& categories = TheCategories();
  std::lock_guard lock(categories.mu);
  auto it = categories.by_fields.find(key);
  if (it == categories.by_fields.end()) {
    if (categories.by_fields.size() >= kMaxCategories) return sqlstate;
    it = categories.by_fields
             .emplace(std::move(key), std::make_unique<FieldsCategory>(
                                          std::string(fields.constraint), std::string(fields.table),
                                          std::string(fields.column)))
             .first;
  }
  return {sqlstate.value(), *it->second};
}

}  // namespace db
