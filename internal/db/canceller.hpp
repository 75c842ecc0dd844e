#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "internal/task/wait.hpp"

namespace db {

// The course of one cancel request, shared by the statement's caller and the
// thread that sends it.
class CancelTicket {
 public:
  // Waits until the request has ended (the server took it and closed the
  // request's connection, or it failed), or until the time; true once it has
  // ended. A caller on a request task waits without holding up its loop.
  bool WaitUntil(std::chrono::steady_clock::time_point until);
  bool Ended();

  // From the sending thread.
  void End();

 private:
  std::mutex mutex_;
  task::Signal ended_;
};

// Sends PostgreSQL cancel requests on threads of its own. A cancel request
// opens a new connection to the server and waits for the server to close
// it, so it blocks: it must never run on a thread that serves requests, and
// one the server never answers must hold up nothing but its own thread, not
// even the Canceller's destruction.
//
// No request is dropped: at most max_in_flight are under way at once and the
// others wait their turn in arrival order, since a statement whose cancel is
// lost runs on (and may commit) after its caller was told it failed.
class Canceller {
 public:
  // About one per connection of a pool at its default open limit.
  static constexpr int kMaxInFlight = 32;

  explicit Canceller(int max_in_flight = kMaxInFlight);
  ~Canceller();  // waits for no request still queued or on its way
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // Queues a request to cancel the statement now running on conn and returns
  // at once with its ticket. Only copies the connection's cancel key, so conn
  // may be closed right after.
  std::shared_ptr<CancelTicket> Request(PGconn* conn);

  // Requests being sent, and requests waiting for their turn.
  int InFlight() const;
  int Queued() const;

 private:
  struct Shared;
  // Shared with the sending threads, which may outlive the Canceller.
  const std::shared_ptr<Shared> shared_;
};

}  // namespace db
