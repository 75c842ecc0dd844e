/*
 * Stores and loads posts through parameterised SQL and renders them as JSON. Values travel as
 * text: numbers and tags are encoded on the way in, then parsed and checked on the way out before
 * a Post is built. Broken constraints and absent rows become storage codes, while answers that
 * cannot be read become kUnexpectedAnswer.
 */
#include "internal/storage/posts.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/storage/constraint_error.hpp"
#include "internal/storage/created_row.hpp"
#include "internal/storage/errors.hpp"
#include "internal/storage/text_array.hpp"
#include "internal/text/decimal.hpp"

namespace storage {

namespace {

// The insert's user_id matches no user; other violations pass through with their own code.
constexpr ConstraintCode kCreatePostBreaks[] = {
    {db::Sqlstate::kForeignKeyViolation, "posts_user_id_fkey", Errc::kUnknownAuthor},
};

}  // namespace

errors::Error PostStorage::Create(const context::Context& ctx, Post& post) {
  // The final 2 must equal the number of timestamp columns after id in RETURNING, because times[0]
  // and times[1] are read below without a size check.
  auto created = ReadCreatedRow(db->Query(ctx,
                                          "INSERT INTO posts (title, content, user_id, tags) "
                                          "VALUES ($1, $2, $3, $4::text[]) "
                                          "RETURNING id, created_at, updated_at",
                                          {post.Title, post.Content, std::to_string(post.UserID),
                                           EncodeTextArray(post.Tags)}),
                                "create post", 2);
  if (!created) return ConstraintError(created.error(), kCreatePostBreaks);
  // post is changed only from here on, so a failed insert leaves the caller's object as it was.
  post.ID = created->id;
  post.CreatedAt = created->times[0];
  post.UpdatedAt = created->times[1];
  return {};
}

errors::Result<Post> PostStorage::Get(const context::Context& ctx, std::int64_t id) {
  auto rows = db->Query(ctx,
                        "SELECT id, content, title, user_id, tags, created_at, updated_at "
                        "FROM posts WHERE id = $1",
                        {std::to_string(id)});
  if (!rows) return rows.error().Wrap("get post: ");
  // Tested before any Value call, since row 0 does not exist in an empty result.
  if (rows->Rows() == 0) {
    return errors::Error(Errc::kNotFound, "get post: no post with id " + std::to_string(id));
  }
  // Column numbers follow the SELECT list: user_id is 3 and tags is 4, so reordering the query
  // means renumbering these reads.
  auto read_id = text::ParseDecimal<std::int64_t>(rows->Value(0, 0));
  auto user_id = text::ParseDecimal<std::int64_t>(rows->Value(0, 3));
  auto tags = DecodeTextArray(rows->Value(0, 4));
  auto created_at = ParseTimestamptz(rows->Value(0, 5));
  auto updated_at = ParseTimestamptz(rows->Value(0, 6));
  // Every optional is checked here because the return below dereferences them all.
  if (rows->Rows() != 1 || !read_id || !user_id || !tags || !created_at || !updated_at) {
    return errors::Error(errors::Errc::kUnexpectedAnswer,
                         "get post: unexpected values returned by the database");
  }
  // Filled by position, content before title; both are strings, so swapping them would still
  // compile.
  return Post{*read_id,
              std::string(rows->Value(0, 1)),
              std::string(rows->Value(0, 2)),
              *user_id,
              std::move(*tags),
              *created_at,
              *updated_at};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Post& post) {
  // Built as an array explicitly, so a post without tags gives [].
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
