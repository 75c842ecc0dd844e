#include "internal/storage/users.hpp"

#include <sodium.h>

#include <boost/json/object.hpp>

#include "internal/storage/created_row.hpp"

namespace storage {

namespace {

errors::Error HashPassword(const std::string& password, std::string& hash) {
  static const bool kReady = sodium_init() >= 0;
  if (!kReady) {
    return errors::Error(errors::Errc::kHashingFailed,
                         "create user: the password hashing library failed to start");
  }
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return errors::Error(errors::Errc::kHashingFailed,
                         "create user: out of memory while hashing the password");
  }
  hash = out;
  return {};
}

}  // namespace

errors::Error UserStorage::Create(const context::Context& ctx, User& user) {
  std::string hash;
  errors::Error hashed;
  if (auto refused = hashing_->Run(ctx, [&] { hashed = HashPassword(user.Password, hash); })) {
    return refused.Wrap("create user: ");
  }
  if (hashed) return hashed;
  auto created = ReadCreatedRow(db->Query(ctx,
                                          "INSERT INTO users (username, email, password_hash) "
                                          "VALUES ($1, $2, $3) RETURNING id, created_at",
                                          {user.Username, user.Email, hash}),
                                "create user", 1);
  if (!created) return created.error();
  user.ID = created->id;
  user.CreatedAt = created->times[0];
  return {};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const User& user) {
  out = boost::json::object{{"id", user.ID},
                            {"username", user.Username},
                            {"email", user.Email},
                            {"created_at", FormatRFC3339(user.CreatedAt)}};
}

}  // namespace storage
