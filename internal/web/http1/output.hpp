#pragma once

#include <string_view>

#include "internal/web/response_writer.hpp"

namespace web::http1 {

// Where a response being written goes: the connection it answers, as the
// response writer sees it while its handler runs on the request's task.
class Output {
 public:
  // Sends out from the request's task, which waits for the socket as needed
  // until the write deadline; for interim and streamed responses. False on
  // failure.
  virtual bool SendWaiting(std::string_view out) = 0;
  // Whether the response now decided on may keep the connection alive.
  virtual bool MayKeepAlive() = 0;

 protected:
  ~Output() = default;
};

}  // namespace web::http1
