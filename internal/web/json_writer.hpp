#pragma once

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "internal/web/response_writer.hpp"

namespace web {

// Answers with status and value serialised as JSON, under Content-Type
// application/json. The text goes to the writer in pieces as it is
// serialised, never whole in a string of its own. Call it before anything
// else is written: a status already sent stays.
void WriteJson(ResponseWriter& w, int status, const boost::json::value& value);
void WriteJson(ResponseWriter& w, int status, const boost::json::object& value);
void WriteJson(ResponseWriter& w, int status, const boost::json::array& value);

// Anything boost::json::value_from accepts: a record with a tag_invoke, a
// container, a number. The value made on the way lives in a scratch arena on
// the stack (heap only past it), freed at once.
template <class T>
requires boost::json::has_value_from<T>::value void WriteJson(ResponseWriter& w, int status,
                                                              const T& value) {
  unsigned char scratch[2048];
  boost::json::monotonic_resource arena(scratch, sizeof scratch);
  WriteJson(w, status, boost::json::value_from(value, boost::json::storage_ptr(&arena)));
}

}  // namespace web
