/*
 * Builds the JSON error body in one place and hands it to WriteJson with its status. Both writing
 * functions end in WriteError; WriteInvalid only fills in the 422 first.
 */
#include "internal/web/error_response.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include "internal/web/json_writer.hpp"

namespace web {

ErrorResponse Invalid(std::string_view field, std::string_view code, std::string_view message) {
  return {422, std::string(code), std::string(message), std::string(field)};
}

void WriteError(ResponseWriter& w, const ErrorResponse& e) {
  // The arena uses this stack buffer first and the heap only once it is full. It is declared
  // before the objects, so it outlives them.
  unsigned char scratch[1024];
  boost::json::monotonic_resource arena(scratch, sizeof scratch);
  boost::json::storage_ptr sp(&arena);
  boost::json::object error(sp);
  error.reserve(3);
  error.emplace("code", e.code);
  error.emplace("message", e.message);
  // One shape for every client: only a 422 has a field, and always.
  if (e.status == 422) {
    if (e.field.empty()) {
      error.emplace("field", nullptr);
    } else {
      error.emplace("field", e.field);
    }
  }
  // Shares error's storage, so moving error in copies nothing.
  boost::json::object body(sp);
  body.emplace("error", std::move(error));
  WriteJson(w, e.status, body);
}

void WriteInvalid(ResponseWriter& w, std::string_view field, std::string_view code,
                  std::string_view message) {
  WriteError(w, Invalid(field, code, message));
}

}  // namespace web
