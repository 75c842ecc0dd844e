// The request log as the built binary writes it: one whole line per request
// on standard output, with the identifier, client address, status, size and
// time.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/service.hpp"
#include "tests/support/http_client.hpp"

namespace {

using testkit::ApiProcess;
using testkit::Client;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class RequestLog : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = std::make_unique<ApiProcess>(testkit::ServiceOptions());
    ASSERT_TRUE(api_->WaitForStderr("Server Port:")) << api_->Stderr();
  }
  // Sends one request on its own connection and returns its log line.
  std::string LogOf(const std::string& raw) {
    std::size_t before = Lines(api_->Stdout()).size();
    auto r = testkit::Request(api_->Port(), raw, raw.rfind("HEAD ", 0) == 0);
    EXPECT_TRUE(r);
    EXPECT_TRUE(api_->WaitForStdoutLines(before + 1));
    auto lines = Lines(api_->Stdout());
    return lines.size() > before ? lines[before] : "";
  }
  std::unique_ptr<ApiProcess> api_;
};

TEST_F(RequestLog, LineShapeAndGeneratedIds) {
  static const std::regex kShape(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[([^\]/]+/[A-Za-z0-9]{10})-(\d{6})\] )"
      R"("GET http://example\.test/v1/health\?a=1&b HTTP/1\.1" from 127\.0\.0\.1:\d+ - )"
      R"(200 4B in \d+(\.\d+)?(ns|µs|ms|s)$)");
  std::string first = LogOf("GET /v1/health?a=1&b HTTP/1.1\r\nHost: example.test\r\n\r\n");
  std::string second = LogOf("GET /v1/health?a=1&b HTTP/1.1\r\nHost: example.test\r\n\r\n");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(first, a, kShape)) << first;
  ASSERT_TRUE(std::regex_match(second, b, kShape)) << second;
  EXPECT_EQ(a[2], "000001");
  EXPECT_EQ(b[2], "000002");
  EXPECT_EQ(a[1], b[1]);  // one prefix for the process
}

TEST_F(RequestLog, StatusesSizesAndGivenIds) {
  struct Case {
    std::string raw;
    std::string expected_part;
  } cases[] = {
      {"GET /missing HTTP/1.1\r\nHost: h\r\nX-Request-Id: my-id 42\r\n\r\n",
       "[my-id 42] \"GET http://h/missing HTTP/1.1\" from 127.0.0.1:"},
      {"GET /missing HTTP/1.1\r\nHost: h\r\n\r\n", " - 404 19B in "},
      {"HEAD /v1/health HTTP/1.1\r\nHost: h\r\n\r\n", " - 405 0B in "},
      {"FOO /x HTTP/1.1\r\nHost: h\r\n\r\n", "\"FOO http://h/x HTTP/1.1\""},
      {"GET /v1/health HTTP/1.0\r\n\r\n", "\"GET http:///v1/health HTTP/1.0\""},
      // Values that could break the line are escaped; it stays one line.
      {"GET /v1/health HTTP/1.1\r\nHost: h\r\nX-Request-Id: a\"b\\c\td\xff\r\n\r\n",
       "[a\\\"b\\\\c\\x09d\\xff] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string line = LogOf(c.raw);
    EXPECT_NE(line.find(c.expected_part), std::string::npos) << line;
  }
}

TEST_F(RequestLog, ClientAddressFromProxyHeaders) {
  struct Case {
    std::string headers;
    std::string from;
  } cases[] = {
      {"True-Client-IP: 203.0.113.7\r\n", "from 203.0.113.7 - "},
      {"X-Real-IP: 2001:db8::1\r\n", "from 2001:db8::1 - "},
      {"X-Forwarded-For: 198.51.100.1, 10.0.0.1\r\n", "from 198.51.100.1 - "},
      {"X-Forwarded-For: 198.51.100.1 , 10.0.0.1\r\n", "from 127.0.0.1:"},
      {"True-Client-IP: not-an-ip\r\nX-Real-IP: 203.0.113.9\r\n", "from 127.0.0.1:"},
      {"True-Client-IP:\r\nX-Real-IP: 203.0.113.9\r\n", "from 203.0.113.9 - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    std::string line = LogOf("GET /v1/health HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n");
    EXPECT_NE(line.find(c.from), std::string::npos) << line;
  }
}

TEST(RequestLogTrust, ProxyHeadersFromAnUntrustedPeerAreIgnored) {
  auto options = testkit::ServiceOptions();
  options.env["TRUSTED_PROXIES"] = "192.0.2.0/24";  // not the loopback the test speaks from
  ApiProcess api(options);
  ASSERT_TRUE(api.WaitForStderr("Server Port:")) << api.Stderr();
  ASSERT_TRUE(testkit::Get(api.Port(), "/v1/health", "X-Real-IP: 203.0.113.9\r\n"));
  ASSERT_TRUE(api.WaitForStdoutLines(1));
  EXPECT_NE(api.Stdout().find("from 127.0.0.1:"), std::string::npos) << api.Stdout();
}

TEST_F(RequestLog, ManyConcurrentRequestsGetOneWholeLineEach) {
  constexpr int kThreads = 8, kConnections = 4, kRequests = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int c = 0; c < kConnections; ++c) {
        Client client = Client::Connect(api_->Port());
        for (int i = 0; i < kRequests; ++i) {
          std::string id = "t" + std::to_string(t) + "c" + std::to_string(c) + "r" +
                           std::to_string(i) + std::string(200, 'x');
          ASSERT_TRUE(client.Send("GET /v1/health HTTP/1.1\r\nHost: h\r\nX-Request-Id: " + id +
                                  "\r\n\r\n"));
          ASSERT_TRUE(client.ReadResponse());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  constexpr std::size_t kTotal = kThreads * kConnections * kRequests;
  ASSERT_TRUE(api_->WaitForStdoutLines(kTotal));
  auto lines = Lines(api_->Stdout());
  ASSERT_EQ(lines.size(), kTotal);
  static const std::regex kWhole(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[(t\d+c\d+r\d+)x{200}\] "GET http://h/v1/health )"
      R"(HTTP/1\.1" from 127\.0\.0\.1:\d+ - 200 4B in \S+$)");
  std::set<std::string> ids;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kWhole)) << line;
    ids.insert(m[1]);
  }
  EXPECT_EQ(ids.size(), kTotal);
}

}  // namespace
