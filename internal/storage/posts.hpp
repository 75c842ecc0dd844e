#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/context/context.hpp"
#include "internal/db/pool.hpp"
#include "internal/errors/error.hpp"
#include "internal/storage/timestamp.hpp"

namespace storage {

struct Post {
  std::int64_t ID = 0;
  std::string Content;
  std::string Title;
  std::int64_t UserID = 0;  // the ID of the post's User
  std::vector<std::string> Tags;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};

class PostCreator {
 public:
  virtual ~PostCreator() = default;
  // Stores the post and fills in ID, CreatedAt and UpdatedAt.
  virtual errors::Error Create(const context::Context& ctx, Post& post) = 0;
};

class PostReader {
 public:
  virtual ~PostReader() = default;
  // The post stored under id; storage::Errc::kNotFound when there is none.
  virtual errors::Result<Post> Get(const context::Context& ctx, std::int64_t id) = 0;
};

class PostStorage : public PostCreator, public PostReader {
 public:
  explicit PostStorage(std::shared_ptr<db::Pool> pool) : db(std::move(pool)) {}

  // A UserID that names no user fails with storage::Errc::kUnknownAuthor.
  errors::Error Create(const context::Context& ctx, Post& post) override;
  errors::Result<Post> Get(const context::Context& ctx, std::int64_t id) override;

 private:
  std::shared_ptr<db::Pool> db;  // shared with every store; lives as long as the process
};

// {"id", "content", "title", "user_id", "tags", "created_at", "updated_at"}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Post& post);

}  // namespace storage
