// A real Prometheus server scrapes the metrics listener, and the API's
// request counter is read back through its query API.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/metrics/served.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPrometheus = "/usr/bin/prometheus";

// A Prometheus process of the test's own: its configuration, data and logs in
// a temporary folder, its web port a free loopback one.
class PrometheusProcess {
 public:
  // Writes the configuration, then forks and starts Prometheus on it. It returns without waiting
  // for the server to be ready, so callers must poll.
  explicit PrometheusProcess(int target_port) {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/api-prometheus-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    port_ = testkit::FreePort();
    // The temporary stream closes the file at the end of the statement, so the configuration is
    // complete before the child starts.
    std::ofstream(dir_ / "prometheus.yml") << "global:\n"
                                              "  scrape_interval: 100ms\n"
                                              "  scrape_timeout: 100ms\n"
                                              "scrape_configs:\n"
                                              "  - job_name: api\n"
                                              "    static_configs:\n"
                                              "      - targets: ['127.0.0.1:"
                                           << target_port << "']\n";
    // The arguments are built before the fork because the test already runs server threads: a
    // child of such a process should do little before exec, as another thread may have held a lock
    // at the fork.
    std::string config = "--config.file=" + (dir_ / "prometheus.yml").string();
    std::string data = "--storage.tsdb.path=" + (dir_ / "data").string();
    std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    std::string log = (dir_ / "prometheus.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Standard output goes to the log file first, then standard error is pointed at the same
      // descriptor.
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out != nullptr) ::dup2(STDOUT_FILENO, STDERR_FILENO);
      ::execl(kPrometheus, kPrometheus, config.c_str(), data.c_str(), listen.c_str(),
              "--log.level=warn", static_cast<char*>(nullptr));
      // Reached only when execl fails. _Exit ends the child without running the exit handlers and
      // destructors it copied from the test.
      std::_Exit(127);
    }
  }
  ~PrometheusProcess() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process it may.
    // Otherwise the child is reaped before its folder is removed, so it no longer writes there.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    // The error_code overload reports failure without throwing, as a destructor needs.
    fs::remove_all(dir_, ec);
  }

  int Port() const { return port_; }
  std::string Log() const {
    std::ifstream in(dir_ / "prometheus.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The value of the first sample an instant query returns, or "" for none.
std::string QueryValue(int port, const std::string& escaped_query) {
  auto r = testkit::Get(port, "/api/v1/query?query=" + escaped_query, "Connection: close\r\n");
  if (!r || r->result_int() != 200) return "";
  // ..."value":[1700000000.123,"3"]...
  auto at = r->body().find("\"value\":[");
  if (at == std::string::npos) return "";
  // With ,"3"] after the timestamp, open is at the comma, open + 2 at the 3 and close at the quote
  // behind it, which gives "3".
  auto open = r->body().find(",\"", at);
  auto close = r->body().find('"', open + 2);
  // If open is npos, open + 2 wraps round to 1 and close may still find a quote, so both are
  // checked before the cut.
  if (open == std::string::npos || close == std::string::npos) return "";
  return r->body().substr(open + 2, close - open - 2);
}

TEST(PrometheusScrape, ReadsTheRequestCounterBack) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << "prometheus is not installed";
  testkit::Instrumented served;
  for (int i = 0; i < 5; ++i) {
    auto r = testkit::Get(served.ApiPort(), "/v1/health", "Connection: close\r\n");
    ASSERT_TRUE(r && r->result_int() == 200);
  }
  // The five requests are finished before Prometheus starts, so its first good scrape already
  // reads 5. Declared after served, it is also stopped before the listener it scrapes.
  PrometheusProcess prometheus(served.MetricsPort());

  // http_requests_total{route="/v1/health",code="2xx"}
  const std::string query =
      "http_requests_total%7Broute%3D%22%2Fv1%2Fhealth%22%2Ccode%3D%222xx%22%7D";
  std::string value;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // An empty value means that the server is not up yet or has no sample so far, so the loop asks
  // again until the deadline.
  while (value.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    value = QueryValue(prometheus.Port(), query);
  }
  EXPECT_EQ(value, "5") << prometheus.Log();

  // The scrapes themselves never count.
  const std::string up = "up%7Bjob%3D%22api%22%7D";
  EXPECT_EQ(QueryValue(prometheus.Port(), up), "1");
  // Counting over no series yields an empty result, not 0, hence the "" expected here.
  EXPECT_EQ(
      QueryValue(prometheus.Port(), "count(http_requests_total%7Broute%3D~%22.*metrics.*%22%7D)"),
      "");
}

}  // namespace
