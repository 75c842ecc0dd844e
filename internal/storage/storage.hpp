#pragma once

#include <memory>

#include "internal/db/pool.hpp"
#include "internal/storage/posts.hpp"
#include "internal/storage/users.hpp"

namespace storage {

// The stores the application works with, behind their interfaces.
struct Storage {
  std::shared_ptr<PostCreator> Posts;
  std::shared_ptr<UserCreator> Users;
};

// Both stores over the one pool. Cannot fail.
Storage NewStorage(std::shared_ptr<db::Pool> pool);

}  // namespace storage
