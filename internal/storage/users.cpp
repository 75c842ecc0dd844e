/*
 * Stores users in PostgreSQL and reads them back. Create hashes the password on the offload first
 * and inserts the row afterwards, so its query does not start until the hash is ready. The
 * caller's User is filled in after the insert has succeeded, and is left as it was on failure.
 */
#include "internal/storage/users.hpp"

#include <sodium.h>

#include <boost/json/object.hpp>

#include "internal/storage/constraint_error.hpp"
#include "internal/storage/created_row.hpp"
#include "internal/storage/errors.hpp"
#include "internal/text/decimal.hpp"

namespace storage {

namespace {

errors::Error HashPassword(const std::string& password, std::string& hash) {
  // Initialised once, at the first hash, while concurrent first callers wait for it; a failed
  // start is remembered for the life of the process.
  static const bool kReady = sodium_init() >= 0;
  if (!kReady) {
    return errors::Error(errors::Errc::kHashingFailed,
                         "create user: the password hashing library failed to start");
  }
  // The string libsodium writes is NUL-terminated and holds the salt and cost settings beside the
  // hash, so one column is enough to check a password later.
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return errors::Error(errors::Errc::kHashingFailed,
                         "create user: out of memory while hashing the password");
  }
  hash = out;
  return {};
}

// Both UNIQUE: told apart by name.
constexpr ConstraintCode kCreateUserBreaks[] = {
    {db::Sqlstate::kUniqueViolation, "users_username_key", Errc::kUsernameTaken},
    {db::Sqlstate::kUniqueViolation, "users_email_key", Errc::kEmailTaken},
};

}  // namespace

errors::Error UserStorage::Create(const context::Context& ctx, User& user) {
  std::string hash;
  errors::Error hashed;
  // Two errors are kept apart: Run's own, when the hashing did not run, and HashPassword's, which
  // already starts with "create user" and gets no second prefix. The locals can be captured by
  // reference because Run returns after the thread is done with them.
  if (auto refused = hashing_->Run(ctx, [&] { hashed = HashPassword(user.Password, hash); })) {
    return refused.Wrap("create user: ");
  }
  if (hashed) return hashed;
  auto created = ReadCreatedRow(db->Query(ctx,
                                          "INSERT INTO users (username, email, password_hash) "
                                          "VALUES ($1, $2, $3) RETURNING id, created_at",
                                          {user.Username, user.Email, hash}),
                                "create user", 1);
  if (!created) return ConstraintError(created.error(), kCreateUserBreaks);
  user.ID = created->id;
  user.CreatedAt = created->times[0];
  return {};
}

errors::Result<User> UserStorage::Get(const context::Context& ctx, std::int64_t id) {
  auto rows = db->Query(ctx, "SELECT id, username, email, created_at FROM users WHERE id = $1",
                        {std::to_string(id)});
  if (!rows) return rows.error().Wrap("get user: ");
  if (rows->Rows() == 0) {
    return errors::Error(Errc::kNotFound, "get user: no user with id " + std::to_string(id));
  }
  // Row 0 exists, since an empty result returned above; the column numbers follow the SELECT list.
  auto read_id = text::ParseDecimal<std::int64_t>(rows->Value(0, 0));
  auto created_at = ParseTimestamptz(rows->Value(0, 3));
  if (rows->Rows() != 1 || !read_id || !created_at) {
    return errors::Error(errors::Errc::kUnexpectedAnswer,
                         "get user: unexpected values returned by the database");
  }
  return User{
      *read_id, std::string(rows->Value(0, 1)), std::string(rows->Value(0, 2)), {}, *created_at};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const User& user) {
  out = boost::json::object{{"id", user.ID},
                            {"username", user.Username},
                            {"email", user.Email},
                            {"created_at", FormatRFC3339(user.CreatedAt)}};
}

}  // namespace storage
