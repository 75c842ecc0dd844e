// A single statement of the pool's runs in a transaction of its own, which
// commits with it. A server (or a pooler before it) that keeps the session
// inside a transaction of its own has committed nothing: the caller must
// never be told that the statement succeeded, and the session, whose
// transaction is rolled back when it closes, must never serve anyone again.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/db/pool.hpp"
#include "tests/support/fake_pg.hpp"

namespace {

using namespace std::chrono_literals;

TEST(OpenTransaction, IsNeverReportedAsACommittedStatement) {
  struct Case {
    const char* statuses;  // the server's ReadyForQuery, in turn
    const char* message;
    bool sent;  // whether the statement reached the server
  } cases[] = {
      // Idle after the start-up settings, inside a transaction after the
      // statement: it ran, and did not commit.
      {"IT", "not committed: the server left the statement inside an open transaction; rolled back",
       true},
      // Inside a transaction before the statement: it is never sent, and
      // each connection that comes that way is closed.
      {"T", "driver: bad connection", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statuses);
    testkit::FakePg fake(testkit::FakePg::Answers{c.statuses});
    db::Pool pool(fake.Url(), {.max_open_conns = 2, .max_idle_conns = 2});
    context::WithDeadline ctx(context::Context::Background(), 5s);
    auto inserted = pool.Query(ctx, "INSERT INTO posts (title) VALUES ($1)", {"t"});
    ASSERT_TRUE(inserted.has_error());
    EXPECT_EQ(inserted.error().Message(), c.message);
    int sent = 0;
    for (const auto& sql : fake.Statements()) sent += sql.starts_with("INSERT") ? 1 : 0;
    EXPECT_EQ(sent, c.sent ? 1 : 0);
    EXPECT_EQ(pool.Stats().open, 0) << "a session inside a transaction was kept";
  }
}

}  // namespace
