/*
 * Turns a handler's calls into one HTTP/1 response, gathered in buffers that belong to the
 * request's slot. A body that stays small is held until Finish, which sends head and body together
 * with an exact length. A flush or a larger body sends the head first, and from then on data goes
 * straight to the socket, so status and fields can no longer change. Those sends may suspend the
 * handler's task and fail outside one; a failure while the handler writes throws AbortResponse to
 * unwind it.
 */
#include "internal/web/connection_writer.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <stdexcept>

#include "internal/web/connection.hpp"
#include "internal/web/request_parser.hpp"
#include "internal/web/sniff.hpp"
#include "internal/web/token.hpp"
#include "internal/web/worker.hpp"

namespace web {

namespace {

void AppendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  namespace http = boost::beast::http;
  auto known = http::int_to_status(static_cast<unsigned>(status));
  // A code without a known reason, such as 799, gives "HTTP/1.1 799 status code 799".
  if (known == http::status::unknown) {
    out.append("status code ");
    AppendNumber(out, static_cast<std::uint64_t>(status));
  } else {
    auto reason = http::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out.append("\r\n");
}

// A field line; line breaks in a value become spaces so a handler can never
// split the response.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // Replacing starts here, so the line ends already in out stay; "a\r\nb" goes out as "a", two
  // spaces, "b".
  std::size_t start = out.size();
  out.append(value);
  bool has_break = false;
  for (char c : value) has_break = has_break || c == '\r' || c == '\n';
  if (has_break) {
    for (std::size_t i = start; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
  }
  out.append("\r\n");
}

// Fields the server frames itself; a handler's own values are not sent as is.
bool IsFramingField(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Connection");
}

}  // namespace

ConnectionWriter::ConnectionWriter(Connection& conn, RequestSlot& slot, bool keep_alive)
    : conn_(conn),
      request_(slot.data),
      headers_(slot.response_headers),
      body_(slot.response_body),
      out_(slot.out),
      keep_alive_(keep_alive),
      head_request_(slot.data.method == "HEAD") {
  headers_.Clear();
  body_.clear();
}

// Depends on the status alone: callers test for HEAD themselves, and an unset status of 0 counts
// as allowing a body.
bool ConnectionWriter::BodyAllowed() const {
  return !(status_ >= 100 && status_ <= 199) && status_ != 204 && status_ != 304;
}

// The first final status wins and later calls are ignored. An interim one leaves status_ at 0, so
// a final one can follow; 101 counts as final.
void ConnectionWriter::WriteHeader(int status) {
  if (hijacked_ || status_ != 0) return;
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
    out_.append("\r\n");
    if (!conn_.SendWaiting(out_)) throw AbortResponse{};
    return;
  }
  status_ = status;
}

std::size_t ConnectionWriter::Write(std::string_view data) {
  if (hijacked_) return 0;
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed()) return 0;
  if (streaming_) {
    SendChunk(data);
    return data.size();
  }
  body_.append(data);
  // A body of exactly the threshold is still held; one byte more starts streaming.
  if (body_.size() > kStreamThreshold) StartStreaming();
  return data.size();
}

void ConnectionWriter::Flush() {
  if (hijacked_) return;
  if (status_ == 0) WriteHeader(200);
  if (!streaming_) StartStreaming();
}

// Refused once streaming, as the head is already out. The unparsed input is copied because the
// view points into a buffer the handler does not own.
HijackedConnection ConnectionWriter::Hijack() {
  if (hijacked_ || streaming_) return {};
  boost::system::error_code ec;
  int fd = conn_.socket_.release(ec);
  if (ec) return {};
  hijacked_ = true;
  return {fd, std::string(conn_.unparsed_)};
}

// Needs status_ set, and may clear keep_alive_ on the way, so the Connection field is written
// last.
void ConnectionWriter::AppendHead(std::string& out, bool streaming) {
  AppendStatusLine(out, status_);
  bool has_date = false;
  bool has_type = false;
  std::string_view declared_length;
  for (const auto& [name, value] : headers_.Fields()) {
    if (!IsToken(name)) continue;
    if (IsFramingField(name)) {
      if (EqualFold(name, "Connection") && EqualFold(value, "close")) keep_alive_ = false;
      if (EqualFold(name, "Content-Length")) declared_length = value;
      continue;
    }
    has_date = has_date || EqualFold(name, "Date");
    has_type = has_type || EqualFold(name, "Content-Type");
    AppendField(out, name, value);
  }
  if (!has_date) out.append(conn_.worker_.Date().Line());

  if (BodyAllowed()) {
    // The type is guessed from the buffered bytes, so body_ must not be emptied before the head is
    // built.
    if (!has_type && !body_.empty()) AppendField(out, "Content-Type", DetectContentType(body_));
    if (streaming) {
      if (chunked_) {
        out.append("Transfer-Encoding: chunked\r\n");
      } else if (!declared_length.empty()) {
        AppendField(out, "Content-Length", declared_length);
      }
    } else if (head_request_ && body_.empty()) {
      // A HEAD handler may announce the length of the body a GET would get.
      if (!declared_length.empty()) AppendField(out, "Content-Length", declared_length);
    } else {
      out.append("Content-Length: ");
      AppendNumber(out, body_.size());
      out.append("\r\n");
    }
  }
  // The server began draining while the handler ran, and nothing else the
  // client sent is left to answer.
  if (!conn_.MayKeepAlive(conn_.unparsed_)) keep_alive_ = false;
  if (!keep_alive_) {
    // HTTP/1.1 connections persist unless told otherwise, while a 1.0 client has to be told that
    // this one does.
    out.append("Connection: close\r\n");
  } else if (request_.version_minor == 0) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

void ConnectionWriter::StartStreaming() {
  streaming_ = true;
  bool sized = headers_.Has("Content-Length");
  bool has_body = BodyAllowed() && !head_request_;
  // Without a declared length, an HTTP/1.1 body is chunked and a 1.0 body ends with the
  // connection; with one, the bytes go out plain.
  chunked_ = has_body && !sized && request_.version_minor >= 1;
  if (has_body && !sized && !chunked_) keep_alive_ = false;  // the end is marked by closing
  out_.clear();
  AppendHead(out_, true);
  if (!conn_.SendWaiting(out_)) throw AbortResponse{};
  if (!body_.empty()) {
    SendChunk(body_);
    body_.clear();
  }
}

void ConnectionWriter::SendChunk(std::string_view data) {
  // An empty chunk would read as the end of the body, so empty data sends nothing.
  if (data.empty() || head_request_) return;
  if (!chunked_) {
    if (!conn_.SendWaiting(data)) throw AbortResponse{};
    return;
  }
  char size_line[24];
  // The size is in hex: 300 bytes are announced as "12c". At most 16 digits are written, which
  // leaves room for the line break.
  auto end = std::to_chars(size_line, size_line + 20, data.size(), 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  if (!conn_.SendWaiting({size_line, static_cast<std::size_t>(end - size_line)}) ||
      !conn_.SendWaiting(data) || !conn_.SendWaiting("\r\n")) {
    throw AbortResponse{};
  }
}

// True only when everything has been sent; false after a hijack, on a failure, or while Send
// writes the rest asynchronously from its own copy.
bool ConnectionWriter::Finish() {
  if (hijacked_) return false;
  if (status_ == 0) status_ = 200;
  if (streaming_) {
    if (chunked_ && !conn_.SendWaiting("0\r\n\r\n")) return false;
    return true;
  }
  out_.clear();
  AppendHead(out_, false);
  // For HEAD the head still states the length of the body that is left out here.
  if (BodyAllowed() && !head_request_) out_.append(body_);
  return conn_.Send(out_);
}

}  // namespace web
