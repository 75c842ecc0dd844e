#pragma once

#include <string>
#include <string_view>

#include "internal/web/response_writer.hpp"

namespace web {

class Connection;
struct RequestData;
struct RequestSlot;

// The response writer handed to handlers. The body is collected in the
// request's slot and sent with its length when the handler returns; a Flush,
// or a body beyond kStreamThreshold, switches to streaming it (chunked for
// HTTP/1.1, delimited by closing the connection for HTTP/1.0). Streaming and
// interim responses are written from the handler's task, which waits while
// the client does not read.
class ConnectionWriter final : public ResponseWriter, public Flusher, public Hijacker {
 public:
  static constexpr std::size_t kStreamThreshold = 256 * 1024;

  ConnectionWriter(Connection& conn, RequestSlot& slot, bool keep_alive);

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  std::size_t Write(std::string_view data) override;
  Flusher* AsFlusher() override { return this; }
  Hijacker* AsHijacker() override { return this; }
  void Flush() override;
  HijackedConnection Hijack() override;

  bool Hijacked() const { return hijacked_; }
  // Completes the response after the handler returned. Returns true when
  // it went out at once and the connection may go on, false when it is
  // being written asynchronously or the connection is closing.
  bool Finish();
  bool KeepAlive() const { return keep_alive_; }
  // The status sent; 0 before any, 200 once Finish ran without one.
  int Status() const { return status_; }

 private:
  bool BodyAllowed() const;
  // Appends the status line and header fields (with framing) to out.
  void AppendHead(std::string& out, bool streaming);
  void StartStreaming();
  void SendChunk(std::string_view data);

  Connection& conn_;
  const RequestData& request_;
  Headers& headers_;
  std::string& body_;
  std::string& out_;
  int status_ = 0;
  bool keep_alive_;
  bool head_request_;
  bool streaming_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
};

}  // namespace web
