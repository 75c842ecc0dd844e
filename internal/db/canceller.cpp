#include "internal/db/canceller.hpp"

#include <deque>
#include <system_error>
#include <thread>

namespace db {

namespace {
struct FreeCancel {
  void operator()(PGcancel* c) const { PQfreeCancel(c); }
};
using CancelPtr = std::unique_ptr<PGcancel, FreeCancel>;
}  // namespace

bool CancelTicket::WaitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  while (!ended_.Signalled()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // A task's wait may also end early (its loop stopping): look again.
    if (!ended_.WaitUntil(lock, until) && task::Interrupted()) return ended_.Signalled();
  }
  return true;
}

bool CancelTicket::Ended() {
  std::lock_guard lock(mutex_);
  return ended_.Signalled();
}

void CancelTicket::End() {
  std::lock_guard lock(mutex_);
  ended_.Notify();
}

struct Canceller::Shared {
  struct Job {
    CancelPtr cancel;
    std::shared_ptr<CancelTicket> ticket;
  };
  explicit Shared(int max) : max_in_flight(max) {}

  const int max_in_flight;
  std::mutex mutex;
  std::deque<Job> queue;
  int in_flight = 0;  // sending threads, each working through the queue
};

Canceller::Canceller(int max_in_flight)
    : shared_(std::make_shared<Shared>(max_in_flight > 0 ? max_in_flight : 1)) {}

// Nothing to stop: the sending threads own their share of the queue, so they
// may end after the Canceller is gone.
Canceller::~Canceller() = default;

int Canceller::InFlight() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->in_flight;
}

int Canceller::Queued() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<int>(shared_->queue.size());
}

std::shared_ptr<CancelTicket> Canceller::Request(PGconn* conn) {
  auto ticket = std::make_shared<CancelTicket>();
  CancelPtr cancel(PQgetCancel(conn));
  if (cancel == nullptr) {
    ticket->End();
    return ticket;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back({std::move(cancel), ticket});
    if (shared_->in_flight >= shared_->max_in_flight) return ticket;  // a sender takes it in turn
    ++shared_->in_flight;
  }
  // libpq 15 sends the request only through PQcancel, which has no time
  // limit: it waits for the server to close the connection, for ever if the
  // server never does. Writing the request ourselves on a socket with a
  // deadline would need the connection's secret key, which libpq keeps to
  // itself. So the senders are detached threads that nobody waits for; one
  // that never ends holds only its own place among max_in_flight.
  try {
    std::thread([shared = shared_] {
      std::unique_lock lock(shared->mutex);
      while (!shared->queue.empty()) {
        Shared::Job job = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        // A failed cancel needs no report: the caller of the statement
        // still waits for its outcome, and gives up on the connection when
        // none comes.
        char error[256];
        PQcancel(job.cancel.get(), error, sizeof error);
        job.ticket->End();
        lock.lock();
      }
      --shared->in_flight;
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: a running sender takes the request in turn; with
    // none running it ends unsent, and its caller gives up on the connection
    // when the statement does not end by itself.
    std::lock_guard lock(shared_->mutex);
    if (--shared_->in_flight == 0) {
      for (auto& job : shared_->queue) job.ticket->End();
      shared_->queue.clear();
    }
  }
  return ticket;
}

}  // namespace db
