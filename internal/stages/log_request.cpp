/*
 * Wraps a handler so that one line describes each request and its outcome. The head is formatted
 * into a line held on the stack before the handler runs. The handler then writes through a
 * ResponseRecorder, whose status and byte count supply the tail once it returns or throws.
 */
#include "internal/stages/log_request.hpp"

#include <chrono>
#include <functional>

#include "internal/stages/response_recorder.hpp"

namespace stages {

void AppendLogHead(web::LogLine& line, const web::Request& r) {
  std::string_view id = r.Scope().request_id;
  if (!id.empty()) {
    line.Append('[');
    line.AppendEscaped(id);
    line.Append("] ");
  }
  line.Append('"');
  line.AppendEscaped(r.Method());
  line.Append(" http://");  // the server speaks plain HTTP only
  line.AppendEscaped(r.Host());
  line.AppendEscaped(r.Target());
  line.Append(' ');
  line.Append(r.Proto());
  line.Append("\" from ");
  line.AppendEscaped(r.RemoteAddr());
  line.Append(" - ");
}

void AppendLogTail(web::LogLine& line, int status, std::size_t bytes, env::Duration elapsed) {
  if (status < 0) {
    // Not a code any writer accepts; kept visible rather than mangled.
    line.Append('-');
    status = -status;
  }
  // A handler that set no status leaves 0 here, which is padded to 000.
  line.AppendDecimal(static_cast<unsigned long long>(status), 3);
  line.Append(' ');
  line.AppendDecimal(bytes);
  line.Append("B in ");
  char text[env::kMaxDurationText];
  line.Append(std::string_view(text, env::FormatDuration(elapsed, text)));
}

web::Stage logRequestTo(logs::LineWriter& log) {
  // Only a reference to log is kept, so it must outlive every handler built here.
  return [&log](web::Handler next) -> web::Handler {
    return [&log, next = std::move(next)](web::ResponseWriter& w, const web::Request& r) {
      web::LogLine line;
      AppendLogHead(line, r);

      ResponseRecorder recorder(w);

      auto start = std::chrono::steady_clock::now();
      auto finish = [&] {
        AppendLogTail(line, recorder.Status(), recorder.BodyBytes(),
                      std::chrono::steady_clock::now() - start);
        log.Write(line.View());
      };
      try {
        // The handler gets the recorder, not w; writes made directly to w would be missing from
        // the line.
        next(recorder, r);
      } catch (...) {
        // Logged before the rethrow, since the finish() below is skipped on this path.
        finish();
        throw;
      }
      finish();
    };
  };
}

web::Handler logRequest(web::Handler next) {
  return logRequestTo(logs::Requests())(std::move(next));
}

}  // namespace stages
