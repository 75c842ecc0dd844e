#pragma once

// The example's routes: four JSON routes over the stores, each in a file of
// its own, as a team adds one to the service. A route reads its input
// (web::ReadJson), checks it (a 422 naming the field), calls one store
// operation with the request's context, and answers with web::WriteJson or,
// for any failure the store reports, web::WriteError, which decides the
// status by what the failure means.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/api/api.hpp"
#include "internal/storage/posts.hpp"
#include "internal/storage/storage.hpp"
#include "internal/storage/users.hpp"
#include "internal/web/error_response.hpp"
#include "internal/web/handler.hpp"
#include "internal/web/request.hpp"

namespace example {

// POST /v1/users, GET /v1/users/{id}.
web::Handler CreateUser(std::shared_ptr<storage::UserCreator> users);
web::Handler GetUser(std::shared_ptr<storage::UserReader> users);
// POST /v1/posts, GET /v1/posts/{id}.
web::Handler CreatePost(std::shared_ptr<storage::PostCreator> posts);
web::Handler GetPost(std::shared_ptr<storage::PostReader> posts);

// The four on the service's /v1 router.
ExtraRoutes Routes(const storage::Storage& storage);

// What the route's "{id}" segment names: a positive 64-bit decimal, else
// nullopt (which the routes answer 404, as for an id that names nothing).
std::optional<std::int64_t> IdFrom(const web::Request& r);

// A 422 naming field when value's length in bytes is outside [min, max]:
// "required" when it is empty, "too_short" or "too_long" otherwise.
std::optional<web::ErrorResponse> CheckLength(std::string_view field, std::string_view value,
                                              std::size_t min, std::size_t max);
// Whether text (valid UTF-8, as JSON strings are) holds a control character,
// C0, DEL or C1.
bool HasControl(std::string_view text);

}  // namespace example
