#pragma once

#include <utility>

#include "internal/errors/error.hpp"

namespace testkit {

// A result as its value (default-constructed when it failed) and its error
// (empty when it holds a value), for checks that look at both sides.
template <class T>
std::pair<T, errors::Error> Split(errors::Result<T> result) {
  if (!result) return {T{}, result.error()};
  return {std::move(*result), errors::Error{}};
}

}  // namespace testkit
