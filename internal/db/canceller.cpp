#include "internal/db/canceller.hpp"

namespace db {

Canceller::Canceller() : thread_([this] { Run(); }) {}

Canceller::~Canceller() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Canceller::Request(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(cancel);
  }
  wake_.notify_one();
}

void Canceller::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    PGcancel* cancel = queue_.front();
    queue_.pop_front();
    lock.unlock();
    // A failed cancel needs no report: the statement's own caller gives up
    // on the connection when no answer comes.
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
    lock.lock();
  }
}

}  // namespace db
