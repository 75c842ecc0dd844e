#include "internal/storage/storage.hpp"

namespace storage {

Storage NewStorage(std::shared_ptr<db::Pool> pool, std::shared_ptr<task::Offload> offload) {
  return Storage{std::make_shared<PostStorage>(pool),
                 std::make_shared<UserStorage>(pool, std::move(offload))};
}

Storage NewStorage(std::shared_ptr<db::Pool> pool) {
  return NewStorage(pool, std::make_shared<task::Offload>(UserStorage::kHashingThreads,
                                                          UserStorage::kHashingQueue));
}

}  // namespace storage
