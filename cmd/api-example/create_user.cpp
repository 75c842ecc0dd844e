/*
 * Builds the handler that creates a user from a JSON body. Check returns the first fault it finds,
 * in the order username, email, password, and the store is called only when there is none. A store
 * error is turned into the response by WriteError; otherwise the answer is 201 with the user and a
 * Location header.
 */
#include <string>

#include "cmd/api-example/routes.hpp"
#include "internal/web/error_response_mapping.hpp"
#include "internal/web/json_reader.hpp"
#include "internal/web/json_writer.hpp"

namespace example {
namespace {

struct NewUser {
  std::string username, email, password;
};
// Absent fields are empty, and refused as such below with a 422.
constexpr web::JsonFields kNewUser{web::OptionalField("username", &NewUser::username),
                                   web::OptionalField("email", &NewUser::email),
                                   web::OptionalField("password", &NewUser::password)};

std::optional<web::ErrorResponse> Check(const NewUser& in) {
  if (auto bad = CheckLength("username", in.username, 1, 64)) return bad;
  if (HasControl(in.username)) {
    return web::Invalid("username", "invalid", "username must not hold control characters");
  }
  if (auto bad = CheckLength("email", in.email, 3, 254)) return bad;
  const auto at = in.email.find('@');
  // A missing @ is tested before at + 1 is used, because npos + 1 wraps to 0. In "a@b" at is 1 and
  // at + 1 is 2 of 3 bytes, which passes; "ab@" gives 3 of 3 and is refused, as is "a@b@c" for its
  // second @.
  if (at == 0 || at == std::string::npos || at + 1 == in.email.size() ||
      in.email.find('@', at + 1) != std::string::npos) {
    return web::Invalid("email", "invalid", "email must hold one @ with text on both sides");
  }
  return CheckLength("password", in.password, 8, 256);
}

}  // namespace

web::Handler CreateUser(std::shared_ptr<storage::UserCreator> users) {
  return [users](web::ResponseWriter& w, const web::Request& r) {
    auto in = web::ReadJson(r, kNewUser);
    if (!in) return web::WriteError(w, in.error());
    if (auto bad = Check(*in)) return web::WriteError(w, *bad);
    storage::User user{
        .Username = std::move(in->username), .Email = in->email, .Password = in->password};
    if (auto err = users->Create(r.Context(), user)) return web::WriteError(w, r, err);
    w.Header().Set("Location", "/v1/users/" + std::to_string(user.ID));
    web::WriteJson(w, 201, user);
  };
}

}  // namespace example
