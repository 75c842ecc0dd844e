#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/db/result.hpp"
#include "internal/errors/error.hpp"
#include "internal/storage/timestamp.hpp"

namespace storage {

// The row a create's INSERT ... RETURNING answers: the new row's id, then
// its timestamptz columns in order.
struct CreatedRow {
  std::int64_t id = 0;
  std::vector<Timestamp> times;
};

// Reads the one row of a create that returns the id and this many
// timestamps. Every failure starts with what the store was doing
// ("create post: "); the statement's own keeps its code.
errors::Result<CreatedRow> ReadCreatedRow(const errors::Result<db::Result>& rows,
                                          std::string_view doing, int timestamps);

}  // namespace storage
