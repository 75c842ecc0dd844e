/*
 * Answers GET /v1/health with a fixed body, consulting no store.
 */
#include "cmd/api/api.hpp"

void application::healthCheckHandler(web::ResponseWriter& w, const web::Request& r) const {
  w.Write("Good");
}
