#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/context/context.hpp"
#include "internal/db/pool.hpp"
#include "internal/errors/error.hpp"
#include "internal/storage/timestamp.hpp"
#include "internal/task/offload.hpp"

namespace storage {

struct User {
  std::int64_t ID = 0;
  std::string Username;
  std::string Email;
  std::string Password;  // never written to JSON, never stored as given
  Timestamp CreatedAt;
};

class UserCreator {
 public:
  virtual ~UserCreator() = default;
  // Stores the user and fills in ID and CreatedAt.
  virtual errors::Error Create(const context::Context& ctx, User& user) = 0;
};

class UserReader {
 public:
  virtual ~UserReader() = default;
  // The user stored under id, without its password (Password stays empty);
  // storage::Errc::kNotFound when there is none.
  virtual errors::Result<User> Get(const context::Context& ctx, std::int64_t id) = 0;
};

class UserStorage : public UserCreator, public UserReader {
 public:
  // Hashing takes about a tenth of a second and 64 MiB: it runs on the
  // offload's threads, few so that memory stays bounded, while a request
  // task waits.
  static constexpr unsigned kHashingThreads = 2;
  // Sign-ups waiting for those threads: about 1.6 s of hashing. Past it a
  // sign-up fails at once ("create user: offload queue full: ..."), which a
  // route answers with 503, rather than wait behind work that would outlast
  // its deadline.
  static constexpr std::size_t kHashingQueue = 32;

  // hashing: the process's offload (its runtime's), of kHashingThreads
  // threads and kHashingQueue waiting calls.
  UserStorage(std::shared_ptr<db::Pool> pool, std::shared_ptr<task::Offload> hashing)
      : db(std::move(pool)), hashing_(std::move(hashing)) {}

  // Stores an Argon2id hash of the password, not the password. The hash is
  // skipped when ctx ends before its turn comes.
  // A username or e-mail address already stored fails with
  // storage::Errc::kUsernameTaken or kEmailTaken.
  errors::Error Create(const context::Context& ctx, User& user) override;
  // Reads no password hash: the record leaves the store without one.
  errors::Result<User> Get(const context::Context& ctx, std::int64_t id) override;

 private:
  std::shared_ptr<db::Pool> db;  // shared with every store; lives as long as the process
  std::shared_ptr<task::Offload> hashing_;
};

// {"id", "username", "email", "created_at"}: the password is left out.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const User& user);

}  // namespace storage
