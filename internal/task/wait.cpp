#include "internal/task/wait.hpp"

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <thread>

namespace task {

int WaitFd(int fd, short events, Clock::time_point until) {
  if (Task::Current() == nullptr) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
    return n > 0 ? p.revents : 0;
  }
  // Registered with the loop for this wait only; the descriptor stays the
  // caller's.
  boost::asio::posix::stream_descriptor io(Task::Current()->Loop());
  boost::system::error_code ec;
  io.assign(fd, ec);
  if (ec) return events;  // let the caller's next call find the error
  int seen = WaitReady(io, events, until);
  io.release();
  return seen;
}

bool SleepUntil(Clock::time_point until) {
  Task* t = Task::Current();
  if (t == nullptr) {
    std::this_thread::sleep_until(until);
    return true;
  }
  boost::asio::steady_timer timer(t->Loop(), until);
  return t->Suspend([&](Task::Resumer r) {
    timer.async_wait([r](const boost::system::error_code& ec) {
      if (!ec) r.Now();
    });
  });
}

bool Signal::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
  if (signalled_) return true;
  Task* t = Task::Current();
  if (t == nullptr) {
    cv_.wait_until(lock, until, [this] { return signalled_; });
    return signalled_;
  }
  boost::asio::steady_timer timer(t->Loop(), until);
  t->Suspend([&](Task::Resumer r) {
    resumer_ = r;
    task_waiting_ = true;
    timer.async_wait([r](const boost::system::error_code& ec) {
      if (!ec) r.Now();
    });
    lock.unlock();
  });
  if (!lock.owns_lock()) lock.lock();
  task_waiting_ = false;
  resumer_.reset();
  return signalled_;
}

void Signal::Notify() {
  signalled_ = true;
  if (task_waiting_) {
    resumer_->Post();
  } else {
    cv_.notify_one();
  }
}

}  // namespace task
