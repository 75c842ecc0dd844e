// Database faults with a real server, through the stores: the server stopped
// while the service runs and started again, a statement stuck on a lock past
// its deadline, the pool's open limit taken by slow callers. What the pool
// proves on its own (cancellation of pg_sleep, one waiter, restart with idle
// connections) is in tests/db/pool_test.cpp.
//
// Each test prints what it measured as "figure: name: value" lines, which
// scripts/reliability.sh collects.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.hpp"
#include "internal/storage/storage.hpp"
#include "tests/support/api_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/split_result.hpp"

namespace storage {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using context::Context;

// Room for the cancel storm's sessions beside the other tests' pools.
const testkit::SharedPgServer kServer({.max_connections = 100});

// A size that scripts/reliability.sh raises, from the environment.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Waits for cond with a generous bound (sanitizer builds are slow); the
// caller asserts the state itself.
bool WaitFor(const std::function<bool()>& cond, Clock::duration bound = 20s) {
  auto until = Clock::now() + bound;
  while (!cond()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void Figure(const std::string& name, const std::string& value) {
  std::printf("figure: %s: %s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

std::string Ms(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", std::chrono::duration<double, std::milli>(d).count());
  return text;
}

struct Stores {
  explicit Stores(std::int64_t max_open) {
    auto [p, err] = testkit::Split(db::New(kServer->Dsn(), max_open, max_open, 0s));
    EXPECT_FALSE(err) << err.Message();
    pool = p;
    stores = NewStorage(pool);
  }
  std::shared_ptr<db::Pool> pool;
  Storage stores;
};

User NewUser(Storage& stores, const std::string& name) {
  User u{0, name, name + "@example.com", "pa55word", {}};
  auto err = stores.Users->Create(Context::Background(), u);
  EXPECT_FALSE(err) << err.Message();
  return u;
}

// Another session that holds a lock every insert into posts waits for.
class PostsLock {
 public:
  PostsLock() {
    conn_ = PQconnectdb(("dbname=app user=postgres host=" + kServer->SocketDir() +
                         " port=" + std::to_string(kServer->Port()))
                            .c_str());
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    PQclear(PQexec(conn_, "BEGIN; LOCK TABLE posts IN ACCESS EXCLUSIVE MODE"));
  }
  ~PostsLock() {
    if (PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "ROLLBACK"));
    PQfinish(conn_);
  }

 private:
  PGconn* conn_ = nullptr;
};

// Sessions of the app role whose statement is still running or waiting.
std::string AppStatementsRunning() {
  return kServer->Psql(
      "SELECT count(*) FROM pg_stat_activity WHERE usename = 'app' AND state <> 'idle'");
}

int AppSessions(int want) {
  int n = -1;
  for (int i = 0; i < 500; ++i) {
    n = std::stoi(kServer->Psql("SELECT count(*) FROM pg_stat_activity WHERE usename = 'app'"));
    if (n == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return n;
}

std::string Backend(db::Pool& pool) {
  auto [rows, err] = testkit::Split(pool.Query(Context::Background(), "SELECT pg_backend_pid()"));
  EXPECT_FALSE(err) << err.Message();
  return err ? "" : std::string(rows.Value(0, 0));
}

TEST(DatabaseFaults, StoppedWhileTheServiceRunsThenStartedAgain) {
  testkit::ApiProcess::Options options;
  options.env["DB_DSN"] = kServer->Dsn();
  testkit::ApiProcess api(options);
  ASSERT_TRUE(api.WaitForStderr("Server Port:")) << api.Stderr();

  Stores s(4);
  User author = NewUser(s.stores, "stopped");
  Post post{0, "c", "before", author.ID, {}, {}, {}};
  ASSERT_FALSE(s.stores.Posts->Create(Context::Background(), post));

  // A statement in flight when the server goes: it ends with the session,
  // not at its deadline.
  errors::Error in_flight;
  Clock::duration in_flight_took{};
  auto lock = std::make_unique<PostsLock>();
  std::thread waiting([&] {
    Post p{0, "c", "in flight", author.ID, {}, {}, {}};
    context::WithDeadline ctx(Context::Background(), 30s);
    auto start = Clock::now();
    in_flight = s.stores.Posts->Create(ctx, p);
    in_flight_took = Clock::now() - start;
  });
  // Stopped only once the insert is on the server, waiting for the lock.
  ASSERT_TRUE(WaitFor([] {
    return kServer->Psql(
               "SELECT count(*) FROM pg_stat_activity WHERE usename = 'app' AND "
               "wait_event_type = 'Lock'") == "1";
  }));
  auto stopped_at = Clock::now();
  kServer->Stop();
  waiting.join();
  lock.reset();
  // A fast shutdown also ends the lock holder's session, so the insert may
  // get its lock and commit in the moment before its own session ends: what
  // its caller was told is checked against the table below, either way.
  EXPECT_LT(in_flight_took, 30s);
  Figure("statement in flight when PostgreSQL stopped",
         "failed " + Ms(Clock::now() - stopped_at) +
             " after the stop (deadline 30 s): " + in_flight.Message());

  // The service keeps answering.
  int healthy = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = testkit::Get(api.Port(), "/v1/health");
    healthy += r && r->result_int() == 200 && r->body() == "Good";
  }
  EXPECT_EQ(healthy, 20);
  Figure("/v1/health with PostgreSQL stopped", std::to_string(healthy) + " of 20 answered 200");

  // Store calls fail at once with the cause, well within their deadline.
  Clock::duration slowest{};
  std::string message;
  for (int i = 0; i < 5; ++i) {
    Post p{0, "c", "while down", author.ID, {}, {}, {}};
    context::WithDeadline ctx(Context::Background(), 2s);
    auto start = Clock::now();
    auto err = s.stores.Posts->Create(ctx, p);
    slowest = std::max(slowest, Clock::now() - start);
    ASSERT_TRUE(err);
    message = err.Message();
    EXPECT_EQ(message.rfind("create post: ", 0), 0u) << message;
    EXPECT_NE(message.find("Connection refused"), std::string::npos) << message;
    EXPECT_EQ(p.ID, 0);
  }
  EXPECT_LT(slowest, 2s);
  User other{0, "other", "other@example.com", "x", {}};
  auto user_err = s.stores.Users->Create(Context::Background(), other);
  EXPECT_EQ(user_err.Message().rfind("create user: ", 0), 0u) << user_err.Message();
  Figure("store call with PostgreSQL stopped",
         "slowest of 5 failed in " + Ms(slowest) + " (deadline 2 s): " + message);

  // Started again: the next call succeeds, nothing else restarted.
  kServer->Start();
  Post after{0, "c", "after", author.ID, {}, {}, {}};
  context::WithDeadline ctx(Context::Background(), 5s);
  auto start = Clock::now();
  auto err = s.stores.Posts->Create(ctx, after);
  auto took = Clock::now() - start;
  EXPECT_FALSE(err) << err.Message();
  EXPECT_GT(after.ID, post.ID);
  EXPECT_EQ(kServer->Psql("SELECT count(*) FROM posts WHERE title = 'while down'"), "0");
  EXPECT_EQ(kServer->Psql("SELECT count(*) FROM posts WHERE title = 'in flight'"),
            in_flight ? "0" : "1")
      << "the in-flight insert's caller was told: "
      << (in_flight ? in_flight.Message() : "success");
  auto r = testkit::Get(api.Port(), "/v1/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_FALSE(api.WaitExit(0ms));
  Figure("first store call after PostgreSQL started again", "succeeded in " + Ms(took));
}

TEST(DatabaseFaults, AStatementHungOnALockEndsAtItsDeadlineAndTheConnectionIsReused) {
  Stores s(1);
  User author = NewUser(s.stores, "locked");
  std::string pid = Backend(*s.pool);
  Clock::duration took{};
  {
    PostsLock lock;
    Post p{0, "c", "blocked", author.ID, {}, {}, {}};
    context::WithDeadline ctx(Context::Background(), 1s);
    auto start = Clock::now();
    auto err = s.stores.Posts->Create(ctx, p);
    took = Clock::now() - start;
    EXPECT_EQ(err.Message(), "create post: context deadline exceeded");
    EXPECT_EQ(p.ID, 0);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
    // Asked while the lock is still held: an insert not cancelled on the
    // server would still be waiting for it.
    EXPECT_EQ(AppStatementsRunning(), "0");
  }
  // The same connection serves the next call.
  EXPECT_EQ(Backend(*s.pool), pid);
  Post next{0, "c", "next", author.ID, {}, {}, {}};
  EXPECT_FALSE(s.stores.Posts->Create(Context::Background(), next));
  EXPECT_EQ(kServer->Psql("SELECT count(*) FROM posts WHERE title = 'blocked'"), "0");
  auto stats = s.pool->Stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
  Figure("insert hung on a lock, 1 s deadline",
         "returned \"create post: context deadline exceeded\" after " + Ms(took) +
             "; no statement of ours left on the server; the same connection served the next "
             "call");
}

TEST(DatabaseFaults, SlowCallersHoldTheOpenLimitAndTheOthersTimeOutAtTheirDeadline) {
  constexpr int kLimit = 2, kWaiters = 6;
  Stores s(kLimit);
  User author = NewUser(s.stores, "crowded");
  auto lock = std::make_unique<PostsLock>();

  // Slow callers take every connection: their inserts wait on the lock.
  std::vector<errors::Error> slow_errs(kLimit);
  std::vector<std::thread> slow;
  for (int i = 0; i < kLimit; ++i) {
    slow.emplace_back([&, i] {
      Post p{0, "c", "slow", author.ID, {}, {}, {}};
      context::WithDeadline ctx(Context::Background(), 10s);
      slow_errs[i] = s.stores.Posts->Create(ctx, p);
    });
  }
  while (s.pool->Stats().in_use < kLimit) std::this_thread::sleep_for(1ms);

  // The others wait for a connection and give up at their deadline.
  std::vector<errors::Error> errs(kWaiters);
  std::vector<Clock::duration> waited(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      Post p{0, "c", "waiter", author.ID, {}, {}, {}};
      context::WithDeadline ctx(Context::Background(), 300ms);
      auto start = Clock::now();
      errs[i] = s.stores.Posts->Create(ctx, p);
      waited[i] = Clock::now() - start;
    });
  }
  for (auto& t : waiters) t.join();
  Clock::duration shortest = waited[0], longest = waited[0];
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(errs[i].Message(), "create post: context deadline exceeded");
    EXPECT_GE(waited[i], 300ms);
    shortest = std::min(shortest, waited[i]);
    longest = std::max(longest, waited[i]);
  }
  EXPECT_EQ(s.pool->Stats().open, kLimit);
  EXPECT_EQ(s.pool->Stats().wait_count, kWaiters);

  // Once the lock goes the slow ones finish, and nothing is left over: the
  // pool holds its connections idle, the server sees just those sessions.
  lock.reset();
  for (auto& t : slow) t.join();
  for (auto& err : slow_errs) EXPECT_FALSE(err) << err.Message();
  auto stats = s.pool->Stats();
  EXPECT_EQ(stats.open, kLimit);
  EXPECT_EQ(stats.idle, kLimit);
  EXPECT_EQ(stats.in_use, 0);
  EXPECT_EQ(AppSessions(kLimit), kLimit);
  EXPECT_EQ(kServer->Psql("SELECT count(*) FROM posts WHERE title = 'waiter'"), "0");
  auto start = Clock::now();
  Post p{0, "c", "after", author.ID, {}, {}, {}};
  EXPECT_FALSE(s.stores.Posts->Create(Context::Background(), p));
  Figure("open limit held by slow callers",
         std::to_string(kWaiters) + " callers with a 300 ms deadline gave up after " +
             Ms(shortest) + " to " + Ms(longest) + "; afterwards " + std::to_string(stats.open) +
             " open, " + std::to_string(stats.idle) + " idle, " +
             std::to_string(AppSessions(kLimit)) + " sessions on the server; next call took " +
             Ms(Clock::now() - start));
}

// More statements past their deadline at once than cancels run in
// parallel, each an insert blocked on a lock: whatever the callers are told
// must be what the database holds once the lock goes, and the server must
// never hold more of our sessions than the pool counts.
TEST(DatabaseFaults, ACancelStormLeavesNoLateWriteAndNoUncountedSession) {
  const int callers = EnvInt("CANCEL_STORM_CALLERS", 60);
  Stores s(callers);
  User author = NewUser(s.stores, "storm");
  {
    // Every connection open beforehand, so that the deadlines fall on the
    // statements rather than on opening connections.
    std::vector<std::thread> warm;
    for (int i = 0; i < callers; ++i) {
      warm.emplace_back([&] { s.pool->Query(Context::Background(), "SELECT pg_sleep(0.5)"); });
    }
    for (auto& t : warm) t.join();
  }
  auto lock = std::make_unique<PostsLock>();

  std::vector<errors::Error> errs(callers);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      Post p{0, "c", "storm", author.ID, {}, {}, {}};
      context::WithDeadline ctx(Context::Background(), 1s);
      errs[i] = s.stores.Posts->Create(ctx, p);
    });
  }
  for (auto& t : threads) t.join();
  int told_failed = 0, told_done = 0;
  std::string other;
  for (auto& err : errs) {
    const std::string m = err.Message();
    if (!err) {
      ++told_done;
    } else if (err.Code() == errors::Errc::kDeadlineExceeded &&
               m.ends_with("context deadline exceeded")) {
      ++told_failed;  // the insert, or the opening of its connection, at the deadline
    } else {
      other = m;
    }
  }
  EXPECT_EQ(told_failed, callers) << other;

  // With the lock still held: a statement left running would wait on it in
  // a session the pool no longer counts.
  const int open = s.pool->Stats().open;
  auto sessions = [] {
    return std::stoi(kServer->Psql("SELECT count(*) FROM pg_stat_activity WHERE usename = 'app'"));
  };
  WaitFor([&] { return sessions() <= s.pool->Stats().open; });
  const int peak_sessions = sessions();
  EXPECT_LE(peak_sessions, s.pool->Stats().open);
  EXPECT_LE(open, callers);
  EXPECT_EQ(AppStatementsRunning(), "0");

  lock.reset();
  WaitFor([] { return AppStatementsRunning() == "0"; });
  const int landed = std::stoi(kServer->Psql("SELECT count(*) FROM posts WHERE title = 'storm'"));
  EXPECT_EQ(landed, told_done);
  Figure("cancel storm: " + std::to_string(callers) + " inserts blocked on a lock, 1 s deadline",
         std::to_string(told_failed) + " told \"context deadline exceeded\", " +
             std::to_string(told_done) + " told done; " + std::to_string(landed) +
             " rows landed after the lock went; " + std::to_string(peak_sessions) +
             " sessions on the server, " + std::to_string(open) + " counted by the pool (limit " +
             std::to_string(callers) + ")");
}

// Every statement cancelled at its deadline is followed at once by
// statements without one on the same connection: the cancel must end its
// own statement or nothing, never the next.
TEST(DatabaseFaults, ACancelNeverReachesTheNextStatementOnItsConnection) {
  const int rounds = EnvInt("STRAY_CANCEL_ROUNDS", 150);
  const int followers = EnvInt("STRAY_CANCEL_FOLLOWERS", 2);
  auto [pool, err] = testkit::Split(db::New(kServer->Dsn(), 1, 1, 0s));
  ASSERT_FALSE(err) << err.Message();
  int cancelled = 0, stray = 0;
  std::string stray_message, other;
  for (int r = 0; r < rounds; ++r) {
    context::WithDeadline ctx(Context::Background(), 10ms);
    auto [rows, qerr] = testkit::Split(pool->Query(ctx, "SELECT pg_sleep(1)"));
    if (qerr.Code() == errors::Errc::kDeadlineExceeded &&
        qerr.Message() == "context deadline exceeded") {
      ++cancelled;
    } else {
      other = qerr.Message();
    }
    for (int f = 0; f < followers; ++f) {
      auto [one, ferr] = testkit::Split(pool->Query(Context::Background(), "SELECT 1"));
      if (ferr) {
        ++stray;
        stray_message = ferr.Message();
      }
    }
  }
  EXPECT_EQ(cancelled, rounds) << other;
  EXPECT_EQ(stray, 0) << stray_message;
  Figure("stray cancels",
         std::to_string(stray) + " of " + std::to_string(rounds * followers) +
             " statements without a deadline failed, each run right after one of " +
             std::to_string(cancelled) + " statements cancelled at a 10 ms deadline" +
             (stray ? " (" + stray_message + ")" : ""));
}

}  // namespace
}  // namespace storage
