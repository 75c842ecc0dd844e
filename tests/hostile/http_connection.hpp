#pragma once

// A client connection that writes raw bytes and reads the responses with
// Beast's response parser (webtest::ParseResponse), so what the tool counts
// as an answer is what an ordinary HTTP client would accept.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/exchange.hpp"

namespace hostile {

using Response = webtest::Response;

class HttpConnection {
 public:
  // Connects to 127.0.0.1:port; fd() is -1 when that failed.
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  int fd() const { return fd_; }
  // Writes all of bytes; false when the connection failed first.
  bool Send(std::string_view bytes);
  void ShutdownWrite();
  // The next whole response; nullopt when the connection ends or the
  // timeout passes first. A response to HEAD has no body: say so with head.
  std::optional<Response> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                               bool head = false);
  // True when the server ended the connection (end of stream or reset)
  // within the timeout; responses still unread are dropped.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  // One receive into the buffer; false on the end of the stream or timeout.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  std::size_t at_ = 0;  // start of the unread bytes in buffer_
  bool ended_ = false;
};

}  // namespace hostile
