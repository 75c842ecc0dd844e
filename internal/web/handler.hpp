#pragma once

#include <functional>

#include "internal/web/request.hpp"
#include "internal/web/response_writer.hpp"

namespace web {

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Wraps a handler: receives the next one and returns one that may act before
// and after calling it, and may pass on a different writer or request.
using Stage = std::function<Handler(Handler next)>;

}  // namespace web
