// The stores against a real database with the schema applied.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sodium.h>

#include <chrono>
#include <functional>
#include <regex>

#include "internal/db/db.hpp"
#include "internal/db/sqlstate.hpp"
#include "internal/errors/condition.hpp"
#include "internal/storage/errors.hpp"
#include "internal/storage/storage.hpp"
#include "internal/storage/text_array.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/split_result.hpp"

namespace storage {
namespace {

using namespace std::chrono_literals;
using context::Context;

// The tests here share this server, and none of them deletes its rows. Usernames and e-mails are
// unique in the schema, so a new test needs names that no other test here uses (alice, bob, carol
// and so on are taken).
const testkit::SharedPgServer kServer;

// Gives each test a pool and stores of its own over the shared server. A fatal failure in SetUp
// keeps the test body from running, so the tests may use stores_ without checking it.
class Stores : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parameter is joined with "&", which needs Dsn() to be a URL that already has a query
    // part. A zone that is neither UTC nor a whole number of hours from it makes a dropped offset,
    // or dropped minutes, show up in the checks for 5h + 30min.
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

// The fraction is optional but the numeric offset is not: a time ending in +05:30 matches, one
// ending in Z does not.
const std::regex kRFC3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)");

TEST_F(Stores, CreateUserFillsWhatTheDatabaseAssignsAndStoresOnlyAHash) {
  // Read before the insert, so it is a lower bound for the creation time.
  auto before = std::chrono::system_clock::now();
  User a = NewUser("alice");
  User b = NewUser("bob");
  EXPECT_GT(a.ID, 0);
  EXPECT_GT(b.ID, a.ID);
  EXPECT_EQ(a.CreatedAt.offset, 5h + 30min);  // the session's time zone
  // PostgreSQL keeps microseconds, so the finer clock reading is rounded down before comparing;
  // the second taken off is further slack.
  EXPECT_GE(a.CreatedAt.instant, std::chrono::floor<std::chrono::microseconds>(before) - 1s);
  EXPECT_TRUE(std::regex_match(FormatRFC3339(a.CreatedAt), kRFC3339)) << FormatRFC3339(a.CreatedAt);

  // Read straight from the table, because the user reader hands back an empty password.
  std::string hash =
      kServer->Psql("SELECT password_hash FROM users WHERE id = " + std::to_string(a.ID));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
  EXPECT_EQ(hash.find(a.Password), std::string::npos);
  // sodium_init returns 1 when the library was already initialized, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  // The hash string carries its own salt and cost settings, so the password is all that is needed
  // to verify it; 0 means a match.
  EXPECT_EQ(crypto_pwhash_str_verify(hash.c_str(), a.Password.data(), a.Password.size()), 0);
  EXPECT_NE(crypto_pwhash_str_verify(hash.c_str(), "wrong", 5), 0);
}

TEST_F(Stores, CreatePostStoresTagsExactlyAndFillsIDAndTimes) {
  User author = NewUser("dave");
  Post p;
  p.Title = "Hello, \"world\"";
  p.Content = "line 1\nline 2 \\ ünïcode";
  p.UserID = author.ID;
  // Apart from the first, each tag would be misread in an array literal without proper quoting: a
  // comma splits it, braces nest, a bare NULL becomes a null element, an empty text vanishes, and
  // quotes and backslashes need escapes.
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
  // The server's own count does not depend on DecodeTextArray. The seven tags must count as 7; if
  // "a,b" had been split, it would be 8.
  EXPECT_EQ(rows.Value(0, 4), std::to_string(p.Tags.size()));
  EXPECT_EQ(DecodeTextArray(rows.Value(0, 3)), p.Tags);

  // The fields run ID, content, title, author, tags, then the two times. A post without tags must
  // store an empty array, which prints as {}, and not a null.
  Post untagged{0, "c", "t", author.ID, {}, {}, {}};
  ASSERT_FALSE(stores_.Posts->Create(Context::Background(), untagged));
  EXPECT_EQ(kServer->Psql("SELECT tags FROM posts WHERE id = " + std::to_string(untagged.ID)),
            "{}");
}

// Each failure a caller's input can cause: the store's own code, which tells
// the two taken names apart, the condition a route answers by, and the
// message for the log.
TEST_F(Stores, FailuresCarryTheStoresCodeAndItsCondition) {
  User first = NewUser("carol");
  // Each of the two users clashes with carol in one field only, so just one unique constraint can
  // fail and the expected code is unambiguous.
  User same_name{0, "carol", "other@example.com", "x", {}};
  User same_email{0, "carol2", first.Email, "x", {}};
  // Relies on no user having this id, which holds as long as the tests create only a handful of
  // users.
  Post orphan{0, "c", "t", 999999, {}, {}, {}};
  context::WithCancel canceled(Context::Background());
  canceled.Cancel();

  struct Case {
    const char* name;
    // The lambdas capture by reference and run in the loop below, not while the table is built, so
    // the users, the post and the cancelled context must outlive the loop.
    std::function<errors::Error()> run;
    boost::system::error_code code;
    errors::Condition condition;
    std::string message;  // how it starts
  };
  const Case cases[] = {
      {"taken username", [&] { return stores_.Users->Create(Context::Background(), same_name); },
       Errc::kUsernameTaken, errors::Condition::kConflict,
       "create user: ERROR: duplicate key value violates unique constraint "
       "\"users_username_key\" (SQLSTATE 23505)"},
      {"taken e-mail", [&] { return stores_.Users->Create(Context::Background(), same_email); },
       Errc::kEmailTaken, errors::Condition::kConflict,
       "create user: ERROR: duplicate key value violates unique constraint "
       "\"users_email_key\" (SQLSTATE 23505)"},
      {"unknown author", [&] { return stores_.Posts->Create(Context::Background(), orphan); },
       Errc::kUnknownAuthor, errors::Condition::kInvalidInput,
       "create post: ERROR: insert or update on table \"posts\" violates foreign key constraint "
       "\"posts_user_id_fkey\" (SQLSTATE 23503)"},
      {"no user by id",
       [&] { return stores_.user_reader->Get(Context::Background(), 999999).error(); },
       Errc::kNotFound, errors::Condition::kNotFound, "get user: no user with id 999999"},
      {"no post by id", [&] { return stores_.post_reader->Get(Context::Background(), -1).error(); },
       Errc::kNotFound, errors::Condition::kNotFound, "get post: no post with id -1"},
      {"read under a cancelled context",
       [&] { return stores_.user_reader->Get(canceled, first.ID).error(); },
       errors::Errc::kCanceled, errors::Condition::kCanceled, "get user: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err = c.run();
    EXPECT_EQ(err.Code(), c.code) << err.Message();
    // Checks the conditions that must not match as well as the one that must. A taken username has
    // to equal kConflict and differ from kNotFound, kInvalidInput and kCanceled, so a code mapped
    // to two of these fails.
    for (auto condition : {errors::Condition::kNotFound, errors::Condition::kConflict,
                           errors::Condition::kInvalidInput, errors::Condition::kCanceled}) {
      EXPECT_EQ(err.Code() == condition, c.condition == condition)
          << errors::make_error_condition(condition).message();
    }
    EXPECT_EQ(err.Message().rfind(c.message, 0), 0u) << err.Message();
  }
  // A failed Create must leave the ID at 0, so that the object does not look stored.
  EXPECT_EQ(same_name.ID, 0);
  EXPECT_EQ(same_email.ID, 0);
  EXPECT_EQ(orphan.ID, 0);
}

// What Create stored comes back by id, every field in its place: the texts
// and times differ, so a swapped column shows. The user comes back without
// a password.
TEST_F(Stores, GetReadsEveryFieldBackByID) {
  User author = NewUser("gina");
  auto user = stores_.user_reader->Get(Context::Background(), author.ID);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->ID, author.ID);
  EXPECT_EQ(user->Username, "gina");
  EXPECT_EQ(user->Email, "gina@example.com");
  EXPECT_EQ(user->Password, "");
  EXPECT_EQ(user->CreatedAt, author.CreatedAt);

  Post p{0, "line 1\nline \"2\" \\ ünïcode", "A title", author.ID, {"a,b", "NULL", "", "{x}"}, {},
         {}};
  ASSERT_FALSE(stores_.Posts->Create(Context::Background(), p));
  // Create leaves both times equal, so one is moved by 90 minutes here to tell the two columns
  // apart.
  kServer->Psql("UPDATE posts SET updated_at = created_at + interval '90 minutes' WHERE id = " +
                std::to_string(p.ID));
  auto got = stores_.post_reader->Get(Context::Background(), p.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, p.ID);
  EXPECT_EQ(got->Content, p.Content);
  EXPECT_EQ(got->Title, p.Title);
  EXPECT_EQ(got->UserID, author.ID);
  EXPECT_EQ(got->Tags, p.Tags);
  EXPECT_EQ(got->CreatedAt, p.CreatedAt);
  EXPECT_EQ(got->UpdatedAt.instant, p.CreatedAt.instant + 90min);
  EXPECT_EQ(got->UpdatedAt.offset, 5h + 30min);  // the session's time zone

  Post untagged{0, "c", "t", author.ID, {}, {}, {}};
  ASSERT_FALSE(stores_.Posts->Create(Context::Background(), untagged));
  got = stores_.post_reader->Get(Context::Background(), untagged.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Tags.empty());
}

TEST_F(Stores, TextTheDatabaseCannotHoldIsRefused) {
  User author = NewUser("erin");
  // The explicit length keeps the NUL and the b; built from the literal alone, the string would
  // end after the a.
  Post nul{0, std::string("a\0b", 3), "t", author.ID, {}, {}, {}};
  EXPECT_TRUE(stores_.Posts->Create(Context::Background(), nul));
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the server itself rejects this text
  // and its SQLSTATE is what the error carries.
  Post bad_utf8{0, "\xff\xfe", "t", author.ID, {}, {}, {}};
  auto err = stores_.Posts->Create(Context::Background(), bad_utf8);
  EXPECT_NE(err.Message().find("invalid byte sequence"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Code(), db::SqlstateCode("22021"));  // no code of the store's own
}

TEST_F(Stores, CreateRunsUnderTheCallersContext) {
  User author = NewUser("frank");
  // Another session holds a lock that makes the insert wait.
  PGconn* locker = PQconnectdb(("dbname=app user=postgres host=" + kServer->SocketDir() +
                                " port=" + std::to_string(kServer->Port()))
                                   .c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
  // EXCLUSIVE mode conflicts with the lock an INSERT takes, and the open transaction holds it
  // until the ROLLBACK. It needs a connection outside the pool, because a session does not block
  // on its own locks.
  PQclear(PQexec(locker, "BEGIN; LOCK TABLE posts IN EXCLUSIVE MODE"));

  Post p{0, "c", "blocked", author.ID, {}, {}, {}};
  // The lock is released only after Create has returned, so the insert cannot succeed first and
  // the deadline is what ends the wait.
  context::WithDeadline ctx(Context::Background(), 200ms);
  auto err = stores_.Posts->Create(ctx, p);
  EXPECT_EQ(err.Message(), "create post: context deadline exceeded");
  EXPECT_EQ(err.Code(), errors::Errc::kDeadlineExceeded);
  EXPECT_EQ(p.ID, 0);
  // The checks since the lock was taken are EXPECT, not ASSERT, so a failure there still reaches
  // this release. Otherwise the lock could block later tests that write posts.
  PQclear(PQexec(locker, "ROLLBACK"));
  PQfinish(locker);
  // Counted once the lock is gone: an insert that was still waiting on the server could have gone
  // through at that point.
  EXPECT_EQ(kServer->Psql("SELECT count(*) FROM posts WHERE title = 'blocked'"), "0");

  // Here the context is over before the call, and the error must name the cancellation rather than
  // a deadline.
  context::WithCancel canceled(Context::Background());
  canceled.Cancel();
  err = stores_.Posts->Create(canceled, p);
  EXPECT_EQ(err.Message(), "create post: context canceled");
  EXPECT_EQ(err.Code(), errors::Errc::kCanceled);
}

}  // namespace
}  // namespace storage
