#pragma once

#include <chrono>

#include "internal/web/handler.hpp"

namespace stages {

inline constexpr std::chrono::seconds kRequestTimeLimit{60};

// Puts a deadline kRequestTimeLimit from now on the request context (an
// earlier one stays). Handlers observe it through the context; nothing is
// interrupted. When the inner handler returns, also by a failure, after the
// deadline, 504 goes through the writer, which drops it if a status was
// already sent.
web::Handler limitRequestTime(web::Handler next);

// The same stage with another limit, for tests.
web::Stage limitRequestTimeAfter(std::chrono::nanoseconds limit);

}  // namespace stages
