#pragma once

#include <libpq-fe.h>

#include <string_view>

namespace db {

// The rows a statement returned. Owns its libpq result; move-only.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* result) : result_(result) {}
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result();

  int Rows() const { return result_ != nullptr ? PQntuples(result_) : 0; }
  // A value in the server's text form; empty for NULL.
  std::string_view Value(int row, int column) const;

 private:
  PGresult* result_ = nullptr;
};

}  // namespace db
