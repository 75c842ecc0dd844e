#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <memory>

namespace db {

// Sends PostgreSQL cancel requests, each on a thread of its own that nobody
// waits for. A cancel request opens a new connection to the server and
// waits for the server to close it, so it blocks: it must never run on a
// thread that serves requests, and one the server never answers must hold
// up nothing else, not even the Canceller's destruction.
class Canceller {
 public:
  // About one per connection of a pool at its default open limit, so that a
  // burst of deadlines across the pool is still cancelled in full.
  static constexpr int kMaxInFlight = 32;

  explicit Canceller(int maxInFlight = kMaxInFlight);
  ~Canceller();  // waits for no request still on its way
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // Starts a request to cancel the statement now running on conn and
  // returns at once. Only copies the connection's cancel key, so conn may be
  // closed right after. Dropped when maxInFlight requests are still under
  // way: the statement's caller gives up on its connection anyway.
  void Request(PGconn* conn);

  // Requests started and not yet ended.
  int InFlight() const;

 private:
  const int maxInFlight_;
  // Shared with the request threads, which may outlive the Canceller.
  const std::shared_ptr<std::atomic<int>> inFlight_;
};

}  // namespace db
