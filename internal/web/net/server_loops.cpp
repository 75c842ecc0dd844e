#include "internal/web/net/server_loops.hpp"

#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <csignal>
#include <thread>

#include "internal/task/limits.hpp"
#include "internal/task/task.hpp"
#include "internal/web/net/worker.hpp"

namespace web::net {

namespace asio = boost::asio;

ServerLoops::ServerLoops(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

ServerLoops::~ServerLoops() = default;

errors::Error ServerLoops::Serve() {
  if (auto err = Listen()) return err;
  // A peer that goes away must not end the process, nor a closed log pipe.
  std::signal(SIGPIPE, SIG_IGN);
  // Each connection takes a descriptor: allow as many as the system lets
  // this process have, not the small default soft limit.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  unsigned count = options_.threads != 0 ? options_.threads : AvailableCpus();
  if (options_.tasks_per_loop == 0) {
    options_.tasks_per_loop =
        task::TasksPerLoop(task::StackLimits::OfThisProcess(), count, task::Pool::kStackSize);
  }
  std::unique_lock workers_lock(workers_mutex_);
  for (unsigned i = 0; i < count; ++i)
    workers_.push_back(std::make_unique<Worker>(options_, handler_, budget_));

  Worker& first = *workers_.front();
  listener_.Start([this](errors::Error err) {
    fatal_ = std::move(err);
    Stop();
  });
  if (draining_) asio::post(first.Context(), [this] { DrainOnLoop(); });
  workers_lock.unlock();

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    threads.emplace_back([w = workers_[i].get()] { w->Run(); });
  }
  if (!stopped_) first.Run();
  Stop();
  for (auto& t : threads) t.join();
  return fatal_;
}

void ServerLoops::Stop() {
  stopped_ = true;
  for (auto& w : workers_) w->Stop();
}

void ServerLoops::Drain() {
  std::lock_guard lock(workers_mutex_);
  if (draining_) return;
  draining_ = true;
  if (!workers_.empty()) asio::post(workers_.front()->Context(), [this] { DrainOnLoop(); });
}

void ServerLoops::DrainOnLoop() {
  listener_.Close();
  // Connections accepted before are adopted before their worker drains:
  // each loop runs what was posted to it in order.
  for (auto& w : workers_) asio::post(w->Context(), [w = w.get()] { w->Drain(); });
}

void ServerLoops::CancelRequests() {
  std::lock_guard lock(workers_mutex_);
  for (auto& w : workers_) asio::post(w->Context(), [w = w.get()] { w->CancelRequests(); });
}

ServerFigures ServerLoops::Figures() const {
  std::lock_guard lock(workers_mutex_);
  ServerFigures total;
  for (const auto& w : workers_) w->Figures().AddTo(total);
  return total;
}

}  // namespace web::net
