#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace db {

// Sends PostgreSQL cancel requests from a thread of its own. A cancel
// request opens a new connection to the server and waits for it to close,
// so it blocks: it must never run on a thread that serves requests.
class Canceller {
 public:
  Canceller();
  ~Canceller();  // sends what is queued, then stops
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // Queues a request to cancel the statement now running on conn. Only
  // copies the connection's cancel key, so conn may be closed right after.
  void Request(PGconn* conn);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<PGcancel*> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace db
