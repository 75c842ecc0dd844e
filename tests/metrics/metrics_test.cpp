// The metrics listener in process, beside a real API server whose requests
// it counts: what the exposition shows, what it leaves out, and that it is
// valid for Prometheus's own checker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/metrics/served.hpp"
#include "tests/support/http_client.hpp"

namespace {

using testkit::Instrumented;
using namespace std::chrono_literals;

// Sends raw on a fresh connection and returns the status, 0 for none.
int StatusOf(int port, const std::string& raw) {
  // No reply becomes 0, a status that no case expects, so a failed exchange shows up as a mismatch
  // in the caller's check.
  auto r = testkit::Request(port, raw);
  return r ? r->result_int() : 0;
}

// Asks the server to close after answering, because each request built here travels on a
// connection of its own. The target is inserted as it stands, so callers pass it already escaped.
std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
}

// Matches a whole line: the line feeds on both sides keep a sample ending in "3" from matching one
// ending in "30". A line at the very start of the text would not be found.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(Metrics, CountsByRoutePatternMethodAndStatusClass) {
  Instrumented served;
  struct Case {
    std::string request;
    int times;
    int status;
  };
  // Each request differs in what picks its series: pattern, method or status class. The two /nope
  // paths add up to one 4xx GET count of 2, and the request without a Host appears under refused
  // connections instead.
  const Case cases[] = {
      {Get("/v1/health"), 3, 200},
      {Get("/v1/fail"), 1, 500},
      {"POST /v1/health HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 1,
       405},
      {Get("/nope/1"), 1, 404},
      {Get("/nope/2"), 1, 404},  // another path, the same series
      {"BREW /v1/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 1, 405},
      {"GET /v1/health HTTP/1.1\r\n\r\n", 1, 400},  // no Host: refused before routing
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.times; ++i) EXPECT_EQ(StatusOf(served.ApiPort(), c.request), c.status);
  }
  // The expected lines include series still at 0, such as /v1/slow, which is never requested here.
  // A 405 counts as "unmatched" although its path exists under another method, and BREW is folded
  // into "other".
  std::string text = served.Scrape();
  for (const char* line : {
           R"(http_requests_total{code="2xx",method="GET",route="/v1/health"} 3)",
           R"(http_requests_total{code="5xx",method="GET",route="/v1/fail"} 1)",
           R"(http_requests_total{code="2xx",method="GET",route="/v1/slow"} 0)",
           R"(http_requests_total{code="4xx",method="POST",route="unmatched"} 1)",
           R"(http_requests_total{code="4xx",method="GET",route="unmatched"} 2)",
           R"(http_requests_total{code="4xx",method="other",route="unmatched"} 1)",
           R"(http_request_duration_seconds_count{method="GET",route="/v1/health"} 3)",
           R"(http_request_duration_seconds_bucket{method="GET",route="/v1/health",le="+Inf"} 3)",
           R"(http_connections_refused_total{code="400"} 1)",
           R"(http_connections_refused_total{code="505"} 0)",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\nin:\n" << text;
  }
  // Text chosen by the client must not become a label value, or each new path or method would add
  // another series.
  EXPECT_EQ(text.find("/nope"), std::string::npos);
  EXPECT_EQ(text.find("BREW"), std::string::npos);
  // The line feed before the name and the space after it select the sample itself, not its HELP or
  // TYPE comment.
  EXPECT_NE(text.find("\nprocess_start_time_seconds "), std::string::npos);

  // Scrapes are not the API's requests.
  served.Scrape();
  // Two scrapes have finished by now, so had they been counted among the API's requests, this one
  // would show them.
  std::string again = served.Scrape();
  EXPECT_EQ(again.find("/metrics"), std::string::npos);
  EXPECT_TRUE(Has(again, R"(http_requests_total{code="2xx",method="GET",route="/v1/health"} 3)"));
}

TEST(Metrics, ConnectionsAndRequestsInFlight) {
  Instrumented served;
  // Neither request on these two connections asks for a close, so both stay open after their
  // answers: kept is idle while slow is still being served.
  testkit::Client kept = testkit::Client::Connect(served.ApiPort());
  ASSERT_TRUE(kept.Send("GET /v1/health HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(kept.ReadResponse());
  testkit::Client slow = testkit::Client::Connect(served.ApiPort());
  ASSERT_TRUE(slow.Send("GET /v1/slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(100ms);

  // The slow handler takes 300 ms and this scrape starts about 100 ms in, so it should find one
  // request in flight, two open connections and only kept idle.
  std::string during = served.Scrape();
  EXPECT_TRUE(Has(during, "http_requests_in_flight 1")) << during;
  EXPECT_TRUE(Has(during, "http_connections_open 2")) << during;
  EXPECT_TRUE(Has(during, "http_connections_idle 1")) << during;

  ASSERT_TRUE(slow.ReadResponse());
  // The request ends on its worker just after its answer went out.
  std::string after = served.Scrape();
  // Polls up to 100 times, 10 ms apart, rather than relying on a single scrape right after the
  // answer.
  for (int i = 0; i < 100 && !Has(after, "http_requests_in_flight 0"); ++i) {
    std::this_thread::sleep_for(10ms);
    after = served.Scrape();
  }
  EXPECT_TRUE(Has(after, "http_requests_in_flight 0")) << after;
  EXPECT_TRUE(Has(after, "http_connections_idle 2")) << after;
  // The 300 ms request lies above the 0.25 s bound, so this cumulative bucket stays at 0.
  EXPECT_TRUE(Has(
      after, R"(http_request_duration_seconds_bucket{method="GET",route="/v1/slow",le="0.25"} 0)"))
      << after;
}

TEST(Metrics, ListenerServesOnlyGetMetrics) {
  Instrumented served;
  auto ok = testkit::Get(served.MetricsPort(), "/metrics");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->result_int(), 200);
  EXPECT_EQ((*ok)["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
  // Only the exact path with GET is served: a trailing slash, an API path and even a POST to
  // /metrics all give 404, not 405.
  const std::pair<std::string, int> cases[] = {
      {Get("/"), 404},
      {Get("/metrics/"), 404},
      {Get("/v1/health"), 404},
      {"POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 404},
  };
  for (const auto& [request, status] : cases) {
    EXPECT_EQ(StatusOf(served.MetricsPort(), request), status) << request;
  }
}

TEST(Metrics, PromtoolAcceptsTheExposition) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  Instrumented served;
  // One success, one server error and one unmatched path, so that the checker sees samples of
  // different kinds.
  for (const char* target : {"/v1/health", "/v1/fail", "/elsewhere"}) {
    testkit::Get(served.ApiPort(), target);
  }
  // The process id keeps test processes that run at the same time from sharing a file.
  std::string path = ::testing::TempDir() + "metrics-" + std::to_string(::getpid()) + ".txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << served.Scrape();
  // Standard error joins the pipe, so that the checker's complaints reach said.
  std::string command = "promtool check metrics < " + path + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string said;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) said.append(buffer, n);
  int status = ::pclose(out);
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << said;
  // Silence is required as well as exit status 0, so a mere remark from the checker also fails the
  // test.
  EXPECT_EQ(said, "");
}

}  // namespace
