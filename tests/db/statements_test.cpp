// Statements are prepared once per connection and reused, the cache
// recovers when the server forgets them, "statement_cache=off" names none,
// and the server's SQLSTATE arrives with its error as a code.
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <string>
#include <thread>

#include "internal/db/db.hpp"
#include "internal/db/error_fields.hpp"
#include "internal/db/sqlstate.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/split_result.hpp"

namespace db {
void PrintTo(const ServerErrorFields& f, std::ostream* os) {
  *os << "{constraint \"" << f.constraint << "\", table \"" << f.table << "\", column \""
      << f.column << "\"}";
}
}  // namespace db

namespace {

using context::Context;
using namespace std::chrono_literals;

const testkit::SharedPgServer kServer;

// One connection, so that every statement runs on the same session.
std::shared_ptr<db::Pool> OneConnection(const std::string& extra = "") {
  auto [pool, err] = testkit::Split(db::New(kServer->Dsn() + extra, 1, 1, 0s));
  EXPECT_FALSE(err) << err.Message();
  return pool;
}

std::string One(db::Pool& pool, const char* sql, const std::vector<db::Param>& params = {}) {
  auto [rows, err] = testkit::Split(pool.Query(Context::Background(), sql, params));
  EXPECT_FALSE(err) << sql << ": " << err.Message();
  return err || rows.Rows() != 1 ? "<no row>" : std::string(rows.Value(0, 0));
}

constexpr const char* kAddOne = "SELECT $1::int + 1";
constexpr const char* kPreparedAddOne =
    "SELECT count(*) || ' ' || coalesce(sum(generic_plans + custom_plans), 0) "
    "FROM pg_prepared_statements WHERE statement = 'SELECT $1::int + 1'";

TEST(PreparedStatements, PreparedOncePerConnectionThenOnlyExecuted) {
  auto pool = OneConnection();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(One(*pool, kAddOne, {std::to_string(i)}), std::to_string(i + 1));
  // One statement on the session, executed three times.
  EXPECT_EQ(One(*pool, kPreparedAddOne), "1 3");
}

TEST(PreparedStatements, ServerThatForgotThemIsRecoveredWithoutAnError) {
  auto pool = OneConnection();
  EXPECT_EQ(One(*pool, kAddOne, {"1"}), "2");
  // What a pooler's reset does between clients.
  One(*pool, "DISCARD ALL");
  EXPECT_EQ(One(*pool, kAddOne, {"2"}), "3");
  EXPECT_EQ(One(*pool, kPreparedAddOne), "1 1");

  // Also with a deadline, whose statement_timeout goes in front of the
  // statement, prepared as well.
  context::WithDeadline ctx(Context::Background(), 30s);
  EXPECT_FALSE(pool->Query(ctx, kAddOne, {"1"}).error());
  One(*pool, "DISCARD ALL");
  auto [rows, err] = testkit::Split(pool->Query(ctx, kAddOne, {"5"}));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rows.Value(0, 0), "6");

  // A restarted server: the connection is new, and so is its cache.
  kServer->Restart();
  EXPECT_EQ(One(*pool, kAddOne, {"3"}), "4");
  EXPECT_EQ(One(*pool, kPreparedAddOne), "1 1");
}

TEST(PreparedStatements, TheServerSideBoundLastsOneStatementAndLetsAnyStatementRun) {
  auto pool = OneConnection();
  // The bound in front of each statement with a deadline: prepared once on
  // the connection (at its start-up check already), executed each time.
  constexpr const char* kBoundRuns =
      "SELECT count(*) || ' ' || sum(generic_plans + custom_plans) FROM "
      "pg_prepared_statements WHERE statement LIKE '%set_config(''statement_timeout''%'";
  const std::string before = One(*pool, kBoundRuns);
  ASSERT_EQ(before.substr(0, 2), "1 ");
  for (int i = 0; i < 5; ++i) {
    context::WithDeadline ctx(Context::Background(), 30s);
    auto [rows, err] = testkit::Split(pool->Query(ctx, kAddOne, {"1"}));
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(One(*pool, kBoundRuns), "1 " + std::to_string(std::stoi(before.substr(2)) + 5));
  // Inside the statement, the deadline's bound.
  context::WithDeadline ctx(Context::Background(), 30s);
  auto [rows, err] = testkit::Split(
      pool->Query(ctx, "SELECT setting FROM pg_settings WHERE name = 'statement_timeout'"));
  ASSERT_FALSE(err) << err.Message();
  int bound_ms = std::stoi(std::string(rows.Value(0, 0)));
  EXPECT_GE(bound_ms, 29000);
  EXPECT_LE(bound_ms, 30000);
  // A statement that refuses a transaction block runs under a deadline too.
  auto vacuumed = pool->Query(ctx, "VACUUM pg_class").error();
  EXPECT_FALSE(vacuumed) << vacuumed.Message();
  // Outside them the session's own setting stands, never changed.
  EXPECT_EQ(One(*pool, "SELECT current_setting('statement_timeout')"), "0");
}

TEST(PreparedStatements, AStatementWhoseDeadlinePassesWhileItsBoundIsBeingSetIsNeverSent) {
  auto pool = OneConnection();
  const int backend = std::stoi(One(*pool, "SELECT pg_backend_pid()"));
  constexpr const char* kMark = "SELECT set_config('test.mark', $1, false)";
  {
    // Prepared, with a bound for a long deadline in place; a short
    // deadline needs another bound.
    context::WithDeadline ctx(Context::Background(), 60s);
    ASSERT_FALSE(pool->Query(ctx, kMark, {"before"}).error());
  }
  // The backend stopped, what the connection sends waits unread, and the
  // cancel sent at the deadline finds the backend between commands, where
  // PostgreSQL ignores it: whatever went with the bound then runs.
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  std::thread resume([backend] {
    std::this_thread::sleep_for(600ms);
    ::kill(backend, SIGCONT);
  });
  context::WithDeadline ctx(Context::Background(), 200ms);
  auto [rows, err] = testkit::Split(pool->Query(ctx, kMark, {"after"}));
  resume.join();
  EXPECT_EQ(err.Code(), errors::Errc::kDeadlineExceeded) << err.Message();
  EXPECT_EQ(One(*pool, "SELECT current_setting('test.mark')"), "before");
}

TEST(PreparedStatements, ABoundSetInATransactionThatRollsBackLeavesNoStaleBoundBehind) {
  auto pool = OneConnection();
  auto [conn, acquired] = testkit::Split(pool->Acquire(Context::Background()));
  ASSERT_FALSE(acquired) << acquired.Message();
  auto run = [&conn = conn](const Context& ctx, const char* sql) {
    auto [rows, err] = testkit::Split(conn.Query(ctx, sql));
    return err;
  };
  auto begin_with_a_short_bound = [&] {
    // The session's bound, short, is set before the transaction begins.
    context::WithDeadline ctx(Context::Background(), 200ms);
    return run(ctx, "BEGIN");
  };
  context::WithDeadline long_deadline(Context::Background(), 60s);

  // A long bound inside a transaction that rolls back, which puts the
  // session's setting back to the short one.
  ASSERT_FALSE(begin_with_a_short_bound());
  ASSERT_FALSE(run(long_deadline, "SELECT 1"));
  ASSERT_FALSE(run(long_deadline, "ROLLBACK"));
  // A statement well within its deadline runs to its end.
  auto err = run(long_deadline, "SELECT pg_sleep(1)");
  EXPECT_FALSE(err) << err.Message();

  // The same for a statement without a deadline, after a transaction that
  // lifted the bound and rolled back.
  ASSERT_FALSE(begin_with_a_short_bound());
  ASSERT_FALSE(run(Context::Background(), "ROLLBACK"));
  err = run(Context::Background(), "SELECT pg_sleep(1)");
  EXPECT_FALSE(err) << err.Message();
}

TEST(PreparedStatements, ATransactionThatFailedRollsBackUnderADeadline) {
  for (const char* cache : {"", "&statement_cache=off"}) {
    SCOPED_TRACE(cache);
    auto pool = OneConnection(cache);
    auto [conn, acquired] = testkit::Split(pool->Acquire(Context::Background()));
    ASSERT_FALSE(acquired) << acquired.Message();
    context::WithDeadline ctx(Context::Background(), 60s);
    ASSERT_FALSE(conn.Query(ctx, "BEGIN").error());
    ASSERT_TRUE(conn.Query(ctx, "SELECT 1/0").error());
    auto rolled_back = conn.Query(ctx, "ROLLBACK");
    EXPECT_FALSE(rolled_back.error()) << rolled_back.error().Message();
    EXPECT_FALSE(conn.Query(ctx, "SELECT 1").error());
  }
}

TEST(PreparedStatements, AStatementThatFailsToPrepareIsReportedAndNotKept) {
  auto pool = OneConnection();
  auto [rows, err] =
      testkit::Split(pool->Query(Context::Background(), "SELECT * FROM no_such_table"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), db::SqlstateCode("42P01"));
  EXPECT_EQ(db::SqlstateText(err.Code()), "42P01");
  EXPECT_NE(err.Message().find("no_such_table"), std::string::npos) << err.Message();
  EXPECT_EQ(One(*pool,
                "SELECT count(*) FROM pg_prepared_statements WHERE statement = 'SELECT * FROM "
                "no_such_table'"),
            "0");
}

TEST(PreparedStatements, OffRunsEveryStatementUnnamed) {
  auto pool = OneConnection("&statement_cache=off");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(One(*pool, kAddOne, {"1"}), "2");
  EXPECT_EQ(One(*pool, "SELECT count(*) FROM pg_prepared_statements"), "0");
}

TEST(PreparedStatements, CacheSettingOtherThanOnOrOffIsRefused) {
  auto [pool, err] = testkit::Split(db::New(kServer->Dsn() + "&statement_cache=yes", 1, 1, 0s));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "statement_cache \"yes\" is invalid: use on or off");
}

TEST(ServerErrors, CarryTheirSqlStateAsACodeAndTheSameText) {
  for (const char* cache : {"", "&statement_cache=off"}) {
    SCOPED_TRACE(cache);
    auto pool = OneConnection(cache);
    One(*pool, "CREATE TABLE IF NOT EXISTS unique_codes (k int PRIMARY KEY)");
    One(*pool, "TRUNCATE unique_codes");
    const char* insert = "INSERT INTO unique_codes VALUES ($1) RETURNING k";
    EXPECT_EQ(One(*pool, insert, {"7"}), "7");
    auto [rows, dup] = testkit::Split(pool->Query(Context::Background(), insert, {"7"}));
    EXPECT_EQ(dup.Code(), db::Sqlstate::kUniqueViolation);
    EXPECT_EQ(db::SqlstateText(dup.Code()), "23505");
    EXPECT_EQ(dup.Message(),
              "ERROR: duplicate key value violates unique constraint \"unique_codes_pkey\" "
              "(SQLSTATE 23505)");

    One(*pool, "SELECT set_config('statement_timeout', '10', false)");
    auto [slept, cancelled] =
        testkit::Split(pool->Query(Context::Background(), "SELECT pg_sleep(5)"));
    EXPECT_EQ(cancelled.Code(), db::Sqlstate::kQueryCanceled) << cancelled.Message();
    // A store that adds what it was doing keeps the code.
    errors::Error wrapped = dup.Wrap("create thing: ");
    EXPECT_EQ(wrapped.Code(), db::Sqlstate::kUniqueViolation);
    EXPECT_EQ(wrapped.Message(), "create thing: " + dup.Message());
    // Failures the server did not report are in no SQLSTATE's category.
    errors::Error late(errors::Errc::kDeadlineExceeded);
    EXPECT_EQ(late.Message(), "context deadline exceeded");
    EXPECT_EQ(db::SqlstateText(late.Code()), "");
    EXPECT_NE(late.Code(), db::Sqlstate::kQueryCanceled);
  }
}

// The server names what an error was about; the names travel with the code
// through Wrap and copies, and change neither the code nor the message.
TEST(ServerErrors, CarryTheConstraintTableAndColumnTheServerNamed) {
  auto pool = OneConnection();
  One(*pool,
      "CREATE TABLE IF NOT EXISTS named_fields (k int CONSTRAINT named_fields_k_key UNIQUE, "
      "v text NOT NULL CONSTRAINT named_fields_v_check CHECK (v <> ''))");
  One(*pool, "TRUNCATE named_fields");
  One(*pool, "INSERT INTO named_fields VALUES (1, 'a') RETURNING k");
  struct Case {
    const char* sql;
    const char* sqlstate;
    db::ServerErrorFields fields;
    const char* message;
  };
  const Case cases[] = {
      {"INSERT INTO named_fields VALUES (1, 'b')",
       "23505",
       {"named_fields_k_key", "named_fields", ""},
       "ERROR: duplicate key value violates unique constraint \"named_fields_k_key\" "
       "(SQLSTATE 23505)"},
      {"INSERT INTO named_fields VALUES (2, NULL)",
       "23502",
       {"", "named_fields", "v"},
       "ERROR: null value in column \"v\" of relation \"named_fields\" violates not-null "
       "constraint (SQLSTATE 23502)"},
      {"INSERT INTO named_fields VALUES (3, '')",
       "23514",
       {"named_fields_v_check", "named_fields", ""},
       "ERROR: new row for relation \"named_fields\" violates check constraint "
       "\"named_fields_v_check\" (SQLSTATE 23514)"},
      {"SELECT 1 / 0", "22012", {}, "ERROR: division by zero (SQLSTATE 22012)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto [rows, err] = testkit::Split(pool->Query(Context::Background(), c.sql));
    EXPECT_EQ(err.Code(), db::SqlstateCode(c.sqlstate)) << err.Message();
    EXPECT_EQ(db::SqlstateText(err.Code()), c.sqlstate);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(db::ErrorFields(err), c.fields);
    errors::Error wrapped = err.Wrap("doing: ");
    errors::Error copy = wrapped;
    EXPECT_EQ(copy.Code(), db::SqlstateCode(c.sqlstate));
    EXPECT_EQ(db::ErrorFields(copy), c.fields);
  }
  // The same names again share what the first error made, however many
  // errors name them: what is kept for names is bounded by the schema.
  auto duplicate = [&] {
    return pool->Query(Context::Background(), "INSERT INTO named_fields VALUES (1, 'c')").error();
  };
  errors::Error first = duplicate(), second = duplicate();
  EXPECT_EQ(&first.Code().category(), &second.Code().category());
  EXPECT_EQ(db::ErrorFields(second).constraint, "named_fields_k_key");
  // Failures the server did not report name nothing.
  EXPECT_EQ(db::ErrorFields(errors::Error(errors::Errc::kDeadlineExceeded)),
            db::ServerErrorFields{});
  EXPECT_EQ(db::ErrorFields(errors::Error()), db::ServerErrorFields{});
}

// Codes travel as numbers: every five-character SQLSTATE comes back as it
// went in, and the packing keeps distinct codes distinct.
TEST(ServerErrors, SqlstateCodesRoundTrip) {
  for (std::string_view text : {"23505", "57014", "53300", "0A000", "00001", "ZZZZZ", "42P01"}) {
    auto code = db::SqlstateCode(text);
    ASSERT_TRUE(code.failed()) << text;
    EXPECT_EQ(db::SqlstateText(code), text);
  }
  EXPECT_NE(db::SqlstateCode("23505"), db::SqlstateCode("23050"));
  for (std::string_view bad : {"", "2350", "235050", "2350a", "23 05"}) {
    EXPECT_FALSE(db::SqlstateCode(bad).failed()) << bad;
  }
}

}  // namespace
