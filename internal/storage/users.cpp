#include "internal/storage/users.hpp"

#include <sodium.h>

#include <boost/json/object.hpp>
#include <charconv>

namespace storage {

namespace {

errors::Error HashPassword(const std::string& password, std::string& hash) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return errors::Error("create user: the password hashing library failed to start");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return errors::Error("create user: out of memory while hashing the password");
  }
  hash = out;
  return {};
}

}  // namespace

errors::Error UserStorage::Create(const context::Context& ctx, User& user) {
  std::string hash;
  errors::Error hashed;
  if (auto refused = hashing->Run(ctx, [&] { hashed = HashPassword(user.Password, hash); })) {
    return errors::Error("create user: " + refused.Message());
  }
  if (hashed) return hashed;
  auto [rows, err] = db->Query(ctx,
                               "INSERT INTO users (username, email, password_hash) "
                               "VALUES ($1, $2, $3) RETURNING id, created_at",
                               {user.Username, user.Email, hash});
  if (err) return err.Wrap("create user: ");
  if (rows.Rows() != 1) return errors::Error("create user: the database returned no row");

  std::int64_t id = 0;
  std::string_view id_text = rows.Value(0, 0);
  auto created = ParseTimestamptz(rows.Value(0, 1));
  if (std::from_chars(id_text.data(), id_text.data() + id_text.size(), id).ec != std::errc() ||
      !created) {
    return errors::Error("create user: unexpected values returned by the database");
  }
  user.ID = id;
  user.CreatedAt = *created;
  return {};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const User& user) {
  out = boost::json::object{{"id", user.ID},
                            {"username", user.Username},
                            {"email", user.Email},
                            {"created_at", FormatRFC3339(user.CreatedAt)}};
}

}  // namespace storage
