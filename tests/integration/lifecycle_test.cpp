// The built binary's metrics listener and its end on SIGTERM and SIGINT,
// with and without a drain.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/service.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/http_client.hpp"

namespace {

using testkit::ApiProcess;
using namespace std::chrono_literals;

TEST(Metrics, CountsTheApiRequestsAndNotTheScrapes) {
  ApiProcess::Options o = testkit::ServiceOptions();
  int metrics_port = testkit::FreePort();
  o.env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port);
  ApiProcess api(o);
  ASSERT_TRUE(api.WaitForStderr("Metrics Port: 127.0.0.1:" + std::to_string(metrics_port)));
  for (int i = 0; i < 2; ++i) {
    auto r = testkit::Get(api.Port(), "/v1/health", "Connection: close\r\n");
    ASSERT_TRUE(r && r->result_int() == 200);
  }
  ASSERT_TRUE(api.WaitForStdoutLines(2));
  auto scrape = testkit::Get(metrics_port, "/metrics", "Connection: close\r\n");
  ASSERT_TRUE(scrape && scrape->result_int() == 200);
  for (const char* line : {
           "\nhttp_requests_total{code=\"2xx\",method=\"GET\",route=\"/v1/health\"} 2\n",
           "\ndb_pool_connections_open ",
           "\ndb_pool_wait_seconds_total ",
           "\nprocess_start_time_seconds ",
       }) {
    EXPECT_NE(scrape->body().find(line), std::string::npos) << line << "\nin:\n" << scrape->body();
  }
  // The API's port does not serve the metrics, and scrapes leave no log line.
  auto elsewhere = testkit::Get(api.Port(), "/metrics", "Connection: close\r\n");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->result_int(), 404);
  ASSERT_TRUE(api.WaitForStdoutLines(3));
  std::string log = api.Stdout();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

struct Ending {
  const char* name;
  const char* grace;  // nullptr: not set
  int signal;
  bool second_signal;
  // How long the process may take to end, and how long it must still run.
  std::chrono::milliseconds within;
  std::chrono::milliseconds not_before;
};

class Ends : public ::testing::TestWithParam<Ending> {};

// A request still being read holds the drain until the grace passes or a
// second signal comes; a kept-alive idle connection is closed at once.
TEST_P(Ends, BySignal) {
  const Ending& e = GetParam();
  ApiProcess::Options o = testkit::ServiceOptions();
  if (e.grace != nullptr) o.env["SHUTDOWN_GRACE"] = e.grace;
  ApiProcess api(o);
  ASSERT_TRUE(api.WaitForStderr("Server Port:"));
  testkit::Client kept = testkit::Client::Connect(api.Port());
  ASSERT_TRUE(kept.Send("GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(kept.ReadResponse());
  // Half a request: the server reads it until the grace or a second signal.
  testkit::Client silent = testkit::Client::Connect(api.Port());
  ASSERT_TRUE(silent.Send("GET /v1/health HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);  // accepted before the signal

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(api.Pid(), e.signal), 0);
  if (e.not_before > 0ms) {  // draining
    EXPECT_TRUE(kept.WaitClosed(1s));
    EXPECT_EQ(testkit::Client::Connect(api.Port()).Fd(), -1) << "still accepting while draining";
  }
  if (e.second_signal) {
    std::this_thread::sleep_for(e.not_before);
    EXPECT_FALSE(api.WaitExit(0ms)) << "ended before the second signal";
    ASSERT_EQ(::kill(api.Pid(), e.signal), 0);
  }
  std::optional<int> status = api.WaitExit(e.within + 2s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, -e.signal);
  EXPECT_GE(took, e.not_before);
  EXPECT_LE(took, e.within);
}

INSTANTIATE_TEST_SUITE_P(
    Integration, Ends,
    ::testing::Values(Ending{"NoGraceSigterm", nullptr, SIGTERM, false, 1s, 0ms},
                      Ending{"NoGraceSigint", nullptr, SIGINT, false, 1s, 0ms},
                      Ending{"ZeroGrace", "0", SIGTERM, false, 1s, 0ms},
                      Ending{"GracePasses", "400ms", SIGTERM, false, 1500ms, 400ms},
                      Ending{"SigintGracePasses", "400ms", SIGINT, false, 1500ms, 400ms},
                      Ending{"SecondSignal", "30s", SIGTERM, true, 1500ms, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing left to answer, the drain ends well before the grace.
TEST(Drain, EndsOnceTheLastConnectionCloses) {
  ApiProcess::Options o = testkit::ServiceOptions();
  o.env["SHUTDOWN_GRACE"] = "30s";
  ApiProcess api(o);
  ASSERT_TRUE(api.WaitForStderr("Server Port:"));
  testkit::Client kept = testkit::Client::Connect(api.Port());
  ASSERT_TRUE(kept.Send("GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(kept.ReadResponse());
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(api.Pid(), SIGTERM), 0);
  EXPECT_EQ(api.WaitExit(5s), -SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(kept.WaitClosed(0ms));
}

// At the signal, connections opened ahead of use that have sent nothing
// are closed, as idle kept-alive ones are, and requests pipelined before it
// are all answered, the last one with Connection: close.
TEST(Drain, AnswersWhatWasSentAndClosesTheRest) {
  ApiProcess::Options o = testkit::ServiceOptions();
  o.env["SHUTDOWN_GRACE"] = "30s";
  ApiProcess api(o);
  ASSERT_TRUE(api.WaitForStderr("Server Port:"));
  // Served once: the signals are taken by then.
  auto served = testkit::Get(api.Port(), "/v1/health", "Connection: close\r\n");
  ASSERT_TRUE(served && served->result_int() == 200);
  constexpr int kPipelined = 1000;
  std::string requests;
  for (int i = 0; i < kPipelined; ++i) requests += "GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n";
  std::vector<std::unique_ptr<testkit::Client>> ahead, pipelining;
  for (int i = 0; i < 4; ++i) {
    ahead.push_back(std::make_unique<testkit::Client>(testkit::Client::Connect(api.Port())));
    pipelining.push_back(std::make_unique<testkit::Client>(testkit::Client::Connect(api.Port())));
    ASSERT_TRUE(pipelining.back()->Send(requests));
  }
  ASSERT_EQ(::kill(api.Pid(), SIGTERM), 0);
  for (std::size_t n = 0; n < pipelining.size(); ++n) {
    auto& c = pipelining[n];
    for (int i = 0; i < kPipelined; ++i) {
      auto r = c->ReadResponse();
      ASSERT_TRUE(r) << "connection " << n << " answered " << i << " of " << kPipelined;
      EXPECT_EQ(r->result_int(), 200);
      if (i + 1 == kPipelined) {
        EXPECT_EQ((*r)["Connection"], "close");
      }
    }
    EXPECT_TRUE(c->WaitClosed());
  }
  // Well within the read timeout (10 s) a silent connection would be held.
  for (auto& c : ahead) EXPECT_TRUE(c->WaitClosed(5s));
  EXPECT_EQ(api.WaitExit(5s), -SIGTERM);
}

}  // namespace
