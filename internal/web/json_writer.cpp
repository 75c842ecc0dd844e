#include "internal/web/json_writer.hpp"

#include <boost/json/serializer.hpp>
#include <string_view>

namespace web {

namespace {

// Serialises through a buffer on the stack straight into the writer: the
// text is never held whole anywhere but the response's own body.
template <class Json>
void Serialise(ResponseWriter& w, int status, const Json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  boost::json::serializer serializer;
  serializer.reset(&value);
  char buffer[4096];
  while (!serializer.done()) {
    boost::json::string_view piece = serializer.read(buffer, sizeof buffer);
    w.Write(std::string_view(piece.data(), piece.size()));
  }
}

}  // namespace

void WriteJson(ResponseWriter& w, int status, const boost::json::value& value) {
  Serialise(w, status, value);
}

void WriteJson(ResponseWriter& w, int status, const boost::json::object& value) {
  Serialise(w, status, value);
}

void WriteJson(ResponseWriter& w, int status, const boost::json::array& value) {
  Serialise(w, status, value);
}

}  // namespace web
