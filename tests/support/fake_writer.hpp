#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/web/response_writer.hpp"

namespace testkit {

// Stands in for the server's response writer and follows its rules: before
// the final status, interim ones (1xx but 101) go out every time; the final
// status goes out once, and every status after it is ignored; a status out
// of 100-999 is refused; statuses without a body (1xx, 204, 304) take no
// body bytes. It keeps what would reach the client, and every status it was
// asked for, for stages that pass them on.
class FakeWriter : public web::ResponseWriter, public web::Flusher {
 public:
  explicit FakeWriter(bool capabilities = false) : capabilities_(capabilities) {}

  web::Headers& Header() override { return headers_; }
  void WriteHeader(int code) override {
    calls.push_back(code);
    if (final_status != 0) return;
    if (code < 100 || code > 999) {
      throw std::invalid_argument("invalid response status code " + std::to_string(code));
    }
    sent.push_back(code);
    if (code >= 100 && code <= 199 && code != 101) return;
    final_status = code;
  }
  std::size_t Write(std::string_view data) override {
    if (final_status == 0) WriteHeader(200);
    if ((final_status >= 100 && final_status <= 199) || final_status == 204 ||
        final_status == 304) {
      return 0;
    }
    body.append(data);
    return data.size();
  }
  web::Flusher* AsFlusher() override { return capabilities_ ? this : nullptr; }
  void Flush() override {
    if (final_status == 0) WriteHeader(200);
    ++flushes;
  }

  // What the client gets when the handler sent nothing: 200.
  int ClientStatus() const { return final_status != 0 ? final_status : 200; }

  std::vector<int> calls;  // every status asked for, in order
  std::vector<int> sent;   // the statuses that reached the client, in order
  int final_status = 0;
  std::string body;
  int flushes = 0;

 private:
  bool capabilities_;
  web::Headers headers_;
};

}  // namespace testkit
