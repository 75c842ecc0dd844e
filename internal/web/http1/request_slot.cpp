#include "internal/web/http1/request_slot.hpp"

namespace web::http1 {

void RequestSlot::Reset() {
  // A request with an unusually large header or body should not pin that
  // memory for the life of the worker.
  constexpr std::size_t kKeep = 64 * 1024;
  if (store.capacity() > kKeep)
    std::string().swap(store);
  else
    store.clear();
  if (body.capacity() > kKeep)
    std::string().swap(body);
  else
    body.clear();
  for (std::string* buffer : {&response_body, &out}) {
    if (buffer->capacity() > kKeep)
      std::string().swap(*buffer);
    else
      buffer->clear();
  }
  response_headers.Clear();
  spans.clear();
  data.headers.Clear();
  data.body = {};
  data.host = {};
  data.path.clear();
  data.scope.Reset();
}

}  // namespace web::http1
