// The server's own path for one request, in process: a worker's loop on a
// thread of its own serves a client over a socket pair with a handler that
// answers as the health route does. Reports the worker thread's CPU time per
// request (server_ns), which is what a change to the connection, the parser
// or the response writer moves; the client's own time is Google Benchmark's.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "internal/web/handler.hpp"
#include "internal/web/net/request_budget.hpp"
#include "internal/web/net/worker.hpp"
#include "internal/web/server_options.hpp"

namespace {

constexpr std::string_view kRequest =
    "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: bench\r\n"
    "Accept: */*\r\n\r\n";

std::int64_t ThreadCpuNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

class Served {
 public:
  Served() {
    options_.read_timeout = options_.idle_timeout = std::chrono::seconds(60);
    handler_ = [](web::ResponseWriter& w, const web::Request&) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write("Good");
    };
    worker_ = std::make_unique<web::net::Worker>(options_, handler_, budget_);
    thread_ = std::thread([this] { worker_->Run(); });
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    client_ = pair[1];
    std::promise<void> adopted;
    boost::asio::post(worker_->Context(), [&] {
      worker_->Adopt(pair[0], false, "127.0.0.1:40000");
      adopted.set_value();
    });
    adopted.get_future().wait();
  }
  ~Served() {
    ::close(client_);
    worker_->Stop();
    thread_.join();
  }

  // Sends count requests back to back and reads their answers.
  void Exchange(const std::string& requests, std::size_t count) {
    for (std::string_view rest = requests; !rest.empty();) {
      ssize_t n = ::write(client_, rest.data(), rest.size());
      if (n <= 0) std::abort();
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Every answer has the same length: the date is fixed-width.
    while (answer_len_ == 0 || in_.size() < answer_len_ * count) {
      char buffer[64 * 1024];
      ssize_t n = ::read(client_, buffer, sizeof buffer);
      if (n <= 0) std::abort();
      in_.append(buffer, static_cast<std::size_t>(n));
      if (answer_len_ == 0) {
        std::size_t end = in_.find("Good");
        if (end != std::string::npos) answer_len_ = end + 4;
      }
    }
    in_.erase(0, answer_len_ * count);
  }

  std::int64_t CpuNs() const { return ThreadCpuNs(clock_); }

 private:
  web::ServerOptions options_;
  web::Handler handler_;
  web::net::RequestBudget budget_{options_.request_memory_limit};
  std::unique_ptr<web::net::Worker> worker_;
  std::thread thread_;
  clockid_t clock_{};
  int client_ = -1;
  std::string in_;
  std::size_t answer_len_ = 0;
};

// range(0): requests sent back to back before their answers are read; 1 is
// a kept-alive client waiting for each answer.
void BM_HealthPath(benchmark::State& state) {
  auto batch = static_cast<std::size_t>(state.range(0));
  std::string requests;
  for (std::size_t i = 0; i < batch; ++i) requests.append(kRequest);
  Served served;
  served.Exchange(requests, batch);  // warm: slots, buffers, the date
  std::int64_t cpu_start = served.CpuNs();
  for (auto _ : state) served.Exchange(requests, batch);
  auto requests_done = static_cast<double>(state.iterations() * batch);
  state.counters["server_ns"] =
      benchmark::Counter(static_cast<double>(served.CpuNs() - cpu_start) / requests_done);
  state.SetItemsProcessed(static_cast<std::int64_t>(requests_done));
}
BENCHMARK(BM_HealthPath)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
