#pragma once

#include <chrono>
#include <string_view>

#include "internal/errors/error.hpp"
#include "internal/web/request.hpp"
#include "internal/web/response_writer.hpp"

namespace web {

// How long a client told 503 is asked to wait before it tries again.
inline constexpr std::chrono::seconds kRetryAfter{2};

// Answers a request with the failure of an operation it asked for, in the
// body of ErrorResponse, deciding on the failure's condition
// (errors::Condition) alone, never on a layer's own codes or message:
//
//   kCanceled      nothing: throws AbortResponse, so the server drops the
//                  connection unanswered (the client left, or the server
//                  is stopping and must not claim an outcome)
//   kTimeout       504 deadline_exceeded
//   kUnavailable   503 unavailable, with Retry-After: kRetryAfter
//   kNotFound      404, kConflict 409, kInvalidInput 422: code and message
//                  from the error's category when it is
//                  errors::ClientFacing, else generic ones; a 422 names
//                  field (null when empty)
//   anything else  500 internal, whose body tells nothing; the failure
//                  goes to the process log with the request's identifier,
//                  method and path
//
// Once the request's deadline has passed the answer is 504 whatever the
// failure (but cancellation): the deadline stage would answer so, and a
// status sent before it returns would hide its answer.
//
// Call it before anything else is written: a status already sent stays.
void WriteError(ResponseWriter& w, const Request& r, const errors::Error& err,
                std::string_view field = {});

}  // namespace web
