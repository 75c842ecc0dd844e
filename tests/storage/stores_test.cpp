// The stores against a real database with the schema applied.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sodium.h>

#include <chrono>
#include <regex>

#include "internal/db/db.hpp"
#include "internal/db/sqlstate.hpp"
#include "internal/storage/storage.hpp"
#include "internal/storage/text_array.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/split_result.hpp"

namespace storage {
namespace {

using namespace std::chrono_literals;
using context::Context;

const testkit::SharedPgServer kServer;

class Stores : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [p, err] = testkit::Split(db::New(kServer->Dsn() + "&timezone=Asia/Kolkata", 4, 4, 0s));
    ASSERT_FALSE(err) << err.Message();
    pool_ = p;
    stores_ = NewStorage(pool_);
  }

  User NewUser(const std::string& name) {
    User u{0, name, name + "@example.com", "pa55word-" + name, {}};
    auto err = stores_.Users->Create(Context::Background(), u);
    EXPECT_FALSE(err) << err.Message();
    return u;
  }

  std::shared_ptr<db::Pool> pool_;
  Storage stores_;
};

const std::regex kRFC3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)");

TEST_F(Stores, CreateUserFillsWhatTheDatabaseAssignsAndStoresOnlyAHash) {
  auto before = std::chrono::system_clock::now();
  User a = NewUser("alice");
  User b = NewUser("bob");
  EXPECT_GT(a.ID, 0);
  EXPECT_GT(b.ID, a.ID);
  EXPECT_EQ(a.CreatedAt.offset, 5h + 30min);  // the session's time zone
  EXPECT_GE(a.CreatedAt.instant, std::chrono::floor<std::chrono::microseconds>(before) - 1s);
  EXPECT_TRUE(std::regex_match(FormatRFC3339(a.CreatedAt), kRFC3339)) << FormatRFC3339(a.CreatedAt);

  std::string hash =
      kServer->Psql("SELECT password_hash FROM users WHERE id = " + std::to_string(a.ID));
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
  EXPECT_EQ(hash.find(a.Password), std::string::npos);
  ASSERT_GE(sodium_init(), 0);
  EXPECT_EQ(crypto_pwhash_str_verify(hash.c_str(), a.Password.data(), a.Password.size()), 0);
  EXPECT_NE(crypto_pwhash_str_verify(hash.c_str(), "wrong", 5), 0);
}

TEST_F(Stores, DuplicateUsersFailWithTheConstraintNamed) {
  User first = NewUser("carol");
  User same_name{0, "carol", "other@example.com", "x", {}};
  auto err = stores_.Users->Create(Context::Background(), same_name);
  EXPECT_NE(err.Message().find("create user: ERROR: duplicate key value violates unique constraint "
                               "\"users_username_key\" (SQLSTATE 23505)"),
            std::string::npos)
      << err.Message();
  // The caller decides on the code, which the store's own words keep.
  EXPECT_EQ(err.Code(), db::Sqlstate::kUniqueViolation);
  EXPECT_EQ(same_name.ID, 0);
  User same_email{0, "carol2", first.Email, "x", {}};
  err = stores_.Users->Create(Context::Background(), same_email);
  EXPECT_NE(err.Message().find("users_email_key"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Code(), db::Sqlstate::kUniqueViolation);
}

TEST_F(Stores, CreatePostStoresTagsExactlyAndFillsIDAndTimes) {
  User author = NewUser("dave");
  Post p;
  p.Title = "Hello, \"world\"";
  p.Content = "line 1\nline 2 \\ ünïcode";
  p.UserID = author.ID;
  p.Tags = {"c++", "a,b", "{braces}", "NULL", "", "quote\"", "back\\slash"};
  auto err = stores_.Posts->Create(Context::Background(), p);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GT(p.ID, 0);
  EXPECT_EQ(p.CreatedAt, p.UpdatedAt);
  EXPECT_EQ(p.CreatedAt.offset, 5h + 30min);

  auto [rows, qerr] =
      testkit::Split(pool_->Query(Context::Background(),
                                  "SELECT title, content, user_id, tags, cardinality(tags) "
                                  "FROM posts WHERE id = $1",
                                  {std::to_string(p.ID)}));
  ASSERT_FALSE(qerr) << qerr.Message();
  EXPECT_EQ(rows.Value(0, 0), p.Title);
  EXPECT_EQ(rows.Value(0, 1), p.Content);
  EXPECT_EQ(rows.Value(0, 2), std::to_string(author.ID));
  EXPECT_EQ(rows.Value(0, 4), std::to_string(p.Tags.size()));
  EXPECT_EQ(DecodeTextArray(rows.Value(0, 3)), p.Tags);

  Post untagged{0, "c", "t", author.ID, {}, {}, {}};
  ASSERT_FALSE(stores_.Posts->Create(Context::Background(), untagged));
  EXPECT_EQ(kServer->Psql("SELECT tags FROM posts WHERE id = " + std::to_string(untagged.ID)),
            "{}");
}

TEST_F(Stores, APostForAMissingUserFails) {
  Post p{0, "c", "t", 999999, {}, {}, {}};
  auto err = stores_.Posts->Create(Context::Background(), p);
  EXPECT_NE(err.Message().find("create post: ERROR: insert or update on table \"posts\" violates "
                               "foreign key constraint \"posts_user_id_fkey\" (SQLSTATE 23503)"),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(p.ID, 0);
}

TEST_F(Stores, TextTheDatabaseCannotHoldIsRefused) {
  User author = NewUser("erin");
  Post nul{0, std::string("a\0b", 3), "t", author.ID, {}, {}, {}};
  EXPECT_TRUE(stores_.Posts->Create(Context::Background(), nul));
  Post bad_utf8{0, "\xff\xfe", "t", author.ID, {}, {}, {}};
  auto err = stores_.Posts->Create(Context::Background(), bad_utf8);
  EXPECT_NE(err.Message().find("invalid byte sequence"), std::string::npos) << err.Message();
}

TEST_F(Stores, CreateRunsUnderTheCallersContext) {
  User author = NewUser("frank");
  // Another session holds a lock that makes the insert wait.
  PGconn* locker = PQconnectdb(("dbname=app user=postgres host=" + kServer->SocketDir() +
                                " port=" + std::to_string(kServer->Port()))
                                   .c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
  PQclear(PQexec(locker, "BEGIN; LOCK TABLE posts IN EXCLUSIVE MODE"));

  Post p{0, "c", "blocked", author.ID, {}, {}, {}};
  context::WithDeadline ctx(Context::Background(), 200ms);
  auto err = stores_.Posts->Create(ctx, p);
  EXPECT_EQ(err.Message(), "create post: context deadline exceeded");
  EXPECT_EQ(err.Code(), errors::Errc::kDeadlineExceeded);
  EXPECT_EQ(p.ID, 0);
  PQclear(PQexec(locker, "ROLLBACK"));
  PQfinish(locker);
  EXPECT_EQ(kServer->Psql("SELECT count(*) FROM posts WHERE title = 'blocked'"), "0");

  context::WithCancel canceled(Context::Background());
  canceled.Cancel();
  err = stores_.Posts->Create(canceled, p);
  EXPECT_EQ(err.Message(), "create post: context canceled");
  EXPECT_EQ(err.Code(), errors::Errc::kCanceled);
}

}  // namespace
}  // namespace storage
