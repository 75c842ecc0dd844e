// Handlers that wait: each request runs on a task of its worker, so a
// handler that waits holds up only its own connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/task/wait.hpp"
#include "tests/support/exchange.hpp"

namespace {

using namespace std::chrono_literals;
using task::Clock;
using testkit::Exchange;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// /slow waits until released (or a long time); anything else answers at once.
// /hold waits until released or until its request's context is done.
struct Handlers {
  std::atomic<bool> release{false};
  std::atomic<bool> canceled{false};
  web::Handler Handler() {
    return [this](web::ResponseWriter& w, const web::Request& r) {
      if (r.Path() == "/hold") {
        auto until = Clock::now() + 10s;
        while (!release && !r.Context().Done() && Clock::now() < until) {
          if (!task::SleepUntil(Clock::now() + 2ms)) return;  // shutting down
        }
        if (r.Context().Done()) {
          canceled = true;
          w.WriteHeader(503);
          w.Write(r.Context().Err());
          return;
        }
        w.Write("held");
        return;
      }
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
  EXPECT_FALSE(Readable(slow.Fd()));  // still waiting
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

// How a client leaves while the handler of its request waits, and whether
// the server takes it as gone: the end of its input right after the request
// (a close, or a half-close with nothing more sent) cancels the request's
// context; a half-close after another request is the end of what it sends,
// and both are answered.
struct Departure {
  const char* name;
  std::string after;  // sent behind the held request
  bool close;         // close, or else only shut down the sending side
  bool canceled;
};

void PrintTo(const Departure& c, std::ostream* out) {
  *out << c.name;
}

class Departs : public ::testing::TestWithParam<Departure> {};

TEST_P(Departs, TheRequestIsCanceledOnlyWhenNothingCanBeAnswered) {
  const Departure& d = GetParam();
  Handlers h;
  Exchange exchange(h.Handler());
  auto client = exchange.Connect();
  ASSERT_TRUE(client.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n" + d.after));
  if (d.close) {
    ::shutdown(client.Fd(), SHUT_RDWR);
  } else {
    client.ShutdownWrite();
  }
  // A request on another connection, sent after the client left, is
  // answered after the server saw it leave.
  auto other = exchange.Connect();
  ASSERT_TRUE(other.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(other.ReadResponses(1).size(), 1u);
  if (d.canceled) {
    auto until = Clock::now() + 5s;
    while (!h.canceled && Clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(h.canceled) << "the handler still waits for a client that left";
    if (d.close) return;
    auto answers = client.ReadResponses(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result_int(), 503);
    EXPECT_EQ(answers[0].body(), "context canceled");
    return;
  }
  h.release = true;
  auto answers = client.ReadResponses(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body(), "held");
  EXPECT_EQ(answers[1].body(), "fast");
  EXPECT_FALSE(h.canceled);
}

INSTANTIATE_TEST_SUITE_P(Waiting, Departs,
                         ::testing::Values(Departure{"Closes", "", true, true},
                                           Departure{"HalfClosesAfterItsRequest", "", false, true},
                                           Departure{"HalfClosesAfterAnotherRequest",
                                                     "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", false,
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
