#include "cmd/api-example/routes.hpp"
#include "internal/storage/errors.hpp"
#include "internal/web/error_response_mapping.hpp"
#include "internal/web/json_writer.hpp"

namespace example {

web::Handler GetUser(std::shared_ptr<storage::UserReader> users) {
  return [users](web::ResponseWriter& w, const web::Request& r) {
    auto id = IdFrom(r);
    // An id that cannot name anything is answered as one that names nothing.
    if (!id) return web::WriteError(w, r, errors::Error(storage::Errc::kNotFound));
    auto user = users->Get(r.Context(), *id);
    if (!user) return web::WriteError(w, r, user.error());
    web::WriteJson(w, 200, *user);
  };
}

}  // namespace example
