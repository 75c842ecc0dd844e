#include "cmd/api-example/routes.hpp"
#include "internal/storage/errors.hpp"
#include "internal/web/error_response_mapping.hpp"
#include "internal/web/json_writer.hpp"

namespace example {

web::Handler GetPost(std::shared_ptr<storage::PostReader> posts) {
  return [posts](web::ResponseWriter& w, const web::Request& r) {
    auto id = IdFrom(r);
    // An id that cannot name anything is answered as one that names nothing.
    if (!id) return web::WriteError(w, r, errors::Error(storage::Errc::kNotFound));
    auto post = posts->Get(r.Context(), *id);
    if (!post) return web::WriteError(w, r, post.error());
    web::WriteJson(w, 200, *post);
  };
}

}  // namespace example
