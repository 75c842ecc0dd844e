// Handlers that wait: each request runs on a task of its worker, so a
// handler that waits holds up only its own connection.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>

#include "internal/task/wait.hpp"
#include "tests/support/exchange.hpp"

namespace {

using namespace std::chrono_literals;
using task::Clock;
using webtest::Exchange;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// /slow waits until released (or a long time); anything else answers at once.
struct Handlers {
  std::atomic<bool> release{false};
  web::Handler Handler() {
    return [this](web::ResponseWriter& w, const web::Request& r) {
      if (r.Path() == "/slow") {
        auto until = Clock::now() + 10s;
        while (!release && Clock::now() < until) {
          if (!task::SleepUntil(Clock::now() + 2ms)) return;  // shutting down
        }
        w.Write("slow");
        return;
      }
      if (r.Path() == "/stream") {
        // 8 MiB in 64 KiB pieces, each sent as it is written.
        std::string piece(64 * 1024, 's');
        for (int i = 0; i < 128; ++i) {
          w.Write(piece);
          w.AsFlusher()->Flush();
        }
        return;
      }
      w.Write("fast");
    };
  }
};

TEST(Waiting, AWaitingHandlerHoldsUpOnlyItsConnection) {
  Handlers h;
  Exchange exchange(h.Handler());  // one worker
  auto slow = exchange.Connect();
  ASSERT_TRUE(
      slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto fast = exchange.Connect();
  ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answered = fast.ReadResponses(1);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].body(), "fast");
  EXPECT_FALSE(Readable(slow.fd()));  // still waiting
  h.release = true;
  // The waiting request is answered, then the one pipelined behind it.
  auto in_order = slow.ReadResponses(2);
  ASSERT_EQ(in_order.size(), 2u);
  EXPECT_EQ(in_order[0].body(), "slow");
  EXPECT_EQ(in_order[1].body(), "fast");
}

TEST(Waiting, AStreamToAClientThatDoesNotReadWaitsInItsTask) {
  Handlers h;
  auto options = Exchange::FastOptions();
  options.write_timeout = 5s;
  Exchange exchange(h.Handler(), options);
  auto reader = exchange.Connect();
  ASSERT_TRUE(reader.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The stream fills the socket and waits; others are served meanwhile.
  for (int i = 0; i < 3; ++i) {
    auto other = exchange.Connect();
    ASSERT_TRUE(other.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = other.ReadResponses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body(), "fast");
  }
  auto streamed = reader.ReadResponses(1);
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_EQ(streamed[0].body().size(), 8u << 20);
  EXPECT_EQ(streamed[0]["Transfer-Encoding"], "chunked");
}

TEST(Waiting, ACanceledStreamEndsItsConnection) {
  Handlers h;
  Exchange exchange(h.Handler());  // write timeout 300 ms
  auto reader = exchange.Connect();
  ASSERT_TRUE(reader.Send("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"));
  task::SleepUntil(Clock::now() + 600ms);  // past the write deadline, never reading
  std::string got = reader.Read();
  EXPECT_TRUE(reader.Closed());
  EXPECT_LT(got.size(), 8u << 20);
}

// Destroying a server worker while a handler waits ends that handler's
// waits at once, and releases everything (checked by the sanitizer builds).
TEST(Waiting, TeardownWithAWaitingHandler) {
  Handlers h;
  auto exchange = std::make_unique<Exchange>(h.Handler());
  auto slow = exchange->Connect();
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto fast = exchange->Connect();
  ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(fast.ReadResponses(1).size(), 1u);
  auto started = Clock::now();
  exchange.reset();
  EXPECT_LT(Clock::now() - started, 5s);  // not the handler's own 10 s
}

}  // namespace
