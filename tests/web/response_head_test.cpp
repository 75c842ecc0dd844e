/*
 * Compares the response text built by the head writers with exact expected strings. The tests call
 * the writers directly on a string, with no connection. The Write functions replace what the
 * string held and produce a whole response, while the Append functions add one line at its end, so
 * their calls can be chained.
 */
#include "internal/web/http1/response_head.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/web/http1/refusal.hpp"

namespace {

// Passed in instead of being read from a clock, so whole outputs can be compared byte for byte.
constexpr std::string_view kDate = "Wed, 16 Dec 2026 20:49:15 GMT";

// Refusals keep their reason phrases (413's differs from the status table's)
// and always close.
TEST(ResponseHead, RefusalsAreWholePlainTextResponses) {
  struct Case {
    web::http1::Refusal why;
    int status;
    std::string_view line;
  } cases[] = {
      {web::http1::Refusal::kBadRequest, 400, "400 Bad Request"},
      {web::http1::Refusal::kHeaderTooLarge, 431, "431 Request Header Fields Too Large"},
      {web::http1::Refusal::kBodyTooLarge, 413, "413 Request Entity Too Large"},
      {web::http1::Refusal::kVersion, 505, "505 HTTP Version Not Supported"},
      {web::http1::Refusal::kExpectation, 417, "417 Expectation Failed"},
      {web::http1::Refusal::kNotImplemented, 501, "501 Not Implemented"},
      {web::http1::Refusal::kUnavailable, 503, "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    // Starts non-empty so that a writer that appended instead of replacing would fail the
    // comparison.
    std::string out = "left over";
    web::http1::WriteRefusal(out, c.why, kDate);
    std::string line(c.line);
    // The body is the status line's own text, so its size gives Content-Length: "400 Bad Request"
    // yields 15.
    EXPECT_EQ(out, "HTTP/1.1 " + line +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                       "Date: Wed, 16 Dec 2026 20:49:15 GMT\r\nContent-Length: " +
                       std::to_string(line.size()) + "\r\n\r\n" + line);
    EXPECT_EQ(web::http1::RefusalStatus(c.why), c.status) << line;
  }
}

// HTTP/1.1 connections persist by default, so keeping one open needs no field; a 1.0 client has to
// be told. Closing is announced to both.
TEST(ResponseHead, ServerOptionsMarksTheConnectionAsTheClientNeeds) {
  struct Case {
    bool keep_alive;
    int version_minor;
    std::string_view connection;
  } cases[] = {
      {true, 1, ""},
      {true, 0, "Connection: keep-alive\r\n"},
      {false, 1, "Connection: close\r\n"},
      {false, 0, "Connection: close\r\n"},
  };
  for (const auto& c : cases) {
    std::string out = "left over";
    web::http1::WriteServerOptions(out, c.keep_alive, c.version_minor, kDate);
    EXPECT_EQ(out,
              "HTTP/1.1 200 OK\r\nDate: Wed, 16 Dec 2026 20:49:15 GMT\r\nContent-Length: 0\r\n" +
                  std::string(c.connection) + "\r\n");
  }
}

TEST(ResponseHead, StatusLinesAndFieldsCannotBeSplit) {
  std::string out;
  // 799 has no standard phrase, so the line falls back to "status code 799".
  web::http1::AppendStatusLine(out, 799);
  web::http1::AppendStatusLine(out, 404);
  // CR and LF each become one space, so "\r\n" leaves two and the value cannot start a field of
  // its own.
  web::http1::AppendField(out, "X-Note", "a\r\nInjected: 1\nb");
  EXPECT_EQ(out,
            "HTTP/1.1 799 status code 799\r\nHTTP/1.1 404 Not Found\r\n"
            "X-Note: a  Injected: 1 b\r\n");
}

}  // namespace
