// Many request tasks at once: every log line and every failure report whole.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/stages/chain.hpp"

namespace {

using namespace testkit;

TEST(Concurrency, EveryLineAndReportWhole) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 300;
  // Has to be even and divide kRequests: the counts at the end rely on failures missing the odd
  // turns and on exactly 300 / 30 = 10 of them per thread.
  constexpr int kFailEvery = 30;

  Chain chain;
  chain.Router().Get("/ok", [](web::ResponseWriter& w, const web::Request&) { w.Write("Good"); });
  chain.Router().Get(
      "/fail", [](web::ResponseWriter&, const web::Request&) { throw std::runtime_error("boom"); });
  // Long ids make lines larger than a pipe's atomic write.
  std::vector<std::string> long_ids;
  // One-digit thread numbers give each id the same length, 5 + 1 + 6000 = 6006, which the size
  // check below relies on.
  for (int t = 0; t < kThreads; ++t)
    long_ids.push_back("long-" + std::to_string(t) + std::string(6000, 'x'));

  CapturedFd err(STDERR_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run; what is captured by reference
    // outlives them through the join.
    threads.emplace_back([&, t] {
      TestRequest plain("GET", "/ok");
      TestRequest named("GET", "/ok", {{"X-Request-Id", long_ids[t]}});
      TestRequest failing("GET", "/fail");
      for (int i = 0; i < kRequests; ++i) {
        FakeWriter w;
        const TestRequest& req = i % kFailEvery == 0 ? failing : (i % 2 == 0 ? plain : named);
        web::Request r(req.data, "10.0.0.1:5555");
        chain.Router().ServeHTTP(w, r);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Only after the join, so that no request still writes to the descriptor; it also flushes queued
  // log lines into the capture.
  err.Restore();

  auto lines = Lines(chain.AllLogged());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRequests));
  std::regex shape(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[([^\]]+)\] "GET http://example\.com/(ok|fail) HTTP/1\.1" )"
      R"(from 10\.0\.0\.1:5555 - (200 4B|500 0B) in [0-9.]+(ns|µs|ms|s))");
  // Ids made for requests that sent none, failing ones included; they must differ across all
  // threads.
  std::set<std::string> generated;
  int named = 0;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 200);
    std::string id = m[1];
    if (id.rfind("long-", 0) == 0) {
      ++named;
      // A shorter id would mean that the long line was cut.
      EXPECT_EQ(id.size(), long_ids[0].size());
    } else {
      EXPECT_TRUE(generated.insert(id).second) << "duplicate id " << id;
    }
  }
  EXPECT_EQ(named, kThreads * kRequests / 2);  // failures fall on even turns

  // Each report: "", " panic: boom", "", "raised at:", then frame lines.
  auto report_lines = Lines(err.Text());
  int panics = 0;
  for (std::size_t i = 0; i < report_lines.size(); ++i) {
    const std::string& line = report_lines[i];
    if (line == " panic: boom") {
      ++panics;
      // These two asserts guard the indexing around them, as a torn report could begin or end the
      // text.
      ASSERT_GE(i, 1u);
      EXPECT_EQ(report_lines[i - 1], "");
      ASSERT_LT(i + 3, report_lines.size());
      EXPECT_EQ(report_lines[i + 1], "");
      EXPECT_EQ(report_lines[i + 2], "raised at:");
      EXPECT_EQ(report_lines[i + 3].rfind("-> ", 0), 0u);
    } else {
      // A line mixed from two reports would most likely fit none of these shapes.
      EXPECT_TRUE(line.empty() || line == "raised at:" || line.rfind("-> ", 0) == 0 ||
                  line.rfind("   ", 0) == 0)
          << line;
    }
  }
  EXPECT_EQ(panics, kThreads * (kRequests / kFailEvery));
}

}  // namespace
