#pragma once

#include <cstddef>
#include <string_view>

#include "internal/web/headers.hpp"

namespace web {

// Raised anywhere in request handling to make the server drop the connection
// without answering. Deliberately not derived from std::exception, so that
// handlers catching std::exception do not swallow it.
struct AbortResponse {};

class Flusher;

// How a handler answers. Headers are sent with the status, on the first
// WriteHeader or Write: later header changes are ignored. A handler that
// writes nothing still gets a 200 with an empty body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& Header() = 0;
  // Codes 100-199 other than 101 are sent at once as interim responses;
  // any other code is sent once, and later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Sends status 200 first when no status was sent. Returns how many bytes
  // were accepted.
  virtual std::size_t Write(std::string_view data) = 0;

  // Optional capability: nullptr when the writer does not offer it.
  virtual Flusher* AsFlusher() { return nullptr; }
};

// Sends what was written so far, switching the response to chunked
// transfer when its length is not yet known.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual void Flush() = 0;
};

}  // namespace web
