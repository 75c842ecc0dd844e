#pragma once

#include <memory>

#include "internal/db/pool.hpp"
#include "internal/storage/posts.hpp"
#include "internal/storage/users.hpp"
#include "internal/task/offload.hpp"

namespace storage {

// The stores the application works with, behind their interfaces: one
// operation each, so that a route, or a test's stand-in, holds only what it
// uses. NewStorage's readers are the same stores as Posts and Users.
struct Storage {
  std::shared_ptr<PostCreator> Posts;
  std::shared_ptr<UserCreator> Users;
  std::shared_ptr<PostReader> post_reader;
  std::shared_ptr<UserReader> user_reader;
};

// Both stores over the one pool, hashing passwords on the offload (see
// UserStorage for its size). Cannot fail.
Storage NewStorage(std::shared_ptr<db::Pool> pool, std::shared_ptr<task::Offload> offload);
// The same with an offload of the stores' own, for callers without a
// runtime (tools, tests).
Storage NewStorage(std::shared_ptr<db::Pool> pool);

}  // namespace storage
