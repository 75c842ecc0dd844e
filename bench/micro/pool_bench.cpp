// SELECT 1 round trips through the pool against the same on bare libpq
// connections (one per thread, blocking calls), from 1 and 16 threads, on a
// throw-away local server. The ratio of the two is the pool's cost; the
// run with a deadline adds the statement's server-side bound.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>

#include "internal/db/db.hpp"
#include "tests/support/pg/server.hpp"

namespace {

using namespace std::chrono_literals;

testkit::PgServer* server = nullptr;
std::shared_ptr<db::Pool> pool;

void BM_PoolSelect1(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = pool->Query(context::Context::Background(), "SELECT 1");
    if (!rows) {
      state.SkipWithError(rows.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(rows->Value(0, 0));
  }
}
BENCHMARK(BM_PoolSelect1)->Threads(1)->Threads(16)->UseRealTime();

// The same with a deadline, which sends the statement behind its own
// statement_timeout in one pipeline: the difference is that bound's cost.
void BM_PoolSelect1WithDeadline(benchmark::State& state) {
  for (auto _ : state) {
    context::WithDeadline ctx(context::Context::Background(), 30s);
    auto rows = pool->Query(ctx, "SELECT 1");
    if (!rows) {
      state.SkipWithError(rows.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(rows->Value(0, 0));
  }
}
BENCHMARK(BM_PoolSelect1WithDeadline)->Threads(1)->Threads(16)->UseRealTime();

void BM_BareLibpqSelect1(benchmark::State& state) {
  PGconn* conn = PQconnectdb(("host=127.0.0.1 port=" + std::to_string(server->Port()) +
                              " user=app password=app-secret dbname=app sslmode=disable")
                                 .c_str());
  if (PQstatus(conn) != CONNECTION_OK) state.SkipWithError(PQerrorMessage(conn));
  for (auto _ : state) {
    // The same extended-protocol exchange the pool uses.
    PGresult* r = PQexecParams(conn, "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 0);
    benchmark::DoNotOptimize(PQgetvalue(r, 0, 0));
    PQclear(r);
  }
  PQfinish(conn);
}
BENCHMARK(BM_BareLibpqSelect1)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testkit::PgServer pg({.apply_schema = false});
  server = &pg;
  auto opened = db::New(pg.Dsn(), 16, 16, 15min);
  if (!opened) {
    fprintf(stderr, "pool: %s\n", opened.error().Message().c_str());
    return 1;
  }
  pool = *opened;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pool.reset();
  return 0;
}
