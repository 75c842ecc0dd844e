// The pool's limits, waiting, idle clean-up, cancellation at a deadline and
// recovery from a server restart, against a real server.
#include "internal/db/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/db/db.hpp"
#include "tests/support/maintained_pool.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/split_result.hpp"

namespace {

using namespace std::chrono_literals;
using context::Context;

const testkit::SharedPgServer kServer;

std::shared_ptr<db::Pool> NewPool(std::int64_t max_open, std::int64_t max_idle,
                                  env::Duration idle_time = 0s) {
  auto [pool, err] = testkit::Split(db::New(kServer->Dsn(), max_open, max_idle, idle_time));
  EXPECT_FALSE(err) << err.Message();
  return pool;
}

std::string Backend(db::Pool& pool, const char* sql = "SELECT pg_backend_pid()") {
  auto [rows, err] = testkit::Split(pool.Query(Context::Background(), sql));
  EXPECT_FALSE(err) << err.Message();
  return err ? "" : std::string(rows.Value(0, 0));
}

// Runs n statements at once and returns the distinct backends that ran them.
std::set<std::string> RunConcurrently(db::Pool& pool, int n, const char* sql) {
  std::vector<std::string> pids(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { pids[i] = Backend(pool, sql); });
  for (auto& t : threads) t.join();
  return {pids.begin(), pids.end()};
}

constexpr const char* kSleepy = "SELECT pg_backend_pid() FROM pg_sleep(0.3)";

// Waits (with a generous bound) until the statement is running on the
// server, so that a cancel or a kill finds it there.
bool RunningOnServer(const std::string& query_prefix, const std::string& pid = "") {
  for (int i = 0; i < 500; ++i) {
    if (kServer->Psql(
            "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '" +
            query_prefix + "%'" + (pid.empty() ? "" : " AND pid = " + pid)) != "0") {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Counts the app role's sessions on the server, waiting briefly for the
// count to reach want (sessions end asynchronously after a close).
int AppSessions(int want) {
  int n = -1;
  for (int i = 0; i < 500; ++i) {
    n = std::stoi(kServer->Psql(
        "SELECT count(*) FROM pg_stat_activity WHERE usename = 'app' AND pid <> pg_backend_pid()"));
    if (n == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return n;
}

TEST(PoolLimits, IdleConnectionsAreCappedByTheOpenLimit) {
  auto pool = NewPool(10, 50);
  EXPECT_EQ(RunConcurrently(*pool, 14, kSleepy).size(), 10u);
  auto s = pool->Stats();
  EXPECT_EQ(s.open, 10);
  EXPECT_EQ(s.idle, 10);
  EXPECT_GT(s.wait_count, 0);
}

TEST(PoolLimits, NoOpenLimitAtZeroOrBelowAndSurplusIdleClosed) {
  for (int max_open : {0, -1}) {
    auto pool = NewPool(max_open, 2);
    EXPECT_EQ(RunConcurrently(*pool, 6, kSleepy).size(), 6u) << max_open;
    auto s = pool->Stats();
    EXPECT_EQ(s.open, 2);
    EXPECT_EQ(s.idle, 2);
    EXPECT_EQ(s.wait_count, 0);
  }
}

TEST(PoolLimits, IdleZeroKeepsNoneSoEveryUseOpensAFreshConnection) {
  auto pool = NewPool(5, 0);
  std::string first = Backend(*pool);
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_NE(Backend(*pool), first);
  EXPECT_EQ(AppSessions(0), 0);
}

TEST(PoolLimits, ACallerWaitsForAReturnedConnectionUnderItsDeadline) {
  auto pool = NewPool(1, 1);
  std::string held_by;
  std::thread holder(
      [&] { held_by = Backend(*pool, "SELECT pg_backend_pid() FROM pg_sleep(0.6)"); });
  while (pool->Stats().in_use == 0) std::this_thread::sleep_for(1ms);

  context::WithDeadline short_ctx(Context::Background(), 100ms);
  auto [rows, err] = testkit::Split(pool->Query(short_ctx, "SELECT 1"));
  EXPECT_EQ(err.Message(), "context deadline exceeded");

  // Without a deadline it gets the same connection once it is returned.
  std::string waited = Backend(*pool);
  holder.join();
  EXPECT_EQ(waited, held_by);
  EXPECT_EQ(pool->Stats().wait_count, 2);
  EXPECT_EQ(pool->Stats().open, 1);
}

TEST(PoolLimits, IdleTimeClosesUnusedConnections) {
  // Long enough that the three are all idle at once, even where opening
  // one is slow (sanitizers).
  auto pool = NewPool(4, 4, 1s);
  testkit::MaintainedPool maintained(*pool);
  EXPECT_EQ(RunConcurrently(*pool, 3, kSleepy).size(), 3u);
  EXPECT_EQ(pool->Stats().idle, 3);
  for (int i = 0; i < 500 && pool->Stats().open > 0; ++i) std::this_thread::sleep_for(20ms);
  auto s = pool->Stats();
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.max_idle_time_closed, 3);
  EXPECT_EQ(AppSessions(0), 0);
  EXPECT_NE(Backend(*pool), "");  // and opens a fresh one when needed again
}

// A server with fewer slots than the pool's open limit refuses the opens
// past its own limit ("too many clients"): callers wait for a connection of
// the pool instead of failing, and the pool stops asking for more.
TEST(PoolLimits, AServerWithFewerSlotsThanTheOpenLimitMakesCallersWaitNotFail) {
  testkit::PgServer small({.apply_schema = false, .max_connections = 6});  // 3 for the app
  auto [pool, err] = testkit::Split(db::New(small.Dsn(), 10, 10, 0s));
  ASSERT_FALSE(err) << err.Message();
  constexpr int kCallers = 12;
  std::vector<std::string> errs(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i, &pool = pool] {
      context::WithDeadline ctx(Context::Background(), 30s);
      auto [rows, qerr] = testkit::Split(pool->Query(ctx, "SELECT pg_sleep(0.2)"));
      errs[i] = qerr.Message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(errs[i], "") << i;
  EXPECT_LE(pool->Stats().open, 3);
  EXPECT_GE(pool->Stats().wait_count, 1);

  // With the pool's connections all in use for longer than a caller's
  // deadline, that caller is told its deadline passed. (The server may have
  // refused a third connection while an ended session was still leaving.)
  const int open = pool->Stats().open;
  std::vector<std::thread> holders;
  for (int i = 0; i < open; ++i) {
    holders.emplace_back(
        [&pool = pool] { pool->Query(Context::Background(), "SELECT pg_sleep(2)"); });
  }
  for (int i = 0; i < 2000 && pool->Stats().in_use < open; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool->Stats().in_use, open);
  context::WithDeadline short_ctx(Context::Background(), 100ms);
  auto [rows, qerr] = testkit::Split(pool->Query(short_ctx, "SELECT 1"));
  EXPECT_EQ(qerr.Message(), "context deadline exceeded");
  for (auto& t : holders) t.join();
}

TEST(PoolStatements, AStatementPastItsDeadlineIsCancelledOnTheServer) {
  auto pool = NewPool(2, 2);
  std::string pid = Backend(*pool);
  context::WithDeadline ctx(Context::Background(), 200ms);
  auto [rows, err] = testkit::Split(pool->Query(ctx, "SELECT pg_sleep(30)"));
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  EXPECT_EQ(kServer->Psql("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                          "query LIKE 'SELECT pg_sleep(30)%'"),
            "0");
  // The cancel used itself up on that statement: the connection is reused.
  EXPECT_EQ(Backend(*pool), pid);
}

// A statement with a deadline is also bounded by the server, up to the
// longest bound the server takes (24 days); a deadline further off still
// runs the statement.
TEST(PoolStatements, DeadlinesNearAndFarBoundTheStatementOnTheServer) {
  auto pool = NewPool(1, 1);
  constexpr std::chrono::hours kDay{24};
  struct Case {
    context::Clock::duration deadline;
    bool bounded;
  };
  const Case cases[] = {{1min, true}, {24 * kDay, true}, {30 * kDay, false}};
  for (const auto& c : cases) {
    context::WithDeadline ctx(Context::Background(), c.deadline);
    auto [rows, err] =
        testkit::Split(pool->Query(ctx, "SELECT current_setting('statement_timeout')"));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(rows.Value(0, 0) != "0", c.bounded) << rows.Value(0, 0);
  }
  // The bound lasted only for its statement.
  auto [rows, err] = testkit::Split(pool->Query(Context::Background(), "SHOW statement_timeout"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rows.Value(0, 0), "0");
}

TEST(PoolStatements, ACancelledContextStopsTheStatement) {
  auto pool = NewPool(2, 2);
  context::WithCancel ctx(Context::Background());
  std::thread canceller([&] {
    EXPECT_TRUE(RunningOnServer("SELECT pg_sleep(30)"));
    ctx.Cancel();
  });
  auto [rows, err] = testkit::Split(pool->Query(ctx, "SELECT pg_sleep(30)"));
  canceller.join();
  EXPECT_EQ(err.Message(), "context canceled");
  EXPECT_EQ(kServer->Psql("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                          "query LIKE 'SELECT pg_sleep(30)%'"),
            "0");
}

TEST(PoolStatements, ServerErrorsComeBackAndKeepTheConnection) {
  auto pool = NewPool(1, 1);
  std::string pid = Backend(*pool);
  auto [rows, err] = testkit::Split(pool->Query(Context::Background(), "SELECT 1/0"));
  EXPECT_EQ(err.Message(), "ERROR: division by zero (SQLSTATE 22012)");
  auto [rows2, err2] = testkit::Split(pool->Query(Context::Background(),
                                                  "SELECT $1::text || $2::text, $3::text IS NULL",
                                                  {"a'b", "\\\"", std::nullopt}));
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(rows2.Value(0, 0), "a'b\\\"");
  EXPECT_EQ(rows2.Value(0, 1), "t");
  auto [rows3, err3] = testkit::Split(
      pool->Query(Context::Background(), "SELECT $1::text", {std::string("a\0b", 3)}));
  EXPECT_EQ(err3.Message(), "parameter $1 holds a NUL byte");
  EXPECT_EQ(Backend(*pool), pid);
}

TEST(PoolStatements, AConnectionKilledMidStatementIsDiscarded) {
  auto pool = NewPool(1, 1);
  std::string pid = Backend(*pool);
  std::thread killer([&] {
    EXPECT_TRUE(RunningOnServer("SELECT pg_sleep(5)", pid));
    kServer->Psql("SELECT pg_terminate_backend(" + pid + ")");
  });
  auto [rows, err] = testkit::Split(pool->Query(Context::Background(), "SELECT pg_sleep(5)"));
  killer.join();
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Message().find('\n'), std::string::npos);
  // The statement had been sent, so it is not retried; the next one runs on
  // a new connection.
  std::string next = Backend(*pool);
  EXPECT_NE(next, "");
  EXPECT_NE(next, pid);
  EXPECT_EQ(pool->Stats().open, 1);
}

TEST(PoolRestart, IdleConnectionsFromBeforeARestartCostNoFailedStatement) {
  auto pool = NewPool(4, 4);
  auto before = RunConcurrently(*pool, 3, kSleepy);
  ASSERT_EQ(pool->Stats().idle, 3);
  kServer->Restart();
  for (int i = 0; i < 5; ++i) {
    auto [rows, err] =
        testkit::Split(pool->Query(Context::Background(), "SELECT pg_backend_pid()"));
    ASSERT_FALSE(err) << "after restart, statement " << i << ": " << err.Message();
    EXPECT_EQ(before.count(std::string(rows.Value(0, 0))), 0u);
  }
  EXPECT_FALSE(pool->Ping(Context::Background()));
  EXPECT_EQ(pool->Stats().open, 1);
}

TEST(New, FailsOnAServerThatIsDownAndWorksOnceItIsBack) {
  kServer->Stop();
  auto start = std::chrono::steady_clock::now();
  auto [pool, err] = testkit::Split(db::New(kServer->Dsn(), 30, 30, 15min));
  auto took = std::chrono::steady_clock::now() - start;
  kServer->Start();
  EXPECT_EQ(pool, nullptr);
  EXPECT_NE(err.Message().find("Connection refused"), std::string::npos) << err.Message();
  EXPECT_LT(took, 3s);
  auto [pool2, err2] = testkit::Split(db::New(kServer->Dsn(), 30, 30, 15min));
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_EQ(pool2->Stats().idle, 1);
}

// Statements on one handle share one server session, as a transaction needs.
TEST(PooledConn, StatementsOnOneHandleShareASessionAndItsTransaction) {
  auto pool = NewPool(2, 2);
  ASSERT_FALSE(pool->Query(Context::Background(), "CREATE TABLE IF NOT EXISTS handle_marks (n int)")
                   .error());
  {
    auto [conn, err] = testkit::Split(pool->Acquire(Context::Background()));
    ASSERT_FALSE(err) << err.Message();
    auto pid = conn.Query(Context::Background(), "SELECT pg_backend_pid()");
    ASSERT_FALSE(conn.Query(Context::Background(), "BEGIN").error());
    ASSERT_FALSE(conn.Query(Context::Background(), "INSERT INTO handle_marks VALUES (1)").error());
    auto again = conn.Query(Context::Background(), "SELECT pg_backend_pid()");
    ASSERT_TRUE(pid && again);
    EXPECT_EQ(pid->Value(0, 0), again->Value(0, 0));
    // Not committed: another session sees nothing yet.
    EXPECT_EQ(kServer->Psql("SELECT count(*) FROM handle_marks"), "0");
    ASSERT_FALSE(conn.Query(Context::Background(), "COMMIT").error());
    EXPECT_EQ(pool->Stats().in_use, 1);
  }
  EXPECT_EQ(kServer->Psql("SELECT count(*) FROM handle_marks"), "1");
  db::PoolStats s = pool->Stats();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.idle, 1);
}

// However the holder leaves, the connection goes back: kept when fit,
// closed when its session is not (inside a transaction, or its statement's
// end unknown), and never lost from the pool's count.
TEST(PooledConn, TheConnectionGoesBackOnEveryPath) {
  struct Path {
    const char* name;
    std::function<void(db::PooledConn&)> use;
    bool kept;  // idle afterwards, rather than closed
  };
  const std::vector<Path> paths = {
      {"ScopeEnds", [](db::PooledConn& c) { c.Query(Context::Background(), "SELECT 1"); }, true},
      {"ExceptionThrown",
       [](db::PooledConn& c) {
         try {
           db::PooledConn held = std::move(c);
           held.Query(Context::Background(), "SELECT 1");
           throw std::runtime_error("handler failed");
         } catch (const std::runtime_error&) {
         }
       },
       true},
      {"ReleasedTwice",
       [](db::PooledConn& c) {
         c.Release();
         c.Release();
       },
       true},
      {"LeftInsideATransaction", [](db::PooledConn& c) { c.Query(Context::Background(), "BEGIN"); },
       false},
      {"FailedInsideATransaction",
       [](db::PooledConn& c) {
         c.Query(Context::Background(), "BEGIN");
         EXPECT_TRUE(c.Query(Context::Background(), "SELECT 1/0").error());
       },
       false},
      {"StatementPastItsDeadline",
       [](db::PooledConn& c) {
         context::WithDeadline ctx(Context::Background(), 50ms);
         EXPECT_EQ(c.Query(ctx, "SELECT pg_sleep(5)").error().Message(),
                   "context deadline exceeded");
         // The cancel never reaches the next statement: that runs, or is
         // refused while the cancel may still be on its way.
         auto [rows, err] = testkit::Split(c.Query(Context::Background(), "SELECT 1"));
         if (err) {
           EXPECT_EQ(err.Message(), "driver: bad connection");
         } else {
           EXPECT_EQ(rows.Value(0, 0), "1");
         }
       },
       true},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    auto pool = NewPool(1, 1);
    std::string before = Backend(*pool);
    {
      auto [conn, err] = testkit::Split(pool->Acquire(Context::Background()));
      ASSERT_FALSE(err) << err.Message();
      p.use(conn);
    }
    // A connection that was cancelled settles in the pool first.
    for (int i = 0; i < 500 && pool->Stats().in_use != 0; ++i) std::this_thread::sleep_for(10ms);
    db::PoolStats s = pool->Stats();
    EXPECT_EQ(s.in_use, 0);
    EXPECT_EQ(s.open, p.kept ? 1 : 0);
    // The pool goes on: the only slot is free again.
    std::string after = Backend(*pool);
    EXPECT_EQ(after == before, p.kept);
  }
}

// A caller waiting for a connection is woken by its context's cancellation,
// not by a deadline, however far that is.
TEST(PooledConn, ACancelledCallerStopsWaitingForAConnection) {
  auto pool = NewPool(1, 1);
  auto [held, err] = testkit::Split(pool->Acquire(Context::Background()));
  ASSERT_FALSE(err) << err.Message();
  context::WithCancel request(Context::Background());
  context::WithCancel inner(static_cast<const Context&>(request));  // cancelled through its parent
  context::WithDeadline far(inner, 1h);
  std::thread canceller([&] {
    for (int i = 0; i < 500 && pool->Stats().wait_count == 0; ++i) std::this_thread::sleep_for(5ms);
    request.Cancel();
  });
  auto [waited, wait_err] = testkit::Split(pool->Acquire(far));
  canceller.join();
  EXPECT_FALSE(waited);
  EXPECT_EQ(wait_err.Message(), "context canceled");
  held.Release();
  EXPECT_EQ(pool->Stats().idle, 1);
}

}  // namespace
