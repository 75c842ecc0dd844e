// The client and pool through pgpool-II (raw mode, connection cache on), and
// the fault fixtures the pooler tests build on: PgBouncer's PAUSE and a
// network path that stalls.
//
// pgpool in raw mode opens a transaction of its own (BEGIN) before the first
// write a child sends on a server connection it has just opened, when the
// write comes by the extended protocol, as all of ours do. The server then
// answers that write with ReadyForQuery 'T'; the write is only kept if the
// session is then used on, and not closed.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "internal/storage/storage.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/poolers.hpp"
#include "tests/support/split_result.hpp"

namespace {

using namespace std::chrono_literals;
using context::Context;

const testkit::SharedPgServer kServer;

std::string QueryOne(db::Pool& pool, const char* sql) {
  auto [rows, err] = testkit::Split(pool.Query(Context::Background(), sql));
  EXPECT_FALSE(err) << sql << ": " << err.Message();
  if (err || rows.Rows() != 1) return "<no row>";
  return std::string(rows.Value(0, 0));
}

// Statements pgpool's log (with log_per_node_statement) shows it sent to
// the server.
int CountSent(const std::string& log, const std::string& statement) {
  int n = 0;
  std::stringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("DB node id: ") != std::string::npos && line.ends_with("statement: " + statement))
      ++n;
  }
  return n;
}

// The rows of an unaligned psql answer.
std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// ----------------------------------------------------------------- pgpool

// With the statement cache on (named statements) and off (unnamed ones).
class ThroughPgpool : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (testkit::Pgpool::Binary().empty())
      GTEST_SKIP() << "pgpool is not installed (scripts/deps.sh installs it)";
    // Every statement pgpool sends to the server shows in its log, BEGIN
    // included.
    testkit::PgpoolOptions options;
    options.num_init_children = 16;
    options.log_per_node_statement = true;
    pgpool_ = std::make_unique<testkit::Pgpool>(*kServer, options);
  }
  void TearDown() override {
    if (!HasFailure() || !pgpool_) return;
    // The statement lines would drown what went wrong.
    std::stringstream in(pgpool_->Log());
    int shown = 0;
    for (std::string line; std::getline(in, line) && shown < 40;) {
      if (line.find("ERROR:") != std::string::npos || line.find("FATAL:") != std::string::npos ||
          line.find("WARNING:") != std::string::npos) {
        std::cerr << line << "\n";
        ++shown;
      }
    }
  }

  std::string PoolDsn() const {
    return pgpool_->Dsn() + (GetParam() ? "" : "&statement_cache=off");
  }

  std::unique_ptr<testkit::Pgpool> pgpool_;
};

TEST_P(ThroughPgpool, EveryWriteToldStoredIsStoredAndNoneToldFailed) {
  // As many connections as pgpool has children, so that none waits for a
  // child for ever; twice as many callers, so that every connection is
  // busy and given back often.
  auto [pool, err] = testkit::Split(db::New(PoolDsn(), 16, 16, 0s));
  ASSERT_FALSE(err) << err.Message();
  auto store = storage::NewStorage(pool);
  // The author is written on the server itself: through pgpool it would be
  // a first write too.
  const std::string tag = GetParam() ? "pgpool-cached" : "pgpool-uncached";
  std::int64_t author =
      std::stoll(kServer->Psql("INSERT INTO users (username, email, password_hash) VALUES ('" +
                               tag + "', '" + tag + "@example.invalid', 'x') RETURNING id"));

  std::mutex mu;
  std::vector<std::string> told_ok;
  std::vector<std::string> told_failed;
  std::set<std::string> errors_seen;
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 32; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        storage::Post post;
        post.Title = tag + "-" + std::to_string(t) + "-" + std::to_string(i);
        post.Content = "c";
        post.UserID = author;
        context::WithDeadline ctx(Context::Background(), 10s);
        errors::Error e = store.Posts->Create(ctx, post);
        std::lock_guard lock(mu);
        if (e) {
          told_failed.push_back(post.Title);
          errors_seen.insert(e.Message());
        } else {
          told_ok.push_back(post.Title);
        }
      }
    });
  }
  std::this_thread::sleep_for(6s);
  stop = true;
  for (auto& c : callers) c.join();

  std::set<std::string> stored =
      Lines(kServer->Psql("SELECT title FROM posts WHERE user_id = " + std::to_string(author)));
  std::vector<std::string> lost;
  std::vector<std::string> phantom;
  for (const auto& title : told_ok) {
    if (!stored.contains(title)) lost.push_back(title);
  }
  for (const auto& title : told_failed) {
    if (stored.contains(title)) phantom.push_back(title);
  }
  std::string log = pgpool_->Log();
  std::cout << "told ok " << told_ok.size() << ", told failed " << told_failed.size() << ", stored "
            << stored.size() << ", lost " << lost.size() << ", stored though failed "
            << phantom.size() << "; pgpool sent BEGIN " << CountSent(log, "BEGIN") << " times\n";
  for (const auto& e : errors_seen) std::cout << "  error: " << e << "\n";

  EXPECT_TRUE(lost.empty()) << lost.size() << " writes answered with their id and not stored, e.g. "
                            << lost.front();
  EXPECT_TRUE(phantom.empty()) << phantom.size() << " writes answered with an error and stored";
}

INSTANTIATE_TEST_SUITE_P(StatementCache, ThroughPgpool, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// ----------------------------------------------------------------- fixtures

// Sessions on the real server running exactly this statement.
int Running(const std::string& sql) {
  return std::stoi(kServer->Psql(
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = '" + sql + "'"));
}

TEST(PoolerFixtures, BouncerPauseHoldsNewStatementsUntilResume) {
  if (testkit::Bouncer::Binary().empty()) GTEST_SKIP() << "pgbouncer is not installed";
  testkit::Bouncer bouncer(*kServer, {.default_pool_size = 2});
  auto [pool, err] = testkit::Split(db::New(bouncer.PoolDsn(), 2, 2, 0s));
  ASSERT_FALSE(err) << err.Message();

  // A transaction under way keeps its server connection, and so the pause
  // unanswered, until it ends.
  auto [held, acquire_err] = testkit::Split(pool->Acquire(Context::Background()));
  ASSERT_FALSE(acquire_err) << acquire_err.Message();
  ASSERT_FALSE(held.Query(Context::Background(), "BEGIN").error());
  ASSERT_FALSE(held.Query(Context::Background(), "SELECT 1").error());
  bouncer.Pause();
  EXPECT_FALSE(bouncer.WaitPaused(200));

  auto outcome = std::async(std::launch::async, [&, &pool = pool] {
    context::WithDeadline ctx(Context::Background(), 20s);
    auto [rows, query_err] = testkit::Split(pool->Query(ctx, "SELECT 42"));
    return query_err ? query_err.Message() : std::string(rows.Value(0, 0));
  });
  EXPECT_FALSE(held.Query(Context::Background(), "COMMIT").error());
  held.Release();
  EXPECT_TRUE(bouncer.WaitPaused(5000)) << bouncer.Log();
  EXPECT_EQ(outcome.wait_for(300ms), std::future_status::timeout) << "answered while paused";

  bouncer.Resume();
  EXPECT_EQ(outcome.get(), "42");
  EXPECT_EQ(QueryOne(*pool, "SELECT 1"), "1");
}

TEST(PoolerFixtures, StallProxyHoldsEachDirectionUntilResume) {
  testkit::StallProxy proxy(kServer->Port());
  const std::string dsn = proxy.Through(kServer->Dsn());
  PGconn* conn = PQconnectdb(dsn.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  auto wait_held = [&](testkit::Direction d) {
    for (int i = 0; i < 500 && proxy.Held(d) == 0; ++i) std::this_thread::sleep_for(10ms);
    return proxy.Held(d);
  };
  auto answer = [&] {
    PGresult* r = PQgetResult(conn);
    std::string value = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : "<error>";
    PQclear(r);
    while ((r = PQgetResult(conn)) != nullptr) PQclear(r);
    return value;
  };

  // The answer waits in the proxy's kernel buffer.
  proxy.Stall(testkit::Direction::kToClient);
  ASSERT_EQ(PQsendQuery(conn, "SELECT 42"), 1);
  EXPECT_GT(wait_held(testkit::Direction::kToClient), 0u);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(PQconsumeInput(conn), 1);
  EXPECT_EQ(PQisBusy(conn), 1) << "an answer got through the stall";
  proxy.Resume();
  EXPECT_EQ(answer(), "42");
  EXPECT_EQ(proxy.Held(testkit::Direction::kToClient), 0u);

  // The statement never reaches the server; a connection made meanwhile is
  // accepted and waits with it.
  proxy.Stall(testkit::Direction::kToServer);
  const std::string sleepy = "SELECT 43 FROM pg_sleep(0.2)";
  ASSERT_EQ(PQsendQuery(conn, sleepy.c_str()), 1);
  EXPECT_GT(wait_held(testkit::Direction::kToServer), 0u);
  auto second = std::async(std::launch::async, [&] {
    PGconn* c = PQconnectdb(dsn.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    PQfinish(c);
    return ok;
  });
  for (int i = 0; i < 500 && proxy.Accepted() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(proxy.Accepted(), 2);
  EXPECT_EQ(Running(sleepy), 0);
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "connected through the stall";
  proxy.Resume();
  EXPECT_EQ(answer(), "43");
  EXPECT_TRUE(second.get());
  PQfinish(conn);
}

}  // namespace
