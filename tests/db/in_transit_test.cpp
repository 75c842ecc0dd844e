// Statements on a network path that stalls between the client and the
// server (no pooler), with the statement cache on: what a caller is told of
// a write held on its way past its deadline, or lost with its connection,
// checked against what the server holds once the path flows again; and a
// bound the server accepted for a statement answered past its deadline,
// which must end with that statement.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "internal/db/db.hpp"
#include "tests/support/maintained_pool.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/poolers.hpp"
#include "tests/support/split_result.hpp"

namespace {

using namespace std::chrono_literals;
using context::Context;
using testkit::Direction;

const testkit::SharedPgServer kServer;

constexpr const char* kInsert =
    "INSERT INTO posts (title, content, user_id) VALUES ($1, 'c', $2) RETURNING id";

std::string NewAuthor(const std::string& name) {
  return kServer->Psql("INSERT INTO users (username, email, password_hash) VALUES ('" + name +
                       "', '" + name + "@example.invalid', 'x') RETURNING id");
}

bool Stored(const std::string& title) {
  return kServer->Psql("SELECT count(*) FROM posts WHERE title = '" + title + "'") != "0";
}

TEST(StalledPath, WriteHeldOnItsWayIsToldUnknownAndNeverLandsLate) {
  const std::string author = NewAuthor("in-transit");
  struct Case {
    const char* name;
    context::Clock::duration deadline;
    // The proxy goes, and the connection with it, while the write is held.
    bool lose_connection;
  };
  for (const Case& c :
       {Case{"deadline-passed", 300ms, false}, Case{"connection-lost", 10s, true}}) {
    SCOPED_TRACE(c.name);
    std::optional<testkit::StallProxy> proxy(std::in_place, kServer->Port());
    auto [pool, err] = testkit::Split(db::New(proxy->Through(kServer->Dsn()), 1, 1, 0s));
    ASSERT_FALSE(err) << err.Message();
    testkit::MaintainedPool maintained(*pool);
    auto insert = [&, &pool = pool](const std::string& title) {
      context::WithDeadline ctx(Context::Background(), c.deadline);
      return pool->Query(ctx, kInsert, {title, author}).error();
    };
    // The same deadline first, so that whatever the client prepares or
    // keeps for it is in place and the held write goes out at once.
    const std::string tag = std::string("in-transit-") + c.name;
    errors::Error before = insert(tag + "-before");
    ASSERT_FALSE(before) << before.Message();

    proxy->Stall(Direction::kToServer);
    auto outcome = std::async(std::launch::async, [&] { return insert(tag + "-held"); });
    if (c.lose_connection) {
      for (int i = 0; i < 500 && proxy->Held(Direction::kToServer) == 0; ++i)
        std::this_thread::sleep_for(10ms);
      ASSERT_GT(proxy->Held(Direction::kToServer), 0u) << "the write never left the client";
      proxy.reset();
    }
    errors::Error held = outcome.get();
    EXPECT_EQ(held.Code(), errors::Errc::kOutcomeUnknown) << held.Message();
    if (proxy) proxy->Resume();
    // Room for the held bytes to reach the server.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(Stored(tag + "-held")) << "told \"" << held.Message() << "\", and stored after";
  }
}

TEST(StalledPath, BoundOfAStatementAnsweredPastItsDeadlineEndsWithIt) {
  testkit::StallProxy proxy(kServer->Port());
  // One connection, so that every statement shares its server session.
  auto [pool, err] = testkit::Split(db::New(proxy.Through(kServer->Dsn()), 1, 1, 0s));
  ASSERT_FALSE(err) << err.Message();
  testkit::MaintainedPool maintained(*pool);  // settles it after a cancel
  auto backend = [&, &pool = pool](const char* sql, context::Clock::duration deadline) {
    context::WithDeadline ctx(Context::Background(), deadline);
    auto [rows, query_err] = testkit::Split(pool->Query(ctx, sql));
    return query_err ? "error: " + query_err.Message() : std::string(rows.Value(0, 0));
  };
  const std::string session = backend("SELECT pg_backend_pid()", 3s);
  ASSERT_EQ(session.find("error"), std::string::npos) << session;

  // The same statement (prepared already), answered on the server at once,
  // its answer held past its deadline and let through before its caller
  // gives up on it.
  proxy.Stall(Direction::kToClient);
  auto late =
      std::async(std::launch::async, [&] { return backend("SELECT pg_backend_pid()", 300ms); });
  std::this_thread::sleep_for(700ms);
  proxy.Resume();
  std::cout << "statement answered late: " << late.get() << "\n";

  // Its 300 ms bound is gone with it: a statement of 1.5 s under a 3 s
  // deadline runs to its end on the same session.
  EXPECT_EQ(backend("SELECT pg_backend_pid() FROM pg_sleep(1.5)", 3s), session);
}

}  // namespace
