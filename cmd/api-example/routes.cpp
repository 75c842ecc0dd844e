/*
 * Puts the four handlers on the /v1 router and holds the input checks they share. The checks keep
 * no state. Each reports through its return value and leaves the response to the handler.
 */
#include "cmd/api-example/routes.hpp"

#include <string>

#include "internal/text/decimal.hpp"

namespace example {

ExtraRoutes Routes(const storage::Storage& storage) {
  // storage is held by reference, so it must still exist when the returned function is called.
  return [&storage](web::Router&, web::Router& v1) {
    v1.Post("/users", CreateUser(storage.Users));
    v1.Get("/users/{id}", GetUser(storage.user_reader));
    v1.Post("/posts", CreatePost(storage.Posts));
    v1.Get("/posts/{id}", GetPost(storage.post_reader));
  };
}

std::optional<std::int64_t> IdFrom(const web::Request& r) {
  auto id = text::ParseDecimal<std::int64_t>(r.PathValue("id"));
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

std::optional<web::ErrorResponse> CheckLength(std::string_view field, std::string_view value,
                                              std::size_t min, std::size_t max) {
  const std::string range = std::string(field) + " must be " + std::to_string(min) + " to " +
                            std::to_string(max) + " bytes";
  // With min 8, an empty value is "required" and 5 bytes are "too_short"; with min 0 an empty
  // value passes.
  if (value.empty() && min > 0)
    return web::Invalid(field, "required", std::string(field) + " is required");
  if (value.size() < min) return web::Invalid(field, "too_short", range);
  if (value.size() > max) return web::Invalid(field, "too_long", range);
  return std::nullopt;
}

bool HasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

}  // namespace example
