#include "cmd/api/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

Runtime::Runtime(Options options)
    : options_(options),
      offload_(std::make_shared<task::Offload>(options_.offload_threads, options_.offload_queue)) {
  control_thread_ = std::thread([this] {
    // Runs until Stop, with or without work.
    auto work = boost::asio::make_work_guard(control_);
    control_.run();
  });
}

Runtime::~Runtime() {
  Stop();
}

void Runtime::Maintain(db::Pool& pool) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  maintenance_.push_back(std::make_unique<db::PoolMaintenance>(control_.get_executor(), pool));
}

void Runtime::Start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  server_threads_.emplace_back(std::move(body));
}

errors::Error Runtime::Serve(web::Server& server) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return {};
    servers_.push_back(&server);
    ++serving_;
  }
  errors::Error err = server.Serve([this](std::function<void()> loop) { Start(std::move(loop)); });
  // Its loops have all returned: the server may go before the runtime.
  Served(server);
  return err;
}

void Runtime::ServeInBackground(web::Server& server) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  servers_.push_back(&server);
  ++serving_;
  server_threads_.emplace_back([this, &server] {
    server.Serve([this](std::function<void()> loop) { Start(std::move(loop)); });
    Served(server);
  });
}

void Runtime::Served(web::Server& server) {
  std::lock_guard lock(mutex_);
  std::erase(servers_, &server);
  if (--serving_ == 0) served_.notify_all();
}

void Runtime::Stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    for (web::Server* server : servers_) server->Stop();
    // A server stopped before its loops were made still makes and starts
    // them, and they end at once: once every Serve has returned, no thread
    // is started any more.
    served_.wait(lock, [this] { return serving_ == 0; });
    threads.swap(server_threads_);
  }
  for (auto& t : threads) t.join();
  control_.stop();
  control_thread_.join();
  maintenance_.clear();
  offload_->Stop();
}
