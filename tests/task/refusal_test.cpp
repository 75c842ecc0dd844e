// A worker whose loop holds as many tasks as it may: the request past them
// is refused, and the server goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "internal/task/wait.hpp"
#include "tests/support/exchange.hpp"

namespace {

using namespace std::chrono_literals;
using task::Clock;
using testkit::Exchange;

TEST(TaskCap, ARequestPastTheCapGets503AndClosesTheConnection) {
  std::atomic<bool> started{false}, release{false};
  web::Handler handler = [&](web::ResponseWriter& w, const web::Request& r) {
    if (r.Path() == "/slow") {
      started = true;
      auto until = Clock::now() + 10s;
      while (!release && Clock::now() < until) {
        if (!task::SleepUntil(Clock::now() + 1ms)) return;
      }
    }
    w.Write(std::string(r.Path()));
  };
  auto options = Exchange::FastOptions();
  options.write_timeout = 10s;
  options.tasks_per_loop = 1;
  Exchange exchange(handler, options);
  auto slow = exchange.Connect();
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto until = Clock::now() + 5s;
  while (!started && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);

  // The one task is taken: refused, with whatever was pipelined behind it.
  auto refused = exchange.Connect();
  ASSERT_TRUE(
      refused.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\nGET /behind HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answers = refused.ReadResponses(2);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].result_int(), 503);
  EXPECT_EQ(answers[0][boost::beast::http::field::connection], "close");
  EXPECT_TRUE(refused.Closed());

  release = true;
  auto slow_answer = slow.ReadResponses(1);
  ASSERT_EQ(slow_answer.size(), 1u);
  EXPECT_EQ(slow_answer[0].body(), "/slow");
  // The task is free again and serves the next request.
  auto after = exchange.Connect();
  ASSERT_TRUE(after.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto served = after.ReadResponses(1);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].result_int(), 200);
  EXPECT_EQ(served[0].body(), "/after");
}

}  // namespace
