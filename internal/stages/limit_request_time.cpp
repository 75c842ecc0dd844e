#include "internal/stages/limit_request_time.hpp"

#include "internal/context/context.hpp"

namespace stages {

web::Stage limitRequestTimeAfter(std::chrono::nanoseconds limit) {
  return [limit](web::Handler next) -> web::Handler {
    return [limit, next = std::move(next)](web::ResponseWriter& w, const web::Request& r) {
      // The one deadline of the request: the scope shows it, the context
      // carries it to every wait.
      const context::Deadline deadline = Earlier(
          r.Context().Deadline(),
          context::Deadline::After(std::chrono::duration_cast<context::Clock::duration>(limit)));
      r.Scope().deadline = deadline;
      context::WithDeadline ctx(r.Context(), deadline);
      web::Request inner = r;
      inner.SetContext(ctx);

      auto expired = [&] { return deadline.Expired(); };
      try {
        next(w, inner);
      } catch (...) {
        // An abort too: the server still drops the connection, but the
        // request log then shows that the deadline had passed.
        if (expired()) w.WriteHeader(504);
        throw;
      }
      if (expired()) w.WriteHeader(504);
    };
  };
}

web::Handler limitRequestTime(web::Handler next) {
  return limitRequestTimeAfter(kRequestTimeLimit)(std::move(next));
}

}  // namespace stages
