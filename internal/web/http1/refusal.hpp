#pragma once

namespace web::http1 {

// What a request was refused for, when the parser refuses it.
enum class Refusal {
  kNone,
  kBadRequest,
  kHeaderTooLarge,
  kBodyTooLarge,
  kVersion,
  kExpectation,
  kNotImplemented,
  kUnavailable,  // no request task could be had
};

}  // namespace web::http1
