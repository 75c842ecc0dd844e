#include "cmd/api/shutdown.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <thread>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// How often the drain looks whether the last connection has gone.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

[[noreturn]] void EndBy(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  // Only reached if the signal is blocked or ignored from outside.
  std::_Exit(128 + signal);
}
}  // namespace

class GracefulShutdownImpl {
 public:
  GracefulShutdownImpl(env::Duration grace, std::vector<web::Server*> servers)
      : grace_(grace), servers_(std::move(servers)), signals_(ioc_, SIGTERM, SIGINT), timer_(ioc_) {
    Wait();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~GracefulShutdownImpl() {
    ioc_.stop();
    thread_.join();
  }

 private:
  void Wait() {
    signals_.async_wait([this](const error_code& ec, int signal) {
      if (ec) return;
      if (signal_ != 0) EndBy(signal);
      signal_ = signal;
      deadline_ = std::chrono::steady_clock::now() + grace_;
      for (web::Server* server : servers_) server->Drain();
      Wait();
      // The first look comes after the workers have had their turn to drain.
      Next();
    });
  }

  void Poll() {
    if (servers_.front()->Figures().open == 0 || std::chrono::steady_clock::now() >= deadline_)
      EndBy(signal_);
    Next();
  }

  void Next() {
    timer_.expires_after(std::min<std::chrono::steady_clock::duration>(
        kPollInterval, deadline_ - std::chrono::steady_clock::now()));
    timer_.async_wait([this](const error_code& ec) {
      if (!ec) Poll();
    });
  }

  env::Duration grace_;
  std::vector<web::Server*> servers_;
  asio::io_context ioc_;
  asio::signal_set signals_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  int signal_ = 0;
  std::thread thread_;
};

GracefulShutdown::GracefulShutdown(env::Duration grace, std::vector<web::Server*> servers)
    : impl_(std::make_unique<GracefulShutdownImpl>(grace, std::move(servers))) {}
GracefulShutdown::~GracefulShutdown() = default;
