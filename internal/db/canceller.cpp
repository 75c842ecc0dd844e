#include "internal/db/canceller.hpp"

#include <system_error>
#include <thread>

namespace db {

namespace {
struct FreeCancel {
  void operator()(PGcancel* c) const { PQfreeCancel(c); }
};
using CancelPtr = std::unique_ptr<PGcancel, FreeCancel>;
}  // namespace

Canceller::Canceller(int maxInFlight)
    : maxInFlight_(maxInFlight), inFlight_(std::make_shared<std::atomic<int>>(0)) {}

// Nothing to stop: each request thread owns its cancel key and its share of
// the counter, so it may end after the Canceller is gone.
Canceller::~Canceller() = default;

int Canceller::InFlight() const {
  return inFlight_->load();
}

void Canceller::Request(PGconn* conn) {
  int n = inFlight_->load();
  do {
    if (n >= maxInFlight_) return;
  } while (!inFlight_->compare_exchange_weak(n, n + 1));

  CancelPtr cancel(PQgetCancel(conn));
  if (cancel == nullptr) {
    inFlight_->fetch_sub(1);
    return;
  }
  // libpq 15 sends the request only through PQcancel, which has no time
  // limit: it waits for the server to close the connection, for ever if
  // the server never does. Writing the request ourselves on a socket with a
  // deadline would need the connection's secret key, which libpq keeps to
  // itself. So each request gets a detached thread that nobody waits for;
  // one that never ends keeps only its own slot of maxInFlight_.
  try {
    std::thread([cancel = std::move(cancel), inFlight = inFlight_] {
      // A failed cancel needs no report: the statement's own caller gives
      // up on the connection when no answer comes.
      char error[256];
      PQcancel(cancel.get(), error, sizeof error);
      inFlight->fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    inFlight_->fetch_sub(1);  // no thread to spare: dropped like one over the cap
  }
}

}  // namespace db
