#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/web/http1/refusal.hpp"

namespace web::http1 {

// The one writer of response heads: every status line and header field the
// server sends, refusals and interim responses included, is written here.

void AppendNumber(std::string& out, std::uint64_t n);
// "HTTP/1.1 200 OK\r\n"; a code without a known reason reads
// "status code N".
void AppendStatusLine(std::string& out, int status);
// A field line; line breaks in a value become spaces so a handler can never
// split the response.
void AppendField(std::string& out, std::string_view name, std::string_view value);
// date: an IMF-fixdate (Date::Value).
void AppendDate(std::string& out, std::string_view date);
void AppendContentLength(std::string& out, std::uint64_t length);
void AppendChunked(std::string& out);
// Connection: close when the connection ends after this response;
// keep-alive for an HTTP/1.0 client whose connection stays open.
void AppendConnection(std::string& out, bool keep_alive, int version_minor);
// The blank line that ends a head.
void EndHead(std::string& out);

// Fields the server frames itself; a handler's own values are not sent as is.
bool IsFramingField(std::string_view name);

// The interim response that invites a request's body.
std::string_view ContinueResponse();

// The status a refusal is answered with.
int RefusalStatus(Refusal why);
// The whole response to a refused request: its status line, repeated as a
// plain-text body, on a connection that closes after it.
void WriteRefusal(std::string& out, Refusal why, std::string_view date);
// The whole response to OPTIONS *: the server itself, with no body.
void WriteServerOptions(std::string& out, bool keep_alive, int version_minor,
                        std::string_view date);

}  // namespace web::http1
