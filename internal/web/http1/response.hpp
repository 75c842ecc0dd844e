#pragma once

#include <string>
#include <string_view>

#include "internal/web/request.hpp"
#include "internal/web/response_writer.hpp"

namespace web::http1 {

class Date;
class Output;
struct RequestSlot;

// The response writer handed to handlers, writing HTTP/1.1 to an Output
// (the connection). The body is collected in the request's slot and sent
// with its length when the handler returns; a Flush, or a body beyond
// kStreamThreshold, switches to streaming it (chunked for HTTP/1.1, delimited
// by closing the connection for HTTP/1.0). Streaming and interim responses
// are written from the handler's task, which waits while the client does not
// read.
class Response final : public ResponseWriter, public Flusher {
 public:
  static constexpr std::size_t kStreamThreshold = 256 * 1024;

  Response(Output& output, RequestSlot& slot, bool keep_alive, Date& date);

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  std::size_t Write(std::string_view data) override;
  Flusher* AsFlusher() override { return this; }
  void Flush() override;

  bool Streaming() const { return streaming_; }
  // Completes a streamed response after the handler returned: its last
  // chunk. False when that failed.
  bool EndStream();
  // Completes a collected response after the handler returned: its head and
  // body, for the connection to send. may_keep_alive: whether the
  // connection may stay open after it, as far as the connection knows.
  std::string_view Complete(bool may_keep_alive);
  bool KeepAlive() const { return keep_alive_; }
  // The status sent; 0 before any, 200 once Complete ran without one.
  int Status() const { return status_; }

 private:
  bool BodyAllowed() const;
  // Appends the status line and header fields (with framing) to out.
  void AppendHead(std::string& out, bool streaming, bool may_keep_alive);
  void StartStreaming();
  void SendChunk(std::string_view data);

  Output& output_;
  Date& date_;
  const RequestData& request_;
  Headers& headers_;
  std::string& body_;
  std::string& out_;
  int status_ = 0;
  bool keep_alive_;
  bool head_request_;
  bool streaming_ = false;
  bool chunked_ = false;
  bool failed_ = false;
};

}  // namespace web::http1
