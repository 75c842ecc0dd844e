// A statement past its deadline, through PgBouncer: runs SELECT pg_sleep(10)
// through the pool with a short context deadline and watches the real server
// (pg_stat_activity, over a direct connection) until the statement is gone.
//
//   deadline_probe VIA_DSN DIRECT_DSN [deadline-ms]
//
// Prints one line of figures; exits 0 when the statement reached the server,
// the call ended with the deadline error, and the server stopped running it
// within 5 seconds of the deadline (it would otherwise run for 10).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "internal/db/db.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSleepy = "SELECT pg_sleep(10)";

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sessions of the server running the statement, -1 when the count failed.
int Running(db::Pool& direct) {
  auto rows = direct.Query(
      context::Context::Background(),
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = $1", {kSleepy});
  if (!rows || rows->Rows() != 1) return -1;
  return std::atoi(std::string(rows->Value(0, 0)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: deadline_probe VIA_DSN DIRECT_DSN [deadline-ms]\n");
    return 2;
  }
  auto deadline = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 500);
  auto opened_via = db::New(argv[1], 2, 2, 0s);
  if (!opened_via) {
    std::fprintf(stderr, "deadline_probe: through the pooler: %s\n",
                 opened_via.error().Message().c_str());
    return 1;
  }
  auto opened_direct = db::New(argv[2], 1, 1, 0s);
  if (!opened_direct) {
    std::fprintf(stderr, "deadline_probe: direct: %s\n", opened_direct.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<db::Pool> via = *opened_via;
  std::shared_ptr<db::Pool> direct = *opened_direct;

  const auto start = Clock::now();
  auto call = std::async(std::launch::async, [&, pool = via] {
    context::WithDeadline ctx(context::Context::Background(), deadline);
    auto err = pool->Query(ctx, kSleepy).error();
    return std::pair{err, Clock::now()};
  });
  double seen_ms = -1;
  while (call.wait_for(0s) != std::future_status::ready) {
    if (seen_ms < 0 && Running(*direct) == 1) seen_ms = Ms(Clock::now() - start);
    std::this_thread::sleep_for(5ms);
  }
  auto [err, returned] = call.get();
  const std::string& message = err.Message();
  double gone_ms = -1;
  while (Clock::now() - start < deadline + 5s) {
    if (Running(*direct) == 0) {
      gone_ms = Ms(Clock::now() - start);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A pooled connection still serves after the cancel.
  bool after = !via->Query(context::Context::Background(), "SELECT 1").has_error();

  std::printf(
      "deadline %.0f ms: on the server after %.0f ms; call ended after %.0f ms with \"%s\"; "
      "gone from pg_stat_activity after %.0f ms; next statement %s\n",
      Ms(deadline), seen_ms, Ms(returned - start), message.c_str(), gone_ms,
      after ? "ok" : "FAILED");
  bool ok = seen_ms >= 0 && err.Code() == errors::Errc::kDeadlineExceeded && gone_ms >= 0 && after;
  // The cancel request's own connection may still wait for PgBouncer's
  // answer: leaving now would close it early, and PgBouncer 1.18 stops
  // ("bad client state") when a cancel request's client goes before the
  // server has answered it.
  std::this_thread::sleep_for(1s);
  return ok ? 0 : 1;
}
