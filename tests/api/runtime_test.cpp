// The runtime: the threads it starts end at its Stop, and the pools it
// maintains are cleaned up on its control loop.
#include "cmd/api/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/context/context.hpp"
#include "internal/db/pool.hpp"
#include "internal/task/task.hpp"
#include "internal/web/server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pg/shared_server.hpp"
#include "tests/support/split_result.hpp"

namespace {

using namespace std::chrono_literals;

const testkit::SharedPgServer kServer;

bool WaitFor(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 10s; !cond();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int ProcessThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

web::ServerOptions Loopback(unsigned threads) {
  web::ServerOptions options;
  options.addr = "127.0.0.1:0";
  options.threads = threads;
  return options;
}

web::Handler Answer(const char* body) {
  return [body](web::ResponseWriter& w, const web::Request&) { w.Write(body); };
}

TEST(Runtime, StopEndsEveryThreadItStartedAndASecondStopDoesNothing) {
  // A sanitizer's runtime starts a thread of its own with the process's
  // first one: started here, it is counted in before.
  std::thread([] {}).join();
  const int before = ProcessThreads();
  Runtime runtime({.offload_threads = 2, .offload_queue = 4});
  web::Server front(Loopback(3), Answer("front"));
  web::Server background(Loopback(2), Answer("background"));
  ASSERT_FALSE(front.Listen());
  ASSERT_FALSE(background.Listen());
  runtime.ServeInBackground(background);
  errors::Error served(errors::Errc::kListenFailed, "still serving");
  std::thread serving([&] { served = runtime.Serve(front); });

  for (auto [port, body] : {std::pair{front.Port(), "front"}, {background.Port(), "background"}}) {
    auto answer = testkit::Get(port, "/");
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(answer->body(), body);
  }
  // The serving thread with two more loops, two background loops, the
  // control loop and two offload threads.
  EXPECT_TRUE(WaitFor([&] { return ProcessThreads() == before + 8; })) << ProcessThreads();

  runtime.Stop();
  serving.join();
  EXPECT_FALSE(served) << served.Message();
  EXPECT_TRUE(WaitFor([&] { return ProcessThreads() == before; })) << ProcessThreads();

  // Nothing runs on the control loop any more; a second Stop and the
  // destruction find nothing to do.
  std::atomic<bool> ran{false};
  boost::asio::post(runtime.Control(), [&] { ran = true; });
  runtime.Stop();
  EXPECT_EQ(ProcessThreads(), before);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(runtime.Serve(front)) << "serves again after Stop";
}

// A Stop that comes while Serve is starting, on another thread, still
// waits for the loops that Serve goes on to start, and joins them.
TEST(Runtime, AStopAsServingBeginsJoinsEveryLoop) {
  const int before = ProcessThreads();
  for (int i = 0; i < 200; ++i) {
    Runtime runtime({.offload_threads = 1, .offload_queue = 1});
    web::Server front(Loopback(3), Answer("front"));
    ASSERT_FALSE(front.Listen());
    std::thread serving([&] { runtime.Serve(front); });
    runtime.Stop();
    serving.join();
  }
  EXPECT_TRUE(WaitFor([&] { return ProcessThreads() == before; })) << ProcessThreads();
}

TEST(Runtime, MaintainsAPoolOnItsControlLoop) {
  db::Pool pool(kServer->Dsn(), {.max_open_conns = 2, .max_idle_conns = 2, .max_idle_time = 100ms});
  Runtime runtime;
  runtime.Maintain(pool);
  auto [rows, err] = testkit::Split(pool.Query(context::Context::Background(), "SELECT 1"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(WaitFor([&] { return pool.Stats().open == 0; }));
  EXPECT_EQ(pool.Stats().max_idle_time_closed, 1);

  // Once stopped, the runtime no longer touches the pool.
  runtime.Stop();
  auto [again, again_err] = testkit::Split(pool.Query(context::Context::Background(), "SELECT 1"));
  ASSERT_FALSE(again_err) << again_err.Message();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pool.Stats().idle, 1);
}

// A task whose loop stops while its statement runs leaves its connection
// unsettled: counted open, handed to nobody until the statement has ended.
// The next caller, waiting at the open limit, gets it from a maintenance
// round on the runtime's control loop; without one it would wait out its
// deadline.
TEST(Runtime, SettlesAConnectionLeftByAStoppedLoop) {
  struct Query : task::Body {
    db::Pool* pool = nullptr;
    errors::Error err;
    void Run() override {
      err = pool->Query(context::Context::Background(), "SELECT pg_sleep(0.5)").error();
    }
    void Done() override {}
  };
  boost::asio::io_context loop;
  task::Pool tasks(loop);
  db::Pool pool(kServer->Dsn(), {.max_open_conns = 1, .max_idle_conns = 1});
  Runtime runtime;
  runtime.Maintain(pool);

  Query query;
  query.pool = &pool;
  ASSERT_EQ(tasks.Run(query), task::Started::kWaiting);
  ASSERT_TRUE(WaitFor([&] {
    loop.restart();
    loop.run_for(5ms);
    return kServer->Psql(
               "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
               "query = 'SELECT pg_sleep(0.5)'") == "1";
  }));
  tasks.Stop();
  // Given up unanswered: whether it ran is not known.
  EXPECT_EQ(query.err.Code(), errors::Errc::kOutcomeUnknown);
  EXPECT_EQ(query.err.Message(), "statement outcome unknown: context canceled");
  // Counted until it settles, which the control loop may see at any time
  // now that the cancel went out.
  EXPECT_LE(pool.Stats().open, 1);

  context::WithDeadline ctx(context::Context::Background(), 20s);
  auto [rows, err] = testkit::Split(pool.Query(ctx, "SELECT 1"));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(pool.Stats().open, 1);
}

}  // namespace
