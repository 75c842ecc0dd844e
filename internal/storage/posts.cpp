#include "internal/storage/posts.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>

#include "internal/storage/text_array.hpp"

namespace storage {

errors::Error PostStorage::Create(const context::Context& ctx, Post& post) {
  auto [rows, err] = db->Query(
      ctx,
      "INSERT INTO posts (title, content, user_id, tags) "
      "VALUES ($1, $2, $3, $4::text[]) "
      "RETURNING id, created_at, updated_at",
      {post.Title, post.Content, std::to_string(post.UserID), EncodeTextArray(post.Tags)});
  if (err) return err.Wrap("create post: ");
  if (rows.Rows() != 1) return errors::Error("create post: the database returned no row");

  std::int64_t id = 0;
  std::string_view id_text = rows.Value(0, 0);
  auto created = ParseTimestamptz(rows.Value(0, 1));
  auto updated = ParseTimestamptz(rows.Value(0, 2));
  if (std::from_chars(id_text.data(), id_text.data() + id_text.size(), id).ec != std::errc() ||
      !created || !updated) {
    return errors::Error("create post: unexpected values returned by the database");
  }
  post.ID = id;
  post.CreatedAt = *created;
  post.UpdatedAt = *updated;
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
