/*
 * Stores header fields in a flat vector and finds them by a linear scan that ignores case. Lookups
 * stop at the first match, so the earliest of several duplicates wins.
 */
#include "internal/web/headers.hpp"

#include <algorithm>

#include "internal/text/fold.hpp"

namespace web {

void Headers::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return text::EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The field keeps its position and its name's spelling: Set("etag", "b") on ETag: a leaves ETag:
  // b.
  first->second.assign(value);
  // Drop later duplicates so exactly one field of that name remains.
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const Field& f) { return text::EqualFold(f.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

// The view points into the stored string, so changing the fields may invalidate it.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (text::EqualFold(field.first, name)) return field.second;
  }
  return {};
}

// Tells a missing field from an empty one, which Get cannot.
bool Headers::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (text::EqualFold(field.first, name)) return true;
  }
  return false;
}

// The view refers to the request's storage, so adding fields leaves it valid.
std::string_view RequestHeaders::Get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (text::EqualFold(field.first, name)) return field.second;
  }
  return {};
}

bool RequestHeaders::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (text::EqualFold(field.first, name)) return true;
  }
  return false;
}

}  // namespace web
