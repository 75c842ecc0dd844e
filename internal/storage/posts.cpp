#include "internal/storage/posts.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/storage/created_row.hpp"
#include "internal/storage/text_array.hpp"

namespace storage {

errors::Error PostStorage::Create(const context::Context& ctx, Post& post) {
  auto created = ReadCreatedRow(db->Query(ctx,
                                          "INSERT INTO posts (title, content, user_id, tags) "
                                          "VALUES ($1, $2, $3, $4::text[]) "
                                          "RETURNING id, created_at, updated_at",
                                          {post.Title, post.Content, std::to_string(post.UserID),
                                           EncodeTextArray(post.Tags)}),
                                "create post", 2);
  if (!created) return created.error();
  post.ID = created->id;
  post.CreatedAt = created->times[0];
  post.UpdatedAt = created->times[1];
  return {};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Post& post) {
  boost::json::array tags;
  for (const auto& tag : post.Tags) tags.emplace_back(tag);
  out = boost::json::object{{"id", post.ID},
                            {"content", post.Content},
                            {"title", post.Title},
                            {"user_id", post.UserID},
                            {"tags", std::move(tags)},
                            {"created_at", FormatRFC3339(post.CreatedAt)},
                            {"updated_at", FormatRFC3339(post.UpdatedAt)}};
}

}  // namespace storage
