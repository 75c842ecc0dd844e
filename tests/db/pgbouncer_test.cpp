// The client and pool through PgBouncer in transaction pooling mode, as
// docs/deploying.md configures it: start-up, the session settings kept per
// client while server connections are shared, the stores' statements, a
// statement past its deadline cancelled on the real server; several
// services sharing few server sessions with the statement cache on and off,
// and a write held by PAUSE past its deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.hpp"
#include "internal/logs/line_writer.hpp"
#include "internal/storage/storage.hpp"
#include "tests/support/maintained_pool.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/poolers.hpp"
#include "tests/support/split_result.hpp"

namespace {

using namespace std::chrono_literals;
using context::Context;

const testkit::SharedPgServer kServer;

// One server connection only, so that every client's statements share it
// and what PgBouncer keeps per client is put to the test.
class ThroughPgBouncer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testkit::Bouncer::Binary().empty())
      GTEST_SKIP() << "pgbouncer is not installed (scripts/deps.sh installs it)";
    bouncer_ = std::make_unique<testkit::Bouncer>(*kServer);
  }
  void TearDown() override {
    if (HasFailure() && bouncer_) std::cerr << "pgbouncer log:\n" << bouncer_->Log();
  }

  std::unique_ptr<testkit::Bouncer> bouncer_;
};

std::string QueryOne(db::Pool& pool, const char* sql) {
  auto [rows, err] = testkit::Split(pool.Query(Context::Background(), sql));
  EXPECT_FALSE(err) << sql << ": " << err.Message();
  if (err || rows.Rows() != 1) return "<no row>";
  return std::string(rows.Value(0, 0));
}

// Sessions on the real server running exactly this statement.
int Running(const std::string& sql) {
  return std::stoi(kServer->Psql(
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = '" + sql + "'"));
}

TEST_F(ThroughPgBouncer, StartsAndKeepsItsSettingsWhileServerConnectionsAreShared) {
  auto [pool, err] =
      testkit::Split(db::New(bouncer_->PoolDsn() + "&timezone=America/New_York", 4, 4, 0s));
  ASSERT_FALSE(err) << err.Message();

  // Another client of the same pool leaves the one server connection with
  // other settings; PgBouncer must set ours again before our next statement.
  PGconn* other = PQconnectdb(bouncer_->Dsn().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  for (const char* sql : {"SET DateStyle = 'SQL, DMY'", "SET TimeZone = 'Asia/Tokyo'",
                          "SET client_encoding = 'LATIN1'"}) {
    PQclear(PQexec(other, sql));
  }
  PGresult* r = PQexec(other, "SHOW DateStyle");
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "SQL, DMY");
  PQclear(r);

  EXPECT_EQ(QueryOne(*pool, "SHOW client_encoding"), "UTF8");
  EXPECT_EQ(QueryOne(*pool, "SHOW DateStyle"), "ISO, MDY");
  EXPECT_EQ(QueryOne(*pool, "SHOW TimeZone"), "America/New_York");
  // Floats come back exact whatever extra_float_digits PgBouncer leaves in
  // place (any value of 1 or more prints the shortest exact text).
  EXPECT_EQ(QueryOne(*pool, "SELECT 0.1::float8 + 0.2::float8"), "0.30000000000000004");
  PQfinish(other);

  // The stores' statements, from more clients than server connections.
  auto store = storage::NewStorage(pool);
  storage::User author;
  author.Username = "through-pgbouncer";
  author.Email = "through-pgbouncer@example.invalid";
  author.Password = "correct horse battery staple";
  ASSERT_FALSE(store.Users->Create(Context::Background(), author));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        storage::Post post;
        post.Title = "t";
        post.Content = "c";
        post.UserID = author.ID;
        post.Tags = {"a", "b c"};
        if (store.Posts->Create(Context::Background(), post) || post.ID == 0) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  std::string count = "SELECT count(*) FROM posts WHERE user_id = " + std::to_string(author.ID);
  EXPECT_EQ(QueryOne(*pool, count.c_str()), "80");
}

TEST_F(ThroughPgBouncer, ClientsInterleavingOnOneServerConnectionNeverNameAStatement) {
  // Two clients, one server connection: a named statement of one would be
  // missing for, or collide with, the other.
  auto [first, err1] = testkit::Split(db::New(bouncer_->PoolDsn(), 2, 2, 0s));
  auto [second, err2] = testkit::Split(db::New(bouncer_->PoolDsn(), 2, 2, 0s));
  ASSERT_FALSE(err1 || err2);
  for (int i = 0; i < 20; ++i) {
    db::Pool& pool = i % 2 == 0 ? *first : *second;
    EXPECT_EQ(QueryOne(pool, "SELECT 41 + 1"), "42");
  }
  EXPECT_EQ(QueryOne(*first, "SELECT count(*) FROM pg_prepared_statements"), "0");
}

TEST_F(ThroughPgBouncer, StatementPastItsDeadlineIsCancelledOnTheServer) {
  auto [pool, err] = testkit::Split(db::New(bouncer_->PoolDsn(), 2, 2, 0s));
  ASSERT_FALSE(err) << err.Message();
  const std::string sleepy = "SELECT pg_sleep(10)";

  auto started = std::chrono::steady_clock::now();
  auto outcome = std::async(std::launch::async, [&, &pool = pool] {
    context::WithDeadline ctx(Context::Background(), 1500ms);
    return pool->Query(ctx, sleepy.c_str()).error();
  });
  // It reaches the server first, or its disappearance would prove nothing.
  bool seen = false;
  while (!seen && outcome.wait_for(0s) != std::future_status::ready) seen = Running(sleepy) == 1;
  EXPECT_TRUE(seen) << "the statement never showed on the server";

  errors::Error query_err = outcome.get();
  EXPECT_EQ(query_err.Message(), context::kDeadlineExceeded);
  // Far from the 10 seconds the statement would run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  int left = 1;
  for (int i = 0; i < 100 && left != 0; ++i) {
    left = Running(sleepy);
    if (left != 0) std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(left, 0) << "the statement still runs on the server";

  // PgBouncer's one server connection serves the next statement.
  EXPECT_EQ(QueryOne(*pool, "SELECT 1"), "1");
}

// The set-up of docs/deploying.md, taken literally: PgBouncer requires TLS
// from its clients, and the DSN it gives the service asks for it.
TEST(PgBouncerAsDeployed, TakesTheDocumentedDsnAndRefusesOneWithoutTls) {
  if (testkit::Bouncer::Binary().empty())
    GTEST_SKIP() << "pgbouncer is not installed (scripts/deps.sh installs it)";
  testkit::Bouncer bouncer(*kServer, {.default_pool_size = 2, .client_tls = true});
  auto with = [&](const std::string& sslmode) {
    std::string dsn = bouncer.Dsn();
    dsn.replace(dsn.find("sslmode=disable"), std::string("sslmode=disable").size(),
                "sslmode=" + sslmode + "&statement_cache=off");
    return dsn;
  };
  auto [pool, err] = testkit::Split(db::New(with("require"), 2, 2, 0s));
  ASSERT_FALSE(err) << err.Message() << "\n" << bouncer.Log();
  EXPECT_EQ(QueryOne(*pool, "SELECT 41 + 1"), "42");

  auto refused = db::New(with("disable"), 2, 2, 0s);
  ASSERT_TRUE(refused.has_error());
  EXPECT_NE(refused.error().Message().find("SSL required"), std::string::npos)
      << refused.error().Message();
}

// ------------------------------------------------- two server connections

constexpr const char* kInsert =
    "INSERT INTO posts (title, content, user_id) VALUES ($1, 'c', $2) RETURNING id";

// A user written on the server itself, as the author of a test's posts.
std::string NewAuthor(const std::string& name) {
  return kServer->Psql("INSERT INTO users (username, email, password_hash) VALUES ('" + name +
                       "', '" + name + "@example.invalid', 'x') RETURNING id");
}

// The titles of the author's posts on the server.
std::set<std::string> StoredTitles(const std::string& author) {
  std::set<std::string> out;
  std::stringstream in(kServer->Psql("SELECT title FROM posts WHERE user_id = " + author));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// The process log (standard error) while it lives, for the lines the pool
// writes there.
class CapturedProcessLog {
 public:
  CapturedProcessLog() {
    std::fflush(stderr);
    logs::Process().Flush();
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedProcessLog() {
    Restore();
    unlink(path_.c_str());
  }
  // Every line written so far; the log goes back to standard error.
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    logs::Process().Flush();
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

  std::string path_ = "/tmp/pgbouncer-test-log-" + std::to_string(getpid());
  int saved_ = -1;
};

int CountLines(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Fewer server connections (two) than clients, so that PgBouncer lends
// each server session to one client after another; with the statement
// cache on (the default, the connection string as an operator writes it)
// and off.
class TwoServerConnections : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (testkit::Bouncer::Binary().empty())
      GTEST_SKIP() << "pgbouncer is not installed (scripts/deps.sh installs it)";
    bouncer_ = std::make_unique<testkit::Bouncer>(*kServer,
                                                  testkit::BouncerOptions{.default_pool_size = 2});
  }
  void TearDown() override {
    if (HasFailure() && bouncer_) std::cerr << "pgbouncer log:\n" << bouncer_->Log();
  }
  bool Cache() const { return GetParam(); }
  std::string Dsn() const { return Cache() ? bouncer_->Dsn() : bouncer_->PoolDsn(); }
  std::string Tag(const std::string& what) const {
    return what + (Cache() ? "-cached" : "-uncached");
  }

  std::unique_ptr<testkit::Bouncer> bouncer_;
};

TEST_P(TwoServerConnections, ServicesSharingThemEachGetTheirOwnAnswersAndWrites) {
  const std::string tag = Tag("shared");
  const std::string author = NewAuthor(tag);
  CapturedProcessLog log;
  // Each service (a pool of its own) runs a statement text of its own, so
  // that running another's statement under its name shows in the answer.
  constexpr int kPools = 4, kCallers = 3, kRounds = 25;
  std::vector<std::shared_ptr<db::Pool>> pools;
  for (int k = 0; k < kPools; ++k) {
    auto [pool, err] = testkit::Split(db::New(Dsn(), kCallers, kCallers, 0s));
    EXPECT_FALSE(err) << "service " << k << " did not start: " << err.Message();
    if (!err) pools.push_back(pool);  // the others are still put to the test
  }

  std::mutex mu;
  std::vector<std::string> failures, wrong, told_ok;
  std::vector<std::thread> callers;
  for (int k = 0; k < static_cast<int>(pools.size()); ++k) {
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, k, c] {
        const std::string sum = "SELECT $1::int + " + std::to_string(k);
        for (int i = 0; i < kRounds; ++i) {
          // Every request of the service has a deadline, and so every
          // statement its bound.
          context::WithDeadline ctx(Context::Background(), 10s);
          auto [rows, err] = testkit::Split(pools[k]->Query(ctx, sum.c_str(), {std::to_string(i)}));
          std::string title =
              tag + "-" + std::to_string(k) + "-" + std::to_string(c) + "-" + std::to_string(i);
          auto inserted = pools[k]->Query(ctx, kInsert, {title, author}).error();
          std::lock_guard lock(mu);
          if (err) {
            failures.push_back(sum + ": " + err.Message());
          } else if (rows.Rows() != 1 || rows.Value(0, 0) != std::to_string(i + k)) {
            wrong.push_back(sum + " with " + std::to_string(i) + " answered " +
                            (rows.Rows() == 1 ? std::string(rows.Value(0, 0)) : "no row"));
          }
          if (inserted) {
            failures.push_back("insert: " + inserted.Message());
          } else {
            told_ok.push_back(title);
          }
        }
      });
    }
  }
  for (auto& t : callers) t.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " statements failed, e.g. "
                                << failures.front();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, e.g. " << wrong.front();
  std::set<std::string> stored = StoredTitles(author);
  int lost = 0;
  for (const auto& title : told_ok) lost += stored.contains(title) ? 0 : 1;
  EXPECT_EQ(lost, 0) << "writes answered with their id and not stored";
  EXPECT_EQ(stored.size(), told_ok.size()) << "writes stored that were never told ok";

  // One more service starts through the same PgBouncer, whose server
  // sessions hold the others' statements.
  auto [late, late_err] = testkit::Split(db::New(Dsn(), 2, 2, 0s));
  ASSERT_FALSE(late_err) << "a new service did not start: " << late_err.Message();
  context::WithDeadline ctx(Context::Background(), 10s);
  auto [rows, err] = testkit::Split(late->Query(ctx, "SELECT $1::int + 0", {"7"}));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rows.Value(0, 0), "7");

  // A service that found its statements lost says so once, and runs them
  // unnamed from then on; without the cache there is nothing to lose.
  int said = CountLines(log.Text(), "the server does not keep prepared statements");
  if (Cache()) {
    EXPECT_GE(said, 1) << "no service saw its statements lost";
    EXPECT_LE(said, kPools + 1) << "said more than once per service";
  } else {
    EXPECT_EQ(said, 0);
  }
}

TEST_P(TwoServerConnections, WriteHeldByPauseIsNeverToldOkNorStoredAfterResume) {
  auto [pool, err] = testkit::Split(db::New(Dsn(), 2, 2, 0s));
  ASSERT_FALSE(err) << err.Message();
  testkit::MaintainedPool maintained(*pool);  // settles a connection given up unanswered
  const std::string tag = Tag("paused");
  const std::string author = NewAuthor(tag);
  auto insert = [&, &pool = pool](const std::string& title, context::Clock::duration deadline) {
    context::WithDeadline ctx(Context::Background(), deadline);
    return pool->Query(ctx, kInsert, {title, author}).error();
  };
  // The same deadline before the pause: whatever the client prepares or
  // keeps for it is in place, so that the held write is sent at once.
  errors::Error before = insert(tag + "-before", 500ms);
  ASSERT_FALSE(before) << before.Message();

  bouncer_->Pause();
  ASSERT_TRUE(bouncer_->WaitPaused(5000)) << bouncer_->Log();
  errors::Error held = insert(tag + "-held", 500ms);
  std::cout << "write held by the pause: " << (held ? held.Message() : "ok") << "\n";
  EXPECT_TRUE(held) << "told ok while PgBouncer held the write";
  EXPECT_TRUE(held.Code() == errors::Errc::kDeadlineExceeded ||
              held.Code() == errors::Errc::kOutcomeUnknown)
      << held.Message();
  bouncer_->Resume();
  // Room for anything PgBouncer held to reach the server.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(StoredTitles(author).contains(tag + "-held"))
      << "told \"" << held.Message() << "\", and stored once PgBouncer resumed";

  errors::Error after = insert(tag + "-after", 10s);
  EXPECT_FALSE(after) << after.Message();
  EXPECT_TRUE(StoredTitles(author).contains(tag + "-after"));
}

INSTANTIATE_TEST_SUITE_P(StatementCache, TwoServerConnections, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
