// The request budget in process: one worker with a budget of 256 KiB, over
// socket pairs. What does not fit is refused and the connection closed,
// small requests go on being served, and every path gives its bytes back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/task/wait.hpp"
#include "tests/support/exchange.hpp"

namespace {

using namespace std::chrono_literals;
using testkit::Client;
using testkit::Exchange;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kBudget = 256 * kKiB;

// Answers with the size of the body it got; /wait first waits until
// released.
struct Sizes {
  std::atomic<bool> release{false};
  std::atomic<bool> waiting{false};
  web::Handler Handler() {
    return [this](web::ResponseWriter& w, const web::Request& r) {
      if (r.Path() == "/wait") {
        waiting = true;
        auto until = task::Clock::now() + 10s;
        while (!release && task::Clock::now() < until) {
          if (!task::SleepUntil(task::Clock::now() + 2ms)) return;
        }
      }
      w.Write(std::to_string(r.Body().size()));
    };
  }
};

web::ServerOptions Options() {
  web::ServerOptions options = Exchange::FastOptions();
  options.request_memory_limit = kBudget;
  // Long enough that a test waiting for the budget's figure finishes well
  // before a deadline would end the request for it.
  options.read_timeout = 5s;
  options.write_timeout = 5s;
  return options;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string Head(std::size_t length, const std::string& path = "/in") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

std::string ChunkedHead() {
  return "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
}

std::string Chunk(std::size_t size) {
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  return line + std::string(size, 'c') + "\r\n";
}

// A head whose end never comes.
std::string UnfinishedHead(std::size_t size) {
  return "POST /in HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(size, 'p');
}

// Small enough for the reserve: 8 KiB of head.
const std::string kSmall =
    "GET /small HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(8 * kKiB, 'p') + "\r\n\r\n";

int StatusOf(Client& client) {
  auto responses = client.ReadResponses(1);
  return responses.empty() ? 0 : responses[0].result_int();
}

struct RefusalCase {
  const char* name;
  bool holder;  // another connection holds most of the budget first
  std::string request;
  int status;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// What cannot fit is refused with a close; a small request split across
// reads on another connection is served all the same, and the holder's own
// upload goes on to its end.
TEST_P(Refusals, RefusedWithACloseWhileOthersAreServed) {
  const RefusalCase& c = GetParam();
  Sizes sizes;
  Exchange exchange(sizes.Handler(), Options());
  Client holder = exchange.Connect();
  if (c.holder) {
    ASSERT_TRUE(holder.Send(Head(200 * kKiB)));
    ASSERT_TRUE(holder.Send(std::string(100 * kKiB, 'h')));
    ASSERT_TRUE(WaitUntil([&] { return exchange.Budget().Used() >= 200 * kKiB; }));
  }

  Client refused = exchange.Connect();
  refused.Send(c.request);  // may fail once the server has closed
  auto responses = refused.ReadResponses(1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].result_int(), c.status);
  EXPECT_EQ(responses[0][boost::beast::http::field::connection], "close");
  refused.Read();
  EXPECT_TRUE(refused.Closed());

  Client small = exchange.Connect();
  std::size_t before = exchange.Budget().Used();
  ASSERT_TRUE(small.Send(kSmall.substr(0, 8 * kKiB)));
  // Held as unparsed input and parsed fields, a little under what was sent.
  ASSERT_TRUE(WaitUntil([&] { return exchange.Budget().Used() >= before + 7 * kKiB; }));
  ASSERT_TRUE(small.Send(kSmall.substr(8 * kKiB)));
  EXPECT_EQ(StatusOf(small), 200);

  if (c.holder) {
    ASSERT_TRUE(holder.Send(std::string(100 * kKiB, 'h')));
    auto done = holder.ReadResponses(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result_int(), 200);
    EXPECT_EQ(done[0].body(), std::to_string(200 * kKiB));
  }
  EXPECT_TRUE(WaitUntil([&] { return exchange.Budget().Used() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Budget, Refusals,
    ::testing::Values(
        // 413: no share of the budget could ever hold it.
        RefusalCase{"body_larger_than_the_budget", false, Head(300 * kKiB) + "abc", 413},
        RefusalCase{"chunked_body_growing_past_the_budget", false,
                    ChunkedHead() + Chunk(120 * kKiB) + Chunk(120 * kKiB), 413},
        // 503: it would fit once others let go.
        // 240 KiB in all: within the budget, past the share of large holdings.
        RefusalCase{"declared_body_past_what_is_left", true, Head(40 * kKiB) + "abc", 503},
        RefusalCase{"chunked_body_past_what_is_left", true, ChunkedHead() + Chunk(40 * kKiB), 503},
        // 431: the head itself does not fit.
        RefusalCase{"head_past_what_is_left", true, UnfinishedHead(40 * kKiB), 431}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReturnCase {
  const char* name;
  std::string first;  // sent, then the budget holds some of it
  enum End { kFinish, kClose, kTimeout, kRelease } end;
  std::string rest;  // sent to finish
  int status;        // of the answer, 0 for none
  friend void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.name; }
};

class Returns : public ::testing::TestWithParam<ReturnCase> {};

// Whatever way a request ends, the budget's figure is back at zero.
TEST_P(Returns, TheBudgetIsBackAtZero) {
  const ReturnCase& c = GetParam();
  Sizes sizes;
  web::ServerOptions options = Options();
  if (c.end == ReturnCase::kTimeout) options.read_timeout = 100ms;
  Exchange exchange(sizes.Handler(), options);
  Client client = exchange.Connect();
  ASSERT_TRUE(client.Send(c.first));
  ASSERT_TRUE(WaitUntil([&] { return exchange.Budget().Used() > 0; }));
  switch (c.end) {
    case ReturnCase::kFinish:
      client.Send(c.rest);  // fails when refused on the way
      break;
    case ReturnCase::kClose:
      ::shutdown(client.Fd(), SHUT_RDWR);
      break;
    case ReturnCase::kTimeout:
      client.Read(2s);
      EXPECT_TRUE(client.Closed());
      break;
    case ReturnCase::kRelease:
      // Held while the handler waits.
      ASSERT_TRUE(WaitUntil([&] { return sizes.waiting.load(); }));
      EXPECT_GE(exchange.Budget().Used(), 100 * kKiB);
      sizes.release = true;
      break;
  }
  if (c.status != 0) {
    EXPECT_EQ(StatusOf(client), c.status);
  }
  EXPECT_TRUE(WaitUntil([&] { return exchange.Budget().Used() == 0; }))
      << exchange.Budget().Used() << " bytes still taken";
}

INSTANTIATE_TEST_SUITE_P(
    Budget, Returns,
    ::testing::Values(
        ReturnCase{"body_done", Head(100 * kKiB) + std::string(50 * kKiB, 'b'), ReturnCase::kFinish,
                   std::string(50 * kKiB, 'b'), 200},
        ReturnCase{"chunked_body_done", ChunkedHead() + Chunk(50 * kKiB), ReturnCase::kFinish,
                   Chunk(50 * kKiB) + "0\r\n\r\n", 200},
        ReturnCase{"head_done",
                   "GET /in HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(8 * kKiB, 'p'),
                   ReturnCase::kFinish, "\r\n\r\n", 200},
        ReturnCase{"refused_past_the_body_limit_later", ChunkedHead() + Chunk(100 * kKiB),
                   ReturnCase::kFinish, Chunk(200 * kKiB), 413},
        ReturnCase{"closed_mid_body", Head(100 * kKiB) + std::string(50 * kKiB, 'b'),
                   ReturnCase::kClose, "", 0},
        ReturnCase{"closed_mid_head", UnfinishedHead(40 * kKiB), ReturnCase::kClose, "", 0},
        ReturnCase{"read_timeout_mid_body", Head(100 * kKiB) + std::string(50 * kKiB, 'b'),
                   ReturnCase::kTimeout, "", 0},
        ReturnCase{"handler_waits_then_answers",
                   Head(100 * kKiB, "/wait") + std::string(100 * kKiB, 'b'), ReturnCase::kRelease,
                   "", 200}),
    [](const auto& info) { return std::string(info.param.name); });

// Uploads that fit the budget together are all served, each whole, however
// their bytes interleave.
TEST(Budget, UploadsThatFitTogetherAreAllServed) {
  Sizes sizes;
  Exchange exchange(sizes.Handler(), Options());
  constexpr std::size_t kUpload = 50 * kKiB;  // four of them: 200 KiB
  std::vector<Client> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(exchange.Connect());
    ASSERT_TRUE(clients.back().Send(Head(kUpload) + std::string(kUpload / 2, 'u')));
  }
  ASSERT_TRUE(WaitUntil([&] { return exchange.Budget().Used() >= 4 * kUpload; }));
  for (auto& client : clients) ASSERT_TRUE(client.Send(std::string(kUpload / 2, 'u')));
  for (auto& client : clients) {
    auto responses = client.ReadResponses(1);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].result_int(), 200);
    EXPECT_EQ(responses[0].body(), std::to_string(kUpload));
  }
  EXPECT_TRUE(WaitUntil([&] { return exchange.Budget().Used() == 0; }));
}

}  // namespace
