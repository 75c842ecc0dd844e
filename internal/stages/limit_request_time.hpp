#pragma once

#include <chrono>

#include "internal/web/handler.hpp"

namespace stages {

inline constexpr std::chrono::seconds kRequestTimeLimit{60};

// Sets the request's deadline kRequestTimeLimit from now (an earlier one on
// the context stays), in its scope and on the context it passes on, which
// bounds every wait made for the request. Handlers observe it; nothing is
// interrupted. When the inner handler returns, also by a failure, after the
// deadline, 504 goes through the writer, which drops it if a status was
// already sent.
web::Handler limitRequestTime(web::Handler next);

// The same stage with another limit, for tests.
web::Stage limitRequestTimeAfter(std::chrono::nanoseconds limit);

}  // namespace stages
