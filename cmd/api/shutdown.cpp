#include "cmd/api/shutdown.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdint>
#include <utility>

#include "internal/logs/line_writer.hpp"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// How often the drain looks whether the last connection has gone, and the
// end whether the logs are written. Polled: it happens once per process and
// only while draining, a few looks at counters other threads keep, where a
// wake-up would need a hook in every connection's close and both log writers.
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// Once the grace has passed, how long the requests still handled, their
// contexts cancelled, may take to end and write their log lines. A
// statement's cancellation is answered within about a second.
constexpr auto kCancelWait = std::chrono::seconds(2);

[[noreturn]] void EndBy(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  // Only reached if the signal is blocked or ignored from outside.
  std::_Exit(128 + signal);
}
}  // namespace

class GracefulShutdownImpl : public std::enable_shared_from_this<GracefulShutdownImpl> {
 public:
  GracefulShutdownImpl(asio::io_context& loop, env::Duration grace,
                       std::vector<web::Server*> servers, GracefulShutdown::Ending end)
      : grace_(grace),
        servers_(std::move(servers)),
        end_(end ? std::move(end) : GracefulShutdown::Ending(EndBy)),
        signals_(loop, SIGTERM, SIGINT),
        timer_(loop) {}

  void Wait() {
    signals_.async_wait([this, self = shared_from_this()](const error_code& ec, int signal) {
      if (ec || ended_ || detached_) return;
      if (signal_ != 0) return End(signal);
      signal_ = signal;
      Wait();
      if (grace_ <= env::Duration::zero()) return FlushLogs();
      deadline_ = std::chrono::steady_clock::now() + grace_;
      for (web::Server* server : servers_) server->Drain();
      // The first look comes after the workers have had their turn to drain.
      Next([this] { Poll(); });
    });
  }

  // Whoever gave the servers and the ending has gone: nothing more happens.
  void Detach() {
    detached_ = true;
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->signals_.cancel();
      self->timer_.cancel();
    });
  }

 private:
  void Poll() {
    if (servers_.front()->Figures().open == 0) return FlushLogs();
    if (canceling_ && InFlight() == 0) return FlushLogs();
    if (std::chrono::steady_clock::now() >= deadline_) {
      if (canceling_) return FlushLogs();
      // The grace has passed: the requests still handled are cancelled, so
      // that their statements stop on the server rather than run on after
      // the process, and they get a moment to end.
      canceling_ = true;
      deadline_ = std::chrono::steady_clock::now() + kCancelWait;
      for (web::Server* server : servers_) server->CancelRequests();
    }
    Next([this] { Poll(); });
  }

  std::int64_t InFlight() const {
    std::int64_t n = 0;
    for (web::Server* server : servers_) n += server->Figures().in_flight;
    return n;
  }

  // The lines logged so far are written before the process ends; a reader
  // that stopped holds the end up until it reads again or a second signal
  // comes, and this loop never blocks meanwhile.
  void FlushLogs() {
    marks_ = {logs::Requests().Queued(), logs::Process().Queued()};
    deadline_ = std::chrono::steady_clock::time_point::max();
    LogsWritten();
  }

  void LogsWritten() {
    if (logs::Requests().WrittenThrough(marks_.first) &&
        logs::Process().WrittenThrough(marks_.second))
      return End(signal_);
    Next([this] { LogsWritten(); });
  }

  void End(int signal) {
    ended_ = true;
    timer_.cancel();
    end_(signal);
  }

  template <class Then>
  void Next(Then then) {
    timer_.expires_after(std::min<std::chrono::steady_clock::duration>(
        kPollInterval, deadline_ - std::chrono::steady_clock::now()));
    timer_.async_wait([then, self = shared_from_this()](const error_code& ec) {
      if (!ec && !self->detached_) then();
    });
  }

  env::Duration grace_;
  std::vector<web::Server*> servers_;
  GracefulShutdown::Ending end_;
  bool canceling_ = false;
  bool ended_ = false;
  std::atomic<bool> detached_{false};
  asio::signal_set signals_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  std::pair<std::uint64_t, std::uint64_t> marks_;  // request log, process log
  int signal_ = 0;
};

GracefulShutdown::GracefulShutdown(asio::io_context& loop, env::Duration grace,
                                   std::vector<web::Server*> servers, Ending end)
    : impl_(
          std::make_shared<GracefulShutdownImpl>(loop, grace, std::move(servers), std::move(end))) {
  impl_->Wait();
}

GracefulShutdown::~GracefulShutdown() {
  impl_->Detach();
}
