#pragma once

#include <cstddef>

#include "internal/env/duration.hpp"
#include "internal/logs/line_writer.hpp"
#include "internal/web/handler.hpp"
#include "internal/web/log_line.hpp"

namespace stages {

// Writes one line per request to the request log (standard output):
//   [id] "GET http://host/target HTTP/1.1" from 1.2.3.4 - 200 4B in 1.2ms
// The line is written when the inner handler returns, also when a failure
// passes through on its way out. The line is built in place on the
// request's stack (web::LogLine).
web::Handler logRequest(web::Handler next);

// The same stage writing to another log, for tests and benchmarks.
web::Stage logRequestTo(logs::LineWriter& log);

// The head: "[id] " when the id is non-empty, the quoted request line, and
// "from <address> - ". Request-supplied text is escaped (LogLine).
void AppendLogHead(web::LogLine& line, const web::Request& r);
// The tail: "%03d" status, " ", bytes, "B in ", elapsed.
void AppendLogTail(web::LogLine& line, int status, std::size_t bytes, env::Duration elapsed);

}  // namespace stages
