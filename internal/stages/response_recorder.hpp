#pragma once

#include <cstddef>
#include <string_view>

#include "internal/web/response_writer.hpp"

namespace stages {

// Wraps the response writer of one request and notes what was sent, for the
// request log:
// - WriteHeader with 100-199 other than 101 is passed on, not recorded;
//   any other code is recorded and passed on when none was recorded yet,
//   and dropped silently otherwise.
// - Write records and passes on 200 first when no status was recorded, then
//   passes the bytes on and counts those the writer accepted.
// - Flush records and passes on 200 the same way, since flushing sends the
//   status. Flush is offered exactly when the wrapped writer offers it.
class ResponseRecorder final : public web::ResponseWriter, web::Flusher {
 public:
  explicit ResponseRecorder(web::ResponseWriter& inner) : inner_(inner) {}
  ResponseRecorder(const ResponseRecorder&) = delete;
  ResponseRecorder& operator=(const ResponseRecorder&) = delete;

  web::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override;
  std::size_t Write(std::string_view data) override;
  web::Flusher* AsFlusher() override;

  // 0 until a status is recorded.
  int Status() const { return status_; }
  std::size_t BodyBytes() const { return body_bytes_; }

 private:
  void Flush() override;

  web::ResponseWriter& inner_;
  int status_ = 0;
  std::size_t body_bytes_ = 0;
};

}  // namespace stages
