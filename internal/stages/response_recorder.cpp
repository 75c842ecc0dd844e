/*
 * Stores the status before forwarding it, so the implicit 200 of Write and Flush goes out once and
 * later final codes stop here.
 */
#include "internal/stages/response_recorder.hpp"

namespace stages {

void ResponseRecorder::WriteHeader(int code) {
  if (code >= 100 && code <= 199 && code != 101) {
    inner_.WriteHeader(code);
    return;
  }
  if (status_ != 0) return;
  status_ = code;
  inner_.WriteHeader(code);
}

std::size_t ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  std::size_t written = inner_.Write(data);
  body_bytes_ += written;
  return written;
}

web::Flusher* ResponseRecorder::AsFlusher() {
  return inner_.AsFlusher() != nullptr ? this : nullptr;
}

void ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  // Reached through AsFlusher, which returns null when inner_ has no flusher.
  inner_.AsFlusher()->Flush();
}

}  // namespace stages
