// The built binary's metrics listener.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/integration/service.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/http_client.hpp"

namespace {

using apitest::ApiProcess;
using namespace std::chrono_literals;

TEST(Metrics, CountsTheApiRequestsAndNotTheScrapes) {
  ApiProcess::Options o = apitest::ServiceOptions();
  int metrics_port = apitest::FreePort();
  o.env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port);
  ApiProcess api(o);
  ASSERT_TRUE(api.WaitForStderr("Metrics Port: 127.0.0.1:" + std::to_string(metrics_port)));
  for (int i = 0; i < 2; ++i) {
    auto r = apitest::Get(api.port(), "/v1/health", "Connection: close\r\n");
    ASSERT_TRUE(r && r->status == 200);
  }
  ASSERT_TRUE(api.WaitForStdoutLines(2));
  auto scrape = apitest::Get(metrics_port, "/metrics", "Connection: close\r\n");
  ASSERT_TRUE(scrape && scrape->status == 200);
  for (const char* line : {
           "\nhttp_requests_total{code=\"2xx\",method=\"GET\",route=\"/v1/health\"} 2\n",
           "\ndb_pool_connections_open ",
           "\ndb_pool_wait_seconds_total ",
           "\nprocess_start_time_seconds ",
       }) {
    EXPECT_NE(scrape->body.find(line), std::string::npos) << line << "\nin:\n" << scrape->body;
  }
  // The API's port does not serve the metrics, and scrapes leave no log line.
  auto elsewhere = apitest::Get(api.port(), "/metrics", "Connection: close\r\n");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
  ASSERT_TRUE(api.WaitForStdoutLines(3));
  std::string log = api.Stdout();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

}  // namespace
