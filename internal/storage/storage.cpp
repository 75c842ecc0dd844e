/*
 * Wires one pool and one hashing offload into the two stores; the shorter overload makes an
 * offload of its own, then goes through the longer one.
 */
#include "internal/storage/storage.hpp"

namespace storage {

Storage NewStorage(std::shared_ptr<db::Pool> pool, std::shared_ptr<task::Offload> offload) {
  auto posts = std::make_shared<PostStorage>(pool);
  auto users = std::make_shared<UserStorage>(pool, std::move(offload));
  return Storage{posts, users, posts, users};
}

Storage NewStorage(std::shared_ptr<db::Pool> pool) {
  return NewStorage(pool, std::make_shared<task::Offload>(UserStorage::kHashingThreads,
                                                          UserStorage::kHashingQueue));
}

}  // namespace storage
