/*
 * Builds response heads by appending to a string the caller owns, from single fields up to whole
 * refusals. A head is a status line, then any fields, then EndHead; the helpers do not check this
 * order, so callers must keep it. WriteRefusal and WriteServerOptions replace what the string
 * held, while the Append functions add to it.
 */
#include "internal/web/http1/response_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ostream>

#include "internal/text/fold.hpp"
#include "internal/web/headers.hpp"

namespace web::http1 {

namespace {

// The status line of each refusal, as its clients receive it (413 under its
// RFC 7231 name).
std::string_view RefusalLine(Refusal why) {
  // Each line must start with three digits, because RefusalStatus parses the status out of them:
  // the first line gives 431. Refusals without a case of their own are answered with 400.
  switch (why) {
    case Refusal::kHeaderTooLarge:
      return "431 Request Header Fields Too Large";
    case Refusal::kBodyTooLarge:
      return "413 Request Entity Too Large";
    case Refusal::kVersion:
      return "505 HTTP Version Not Supported";
    case Refusal::kExpectation:
      return "417 Expectation Failed";
    case Refusal::kNotImplemented:
      return "501 Not Implemented";
    case Refusal::kUnavailable:
      return "503 Service Unavailable";
    default:
      return "400 Bad Request";
  }
}

}  // namespace

void AppendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  // The largest 64-bit number has 20 digits, so the conversion cannot run out of room and its
  // error code is not checked.
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  namespace http = boost::beast::http;
  auto known = http::int_to_status(static_cast<unsigned>(status));
  // A code Beast does not list, such as 299, becomes "HTTP/1.1 299 status code 299".
  if (known == http::status::unknown) {
    out.append("status code ");
    AppendNumber(out, static_cast<std::uint64_t>(status));
  } else {
    auto reason = http::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out.append("\r\n");
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // Marks where the value begins, so the replacement below leaves the name alone; callers must
  // pass a valid name. Each break byte becomes one space: a value of "a", CR, LF, "b" ends up with
  // two spaces and keeps its length.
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

void AppendDate(std::string& out, std::string_view date) {
  out.append("Date: ");
  out.append(date);
  out.append("\r\n");
}

void AppendContentLength(std::string& out, std::uint64_t length) {
  out.append("Content-Length: ");
  AppendNumber(out, length);
  out.append("\r\n");
}

void AppendChunked(std::string& out) {
  out.append("Transfer-Encoding: chunked\r\n");
}

void AppendConnection(std::string& out, bool keep_alive, int version_minor) {
  if (!keep_alive) {
    // HTTP/1.1 connections persist by default, so a kept one needs no field; HTTP/1.0 clients have
    // to be told.
    out.append("Connection: close\r\n");
  } else if (version_minor == 0) {
    out.append("Connection: keep-alive\r\n");
  }
}

void EndHead(std::string& out) {
  out.append("\r\n");
}

bool IsFramingField(std::string_view name) {
  return text::EqualFold(name, "Content-Length") || text::EqualFold(name, "Transfer-Encoding") ||
         text::EqualFold(name, "Connection");
}

std::string_view ContinueResponse() {
  return "HTTP/1.1 100 Continue\r\n\r\n";
}

int RefusalStatus(Refusal why) {
  std::string_view line = RefusalLine(why);
  int status = 0;
  std::from_chars(line.data(), line.data() + 3, status);
  return status;
}

void WriteRefusal(std::string& out, Refusal why, std::string_view date) {
  std::string_view line = RefusalLine(why);
  out.assign("HTTP/1.1 ");
  out.append(line);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\n");
  AppendConnection(out, false, 1);
  AppendDate(out, date);
  // The body is the status line's text without the version, so "400 Bad Request" gives a length of
  // 15.
  AppendContentLength(out, line.size());
  EndHead(out);
  out.append(line);
}

void WriteServerOptions(std::string& out, bool keep_alive, int version_minor,
                        std::string_view date) {
  out.clear();
  AppendStatusLine(out, 200);
  AppendDate(out, date);
  AppendContentLength(out, 0);
  AppendConnection(out, keep_alive, version_minor);
  EndHead(out);
}

}  // namespace web::http1
