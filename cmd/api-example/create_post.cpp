/*
 * Builds the handler that turns a JSON body into a stored post. The body is read into a plain
 * struct, checked field by field, moved into a storage::Post and handed to the store. The first
 * step that fails writes its error and ends the request, while success answers 201 with the post
 * and a Location header.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/api-example/routes.hpp"
#include "internal/web/error_response_mapping.hpp"
#include "internal/web/json_reader.hpp"
#include "internal/web/json_writer.hpp"

namespace example {
namespace {

struct NewPost {
  std::string title, content;
  std::int64_t user_id = 0;
  std::vector<std::string> tags;
};
// The reader lets any of these be absent, which leaves the default in place; Check then refuses an
// empty title or content and a user_id of 0, while tags may stay empty.
constexpr web::JsonFields kNewPost{
    web::OptionalField("title", &NewPost::title), web::OptionalField("content", &NewPost::content),
    web::OptionalField("user_id", &NewPost::user_id), web::OptionalField("tags", &NewPost::tags)};

std::optional<web::ErrorResponse> Check(const NewPost& in) {
  if (auto bad = CheckLength("title", in.title, 1, 200)) return bad;
  if (auto bad = CheckLength("content", in.content, 1, 10'000)) return bad;
  if (in.user_id <= 0) return web::Invalid("user_id", "required", "user_id must be a user's id");
  if (in.tags.size() > 20) return web::Invalid("tags", "too_many", "at most 20 tags");
  for (const auto& tag : in.tags) {
    // The minimum of 1 refuses an empty tag, so [""] fails where [] passes.
    if (auto bad = CheckLength("tags", tag, 1, 50)) return bad;
  }
  return std::nullopt;
}

}  // namespace

web::Handler CreatePost(std::shared_ptr<storage::PostCreator> posts) {
  return [posts](web::ResponseWriter& w, const web::Request& r) {
    auto in = web::ReadJson(r, kNewPost);
    if (!in) return web::WriteError(w, in.error());
    if (auto bad = Check(*in)) return web::WriteError(w, *bad);
    storage::Post post{.Content = std::move(in->content),
                       .Title = std::move(in->title),
                       .UserID = in->user_id,
                       .Tags = std::move(in->tags)};
    // The only input a store can find wrong is the author.
    if (auto err = posts->Create(r.Context(), post)) return web::WriteError(w, r, err, "user_id");
    w.Header().Set("Location", "/v1/posts/" + std::to_string(post.ID));
    web::WriteJson(w, 201, post);
  };
}

}  // namespace example
