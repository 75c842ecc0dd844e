/*
 * Turns the answer to an insert into typed values, stopping at the first problem: a failed
 * statement, then a row count other than one, then an unreadable column.
 */
#include "internal/storage/created_row.hpp"

#include <charconv>
#include <string>
#include <system_error>

namespace storage {

errors::Result<CreatedRow> ReadCreatedRow(const errors::Result<db::Result>& rows,
                                          std::string_view doing, int timestamps) {
  const std::string prefix = std::string(doing) + ": ";
  if (!rows) return rows.error().Wrap(prefix);
  if (rows->Rows() != 1) {
    return errors::Error(errors::Errc::kUnexpectedAnswer, prefix + "the database returned no row");
  }
  auto unexpected = [&] {
    return errors::Error(errors::Errc::kUnexpectedAnswer,
                         prefix + "unexpected values returned by the database");
  };
  CreatedRow out;
  std::string_view id = rows->Value(0, 0);
  if (std::from_chars(id.data(), id.data() + id.size(), out.id).ec != std::errc()) {
    return unexpected();
  }
  // Column 0 is the id, so timestamps = 2 reads columns 1 and 2 into times[0] and times[1].
  // Callers index times by that count.
  for (int column = 1; column <= timestamps; ++column) {
    auto time = ParseTimestamptz(rows->Value(0, column));
    if (!time) return unexpected();
    out.times.push_back(*time);
  }
  return out;
}

}  // namespace storage
