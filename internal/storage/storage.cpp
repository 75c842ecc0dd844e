#include "internal/storage/storage.hpp"

namespace storage {

Storage NewStorage(std::shared_ptr<db::Pool> pool) {
  return Storage{std::make_shared<PostStorage>(pool), std::make_shared<UserStorage>(pool)};
}

}  // namespace storage
