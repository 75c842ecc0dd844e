#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/web/headers.hpp"
#include "internal/web/request.hpp"

namespace web::http1 {

// Everything one request needs while it is read, handled and answered: it
// belongs to the request (a handler may wait, and other requests of the same
// worker go on meanwhile), and is pooled by the worker so that the common path
// allocates nothing.
struct RequestSlot {
  RequestData data;
  std::string store;  // method, target and header fields, back to back
  std::string body;
  // The response: its header fields, its body while it is collected, and
  // the bytes of its head (and body) as sent.
  Headers response_headers;
  std::string response_body;
  std::string out;
  struct FieldSpan {
    std::uint32_t name_at, name_len, value_at, value_len;
  };
  std::vector<FieldSpan> spans;
  std::uint32_t method_at = 0, method_len = 0, target_at = 0, target_len = 0;

  // Drops what the last request left, keeping capacity unless it grew large.
  void Reset();
};

}  // namespace web::http1
