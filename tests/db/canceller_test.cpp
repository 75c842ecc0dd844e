// Cancel requests against a server that never answers them: they hold up
// neither later cancels nor the destruction of their Canceller or Pool.
#include "internal/db/canceller.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/context/context.hpp"
#include "internal/db/pool.hpp"
#include "tests/support/fake_pg.hpp"
#include "tests/support/pg/shared_server.hpp"

namespace {

using namespace std::chrono_literals;

const testkit::SharedPgServer kServer;

struct Finish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, Finish>;

ConnPtr Connect(const std::string& conninfo) {
  ConnPtr c(PQconnectdb(conninfo.c_str()));
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  return c;
}

// Runs fn on a thread of its own and tells whether it ended within the
// time. When it did not, unstick() is called so that it can end at last.
template <typename Fn, typename Unstick>
bool EndsWithin(std::chrono::milliseconds limit, Fn fn, Unstick unstick) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(limit) == std::future_status::ready) return true;
  unstick();
  return false;
}

// Waits for the statement running on c to end; its SQLSTATE ("" when it
// succeeded), or "timeout".
std::string AwaitSqlState(PGconn* c, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (PQisBusy(c) != 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return "timeout";
    pollfd p{PQsocket(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
    if (PQconsumeInput(c) == 0) return "lost";
  }
  std::string state;
  while (PGresult* r = PQgetResult(c)) {
    if (const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE)) state = s;
    PQclear(r);
  }
  return state;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Canceller, AStuckCancelDoesNotHoldUpTheNext) {
  db::Canceller canceller;
  testkit::FakePg fake;  // destroyed first, which would free a stuck canceller
  ConnPtr stuck = Connect(fake.ConnInfo());
  canceller.Request(stuck.get());
  ASSERT_TRUE(fake.WaitForCancels(1));
  EXPECT_EQ(fake.Cancels()[0].pid, PQbackendPID(stuck.get()));

  ConnPtr real = Connect(kServer->Dsn());
  const std::string pid = std::to_string(PQbackendPID(real.get()));
  ASSERT_EQ(PQsendQuery(real.get(), "SELECT pg_sleep(20)"), 1);
  // A cancel that reaches the backend before the statement starts is lost.
  ASSERT_TRUE(WaitUntil([&] {
    return kServer->Psql("SELECT state FROM pg_stat_activity WHERE pid = " + pid) == "active";
  }));
  canceller.Request(real.get());
  EXPECT_EQ(AwaitSqlState(real.get(), 3s), "57014");  // kQueryCanceled
  EXPECT_EQ(fake.Cancels().size(), 1u);
}

TEST(Canceller, DestructionDoesNotWaitForAStuckCancel) {
  testkit::FakePg fake;
  auto canceller = std::make_unique<db::Canceller>();
  ConnPtr stuck = Connect(fake.ConnInfo());
  canceller->Request(stuck.get());
  stuck.reset();  // the request owns a copy of what it needs
  ASSERT_TRUE(fake.WaitForCancels(1));
  EXPECT_TRUE(EndsWithin(
      2s, [&] { canceller.reset(); }, [&] { fake.ReleaseCancels(); }));
  // The orphaned request ends now, touching nothing of the Canceller.
  fake.ReleaseCancels();
}

TEST(Canceller, RequestsBeyondTheCapWaitTheirTurn) {
  testkit::FakePg fake;
  db::Canceller canceller(2);
  ConnPtr stuck = Connect(fake.ConnInfo());
  std::vector<std::shared_ptr<db::CancelTicket>> tickets;
  for (int i = 0; i < 3; ++i) tickets.push_back(canceller.Request(stuck.get()));  // at once
  ASSERT_TRUE(fake.WaitForCancels(2));
  EXPECT_EQ(canceller.InFlight(), 2);
  EXPECT_EQ(canceller.Queued(), 1);
  EXPECT_EQ(fake.Cancels().size(), 2u);
  EXPECT_FALSE(tickets[0]->Ended());

  // As the first two end, the third is sent, not dropped.
  fake.ReleaseCancels();
  ASSERT_TRUE(fake.WaitForCancels(3));
  EXPECT_TRUE(tickets[0]->WaitUntil(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(tickets[1]->WaitUntil(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(canceller.Queued(), 0);
  fake.ReleaseCancels();
  EXPECT_TRUE(tickets[2]->WaitUntil(std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(WaitUntil([&] { return canceller.InFlight() == 0; }));
}

// The start-up failure in small: a statement whose deadline passes on a
// server that answers neither it nor its cancel, then the pool destroyed.
TEST(Canceller, APoolWhoseCancelIsStuckIsDestroyedPromptly) {
  testkit::FakePg fake;
  auto pool = std::make_unique<db::Pool>(fake.Url());
  context::WithDeadline ctx(context::Context::Background(), 100ms);
  EXPECT_TRUE(pool->Ping(ctx));
  ASSERT_TRUE(fake.WaitForCancels(1));
  EXPECT_TRUE(EndsWithin(
      2s, [&] { pool.reset(); }, [&] { fake.ReleaseCancels(); }));
}

}  // namespace
