/*
 * Turns a handler's status, header fields and body writes into an HTTP/1.x response. Bytes from
 * Write gather in the slot's body until Complete returns head and body as one view, or until a
 * Flush or a large body calls StartStreaming, which sends the head and passes later data on
 * through SendChunk. Both routes build the final head in AppendHead, which also settles
 * keep_alive_, so KeepAlive must be read after that. A failed send throws AbortResponse, except in
 * EndStream, which returns false.
 */
#include "internal/web/http1/response.hpp"

#include <charconv>
#include <stdexcept>

#include "internal/text/fold.hpp"
#include "internal/web/http1/date.hpp"
#include "internal/web/http1/output.hpp"
#include "internal/web/http1/request_slot.hpp"
#include "internal/web/http1/response_head.hpp"
#include "internal/web/http1/sniff.hpp"
#include "internal/web/http1/token.hpp"

namespace web::http1 {

Response::Response(Output& output, RequestSlot& slot, bool keep_alive, Date& date)
    : output_(output),
      date_(date),
      request_(slot.data),
      headers_(slot.response_headers),
      body_(slot.response_body),
      out_(slot.out),
      keep_alive_(keep_alive),
      head_request_(slot.data.method == "HEAD") {
  headers_.Clear();
  body_.clear();
}

bool Response::BodyAllowed() const {
  return !(status_ >= 100 && status_ <= 199) && status_ != 204 && status_ != 304;
}

// The first final status wins: once status_ is set, later calls return before even the range
// check. Interim codes leave status_ at 0, so a final status can still follow.
void Response::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid response status code " + std::to_string(status));
  }
  if (status >= 100 && status <= 199 && status != 101) {
    // Interim responses go out at once; HTTP/1.0 clients do not know them.
    if (request_.version_minor == 0) return;
    out_.clear();
    AppendStatusLine(out_, status);
    for (const auto& [name, value] : headers_.Fields()) {
      if (IsToken(name)) AppendField(out_, name, value);
    }
    EndHead(out_);
    if (!output_.SendWaiting(out_)) throw AbortResponse{};
    return;
  }
  status_ = status;
}

std::size_t Response::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed()) return 0;
  if (streaming_) {
    SendChunk(data);
    return data.size();
  }
  body_.append(data);
  // Exactly 262144 bytes stay collected; one more starts streaming, and StartStreaming then sends
  // what was gathered so far.
  if (body_.size() > kStreamThreshold) StartStreaming();
  return data.size();
}

void Response::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (!streaming_) StartStreaming();
}

void Response::AppendHead(std::string& out, bool streaming, bool may_keep_alive) {
  AppendStatusLine(out, status_);
  bool has_date = false;
  bool has_type = false;
  std::string_view declared_length;
  for (const auto& [name, value] : headers_.Fields()) {
    if (!IsToken(name)) continue;
    // A handler's framing fields are not copied. Its wish to close and its declared length are
    // remembered, and the framing is written below to fit how the body is sent.
    if (IsFramingField(name)) {
      if (text::EqualFold(name, "Connection") && text::EqualFold(value, "close"))
        keep_alive_ = false;
      if (text::EqualFold(name, "Content-Length")) declared_length = value;
      continue;
    }
    has_date = has_date || text::EqualFold(name, "Date");
    has_type = has_type || text::EqualFold(name, "Content-Type");
    AppendField(out, name, value);
  }
  if (!has_date) AppendDate(out, date_.Value());

  if (BodyAllowed()) {
    // Detection reads body_, so StartStreaming must build the head before it clears the body. A
    // Flush ahead of any Write finds it empty and adds no type.
    if (!has_type && !body_.empty()) AppendField(out, "Content-Type", DetectContentType(body_));
    if (streaming) {
      if (chunked_) {
        AppendChunked(out);
      } else if (!declared_length.empty()) {
        AppendField(out, "Content-Length", declared_length);
      }
    } else if (head_request_ && body_.empty()) {
      // A HEAD handler may announce the length of the body a GET would get.
      if (!declared_length.empty()) AppendField(out, "Content-Length", declared_length);
    } else {
      AppendContentLength(out, body_.size());
    }
  }
  // The server began draining while the handler ran, and nothing else the
  // client sent is left to answer.
  if (!may_keep_alive) keep_alive_ = false;
  AppendConnection(out, keep_alive_, request_.version_minor);
  EndHead(out);
}

void Response::StartStreaming() {
  streaming_ = true;
  bool sized = headers_.Has("Content-Length");
  bool has_body = BodyAllowed() && !head_request_;
  // Must be settled before AppendHead, which reads chunked_ and keep_alive_ to choose the framing.
  chunked_ = has_body && !sized && request_.version_minor >= 1;
  if (has_body && !sized && !chunked_) keep_alive_ = false;  // the end is marked by closing
  out_.clear();
  AppendHead(out_, true, output_.MayKeepAlive());
  if (!output_.SendWaiting(out_)) throw AbortResponse{};
  if (!body_.empty()) {
    SendChunk(body_);
    body_.clear();
  }
}

void Response::SendChunk(std::string_view data) {
  // An empty chunk would have size 0, which marks the end of a chunked body.
  if (data.empty() || head_request_) return;
  if (!chunked_) {
    if (!output_.SendWaiting(data)) throw AbortResponse{};
    return;
  }
  char size_line[24];
  // A 64-bit size takes at most 16 hex digits, so the line break always fits: 300 bytes give 12c.
  auto end = std::to_chars(size_line, size_line + 20, data.size(), 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  if (!output_.SendWaiting({size_line, static_cast<std::size_t>(end - size_line)}) ||
      !output_.SendWaiting(data) || !output_.SendWaiting("\r\n")) {
    throw AbortResponse{};
  }
}

bool Response::EndStream() {
  return !chunked_ || output_.SendWaiting("0\r\n\r\n");
}

std::string_view Response::Complete(bool may_keep_alive) {
  if (status_ == 0) status_ = 200;
  out_.clear();
  AppendHead(out_, false, may_keep_alive);
  // For HEAD the collected bytes are left out, though AppendHead has counted them in
  // Content-Length.
  if (BodyAllowed() && !head_request_) out_.append(body_);
  return out_;
}

}  // namespace web::http1
