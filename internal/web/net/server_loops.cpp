#include "internal/web/net/server_loops.hpp"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>

#include "internal/task/limits.hpp"
#include "internal/task/task.hpp"
#include "internal/web/net/worker.hpp"

namespace web::net {

namespace asio = boost::asio;

ServerLoops::ServerLoops(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

ServerLoops::~ServerLoops() = default;

errors::Error ServerLoops::Serve(const std::function<void(std::function<void()>)>& start) {
  if (auto err = Listen()) return err;

  unsigned count = options_.threads != 0 ? options_.threads : AvailableCpus();
  if (options_.tasks_per_loop == 0) {
    options_.tasks_per_loop =
        task::TasksPerLoop(task::StackLimits::OfThisProcess(), count, task::Pool::kStackSize);
  }
  std::unique_lock workers_lock(workers_mutex_);
  for (unsigned i = 0; i < count; ++i)
    workers_.push_back(std::make_unique<Worker>(options_, handler_, budget_));
  // A Stop that came before the workers were there: they stop at once.
  if (stopped_) {
    for (auto& w : workers_) w->Stop();
  }

  Worker& first = *workers_.front();
  listener_.Start([this](errors::Error err) {
    fatal_ = std::move(err);
    Stop();
  });
  if (draining_) asio::post(first.Context(), [this] { DrainOnLoop(); });
  workers_lock.unlock();

  // The loops on the caller's threads, until each has returned: only then
  // may the server go.
  std::mutex running_mutex;
  std::condition_variable ended;
  std::size_t running = workers_.size() - 1;
  std::exception_ptr not_started;
  for (std::size_t i = 1; i < workers_.size() && !not_started; ++i) {
    try {
      start([&, w = workers_[i].get()] {
        w->Run();
        std::lock_guard lock(running_mutex);
        if (--running == 0) ended.notify_all();
      });
    } catch (...) {
      // No thread to spare: the loops started end, then the failure goes on.
      not_started = std::current_exception();
      std::lock_guard lock(running_mutex);
      running -= workers_.size() - i;
    }
  }
  if (!stopped_ && !not_started) first.Run();
  Stop();
  std::unique_lock lock(running_mutex);
  ended.wait(lock, [&] { return running == 0; });
  if (not_started) std::rethrow_exception(not_started);
  return fatal_;
}

void ServerLoops::Stop() {
  stopped_ = true;
  std::lock_guard lock(workers_mutex_);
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
