#pragma once

#include <string>
#include <string_view>

#include "internal/web/response_writer.hpp"

namespace web {

// An answer that tells a client why its request was not done, in the one
// shape every route answers with:
//
//   {"error": {"code": "<snake_case>", "message": "<text>", "field": "<name>"}}
//
// code is what client programs decide on, message is for a person; both are
// written for the client and never carry what a log line would. field names
// the input field at fault on a 422, and always there (null when the failure
// names none), so that clients of a validation failure find it in one place;
// other refusals name it in their message.
struct ErrorResponse {
  int status = 500;
  std::string code;
  std::string message;
  std::string field;
};

// The answer to input a route refuses after reading it: 422 naming the field.
ErrorResponse Invalid(std::string_view field, std::string_view code, std::string_view message);

// Sends e with Content-Type application/json. Call it before anything else
// is written: a status already sent stays.
void WriteError(ResponseWriter& w, const ErrorResponse& e);

// WriteError(w, Invalid(field, code, message)).
void WriteInvalid(ResponseWriter& w, std::string_view field, std::string_view code,
                  std::string_view message);

}  // namespace web
