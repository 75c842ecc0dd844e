#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// Response header fields, in the order they were added; names compare
// case-insensitively (ASCII letters, as HTTP does) and keep the case they
// were given.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  // The first value of that name, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// Request header fields as received: views into the request's own storage.
class RequestHeaders {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  void Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }
  // The first value of that name, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace web
