#pragma once

#include <string>

#include "internal/web/response_writer.hpp"

namespace webtest {

// A response writer that keeps what a handler did, for router tests.
class RecordingWriter : public web::ResponseWriter {
 public:
  web::Headers& Header() override { return headers; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  std::size_t Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return data.size();
  }

  web::Headers headers;
  int status = 0;
  std::string body;
};

}  // namespace webtest
