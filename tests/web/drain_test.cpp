// Draining a real server in process: under steady load and with slow
// requests in flight, no request the server received goes unanswered, idle
// kept-alive connections close at once, and new connections are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "internal/task/wait.hpp"
#include "internal/web/router.hpp"
#include "internal/web/server.hpp"
#include "tests/support/exchange.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/live_server.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kSlow = 300ms;

class Drain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = web::Router::New();
    router->Get("/fast", [this](web::ResponseWriter& w, const web::Request&) {
      handled_.fetch_add(1);
      w.Write("fast");
    });
    router->Get("/slow", [this](web::ResponseWriter& w, const web::Request&) {
      handled_.fetch_add(1);
      task::SleepUntil(std::chrono::steady_clock::now() + kSlow);
      w.Write("slow");
    });
    web::ServerOptions options;
    options.addr = "127.0.0.1:0";
    options.threads = 2;
    served_ = std::make_unique<testkit::LiveServer>(options, router->AsHandler());
    ASSERT_TRUE(served_->Ok()) << served_->ListenError().Message();
    server_ = &served_->Server();
    port_ = served_->Port();
  }
  void TearDown() override { served_.reset(); }

  // Waits until the server has no client connection left; false on timeout.
  bool WaitAllClosed(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (server_->Figures().open != 0) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::unique_ptr<testkit::LiveServer> served_;
  web::Server* server_ = nullptr;
  int port_ = 0;
  std::atomic<int> handled_{0};
};

TEST_F(Drain, AnswersEveryReceivedRequestAndClosesEveryConnection) {
  // Load at a fixed rate: each client sends a request every 2 ms on a
  // kept-alive connection, and opens a new one when the server closes it,
  // until connecting is refused.
  constexpr int kClients = 6;
  std::atomic<int> answered{0};
  std::atomic<int> closing_answers{0};
  std::atomic<bool> refused_all{false};
  std::vector<std::thread> load;
  for (int i = 0; i < kClients; ++i) {
    load.emplace_back([&] {
      for (;;) {
        testkit::Client c = testkit::Client::Connect(port_);
        if (c.Fd() < 0) break;  // no longer accepting
        for (;;) {
          if (!c.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n")) break;
          auto r = c.ReadResponse(false, 2s);
          if (!r) break;
          EXPECT_EQ(r->result_int(), 200);
          answered.fetch_add(1);
          if ((*r)["Connection"] == "close") {
            closing_answers.fetch_add(1);
            EXPECT_TRUE(c.WaitClosed(1s));
            break;
          }
          std::this_thread::sleep_for(2ms);
        }
      }
      refused_all = true;
    });
  }
  // Requests in flight, and a connection kept alive and idle.
  std::vector<std::unique_ptr<testkit::Client>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<testkit::Client>(testkit::Client::Connect(port_)));
    ASSERT_TRUE(slow.back()->Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  testkit::Client idle = testkit::Client::Connect(port_);
  ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  std::this_thread::sleep_for(100ms);
  ASSERT_GT(answered.load(), 0);

  auto drain_start = std::chrono::steady_clock::now();
  server_->Drain();
  EXPECT_TRUE(idle.WaitClosed(200ms)) << "an idle kept-alive connection stays open";
  for (auto& c : slow) {
    auto r = c->ReadResponse(false, 2s);
    ASSERT_TRUE(r) << "a request in flight went unanswered";
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_EQ(r->body(), "slow");
    EXPECT_EQ((*r)["Connection"], "close");
    EXPECT_TRUE(c->WaitClosed(1s));
  }
  for (auto& t : load) t.join();
  EXPECT_TRUE(WaitAllClosed(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - drain_start, kSlow + 1s);

  // Every request the server took got its answer.
  EXPECT_EQ(handled_.load(), answered.load() + 1 + 4);
  EXPECT_TRUE(refused_all);
  testkit::Client late = testkit::Client::Connect(port_);
  EXPECT_LT(late.Fd(), 0) << "the listener still accepts";
}

TEST_F(Drain, WithNothingOpenEndsAtOnce) {
  auto r = testkit::Get(port_, "/fast", "Connection: close\r\n");
  ASSERT_TRUE(r && r->result_int() == 200);
  server_->Drain();
  EXPECT_TRUE(WaitAllClosed(500ms));
  auto figures = server_->Figures();
  EXPECT_EQ(figures.in_flight, 0);
  EXPECT_EQ(figures.idle, 0);
}

// What one connection holds when its worker drains, and what it must get.
struct Holding {
  const char* name;
  std::string first;    // sent at once
  std::size_t before;   // answers read before the drain
  bool same_turn;       // adopted and drained in one turn of the loop
  std::string after;    // sent once the drain has begun
  std::size_t answers;  // after the drain: each 200, the last with Connection: close
};

void PrintTo(const Holding& c, std::ostream* out) {
  *out << c.name;
}

std::string Gets(int n, const char* path = "/fast") {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
  return out;
}

class Holds : public ::testing::TestWithParam<Holding> {};

// At the drain a connection answers every request it holds, read or still
// in its socket, marks the last answer Connection: close and closes; one
// that holds nothing closes at once, whether or not it has served a request
// before. The timeouts are a minute long, so only the drain closes them.
TEST_P(Holds, AnswersWhatItHoldsThenCloses) {
  const Holding& h = GetParam();
  auto options = testkit::Exchange::FastOptions();
  options.read_timeout = options.idle_timeout = options.write_timeout = 60s;
  std::atomic<bool> draining{false};
  testkit::Exchange exchange(
      [&](web::ResponseWriter& w, const web::Request& r) {
        // Waits until the drain has begun, so that what the client sent
        // after this request is still unread or unparsed then.
        auto until = std::chrono::steady_clock::now() + 10s;
        while (r.Path() == "/wait" && !draining && std::chrono::steady_clock::now() < until)
          task::SleepUntil(std::chrono::steady_clock::now() + 1ms);
        w.Write("ok");
      },
      options);
  auto clients = exchange.ConnectAll({h.first}, h.same_turn);
  auto& client = clients[0];
  if (h.before > 0) {
    ASSERT_EQ(client.ReadResponses(h.before).size(), h.before);
  }
  if (!h.same_turn) exchange.Drain();
  draining = true;
  if (!h.after.empty()) {
    ASSERT_TRUE(client.Send(h.after));
  }
  auto answers = client.ReadResponses(h.answers + 1, false, 5s);
  ASSERT_EQ(answers.size(), h.answers);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].result_int(), 200) << i;
    EXPECT_EQ(answers[i]["Connection"], i + 1 == answers.size() ? "close" : "") << i;
  }
  client.Read(5s);
  EXPECT_TRUE(client.Closed()) << "still open after the drain";
}

INSTANTIATE_TEST_SUITE_P(
    Drain, Holds,
    ::testing::Values(
        Holding{"NothingSent", "", 0, false, "", 0},
        Holding{"NothingSentAdoptedAsItDrains", "", 0, true, "", 0},
        Holding{"KeptAliveAndIdle", Gets(1), 1, false, "", 0},
        Holding{"ARequestInTheSocket", Gets(1), 0, true, "", 1},
        Holding{"PipelinedInTheSocket", Gets(1000), 0, true, "", 1000},
        Holding{"PipelinedBehindAWaitingHandler", Gets(1, "/wait") + Gets(1000), 0, false, "",
                1001},
        Holding{"HalfARequest", "GET /fast HTTP/1.1\r\nHo", 0, false, "st: t\r\n\r\n", 1},
        Holding{"BlankLinesAfterTheLast", Gets(1, "/wait") + "\r\n\r\n", 0, false, "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
